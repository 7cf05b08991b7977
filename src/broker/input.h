// The input commands. "input" carries raw key bytes for a session named by id; "endpoint-input"
// carries bytes for the session named by its endpoint, which its translation binary (when it has
// a working one) turns into key strokes, and which otherwise go straight into its input queue.
//
// An "input" with an `op_id` is applied at most once per (session id, op id) in this broker run,
// through the effect journal (in memory only), and acknowledged with "applied" when `ack` holds.
// A chunk the session's full input queue refuses fails the effect ("input enqueue failed: input
// queue full"): the key stays pending, so that the client learns its input was not delivered and
// can send it again under the same `op_id`. Without an `op_id` a refused chunk is dropped
// silently; the session's info.json shows the back-pressure.
#pragma once

#include <memory>
#include <string>

#include "base/hex.h"
#include "base/json.h"
#include "base/result.h"
#include "broker/handler_result.h"
#include "broker/injector.h"
#include "broker/translation.h"
#include "ipc/conn_writer.h"

namespace qor::broker {

class Broker;

// "input": no reply, or "applied" {session_id, op_id, applied_now} for an `op_id` with `ack`.
HandlerStatus handle_input(const Broker& broker, const transport::ConnWriterRef& writer,
                           Json payload);
// "endpoint-input" → "endpoint-injected" {endpoint, delivered}; `delivered` is false only when
// no session bears the endpoint. Each delivery prints one "ENDPOINT_INJECT:" line on stderr,
// saying where the text went: here for a text typed raw at once, and from the session's injection
// thread for one handed to it, once the binary has taken it or it has gone raw.
HandlerStatus handle_endpoint_input(const Broker& broker, const transport::ConnWriterRef& writer,
                                    Json payload);

// Holds the bytes while the session's translation is injecting; false when they were not held.
bool hold_if_translating(const std::shared_ptr<Translation>& translation, const Bytes& bytes);
// The effect of one "input": the bytes are held, or queued; a refusal of the queue is the
// effect's failure.
Status apply_input(const std::shared_ptr<Translation>& translation, const Bytes& bytes,
                   InputInjector& injector);

// `bytes` read as UTF-8, every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace qor::broker
