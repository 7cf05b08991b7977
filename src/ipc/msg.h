// The message model of the local IPC protocol: every command, reply and event record
// (msg_session.h, msg_net.h), the base64 form of byte payloads (msg_b64.h), and the frame
// builders that turn a few values into a ready envelope of one kind.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "base/json.h"
#include "base/record.h"
#include "base/result.h"
#include "ipc/frame.h"
#include "ipc/msg_b64.h"
#include "ipc/msg_net.h"
#include "ipc/msg_session.h"

namespace qor::msg {

// The envelope of `record`'s kind with the record as payload. A conversion that fails is a
// broken invariant: the thread stops with "<Record> serializes" ("SizeEvent serializes").
template <class Record>
frame::Envelope make_frame(Record record) {
  Json payload;
  try {
    payload = write_json(std::move(record));
  } catch (const std::exception&) {
    fatal(std::string(kJsonDef<Record>.name) + " serializes");
  }
  return frame::Envelope::make(std::string(Record::kKind), std::move(payload));
}

frame::Envelope size_frame(uint64_t session_id, uint16_t rows, uint16_t cols);
// The bytes go into `data_b64` as base64.
frame::Envelope output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data);
frame::Envelope applied_frame(uint64_t session_id, uint64_t op_id, bool applied_now);
frame::Envelope viewer_evicted_frame(uint64_t session_id);
frame::Envelope displaced_frame(uint64_t session_id, std::string_view by);
frame::Envelope net_dialed_frame(uint64_t conn_id, std::string remote_id_hex,
                                 std::optional<uint64_t> op_id, bool applied_now,
                                 Json remote_addr);
frame::Envelope subscribed_frame(uint64_t session_id, SubscribeOutcome outcome);
frame::Envelope net_stream_eof_frame(uint64_t stream_id, uint64_t next_seq);
frame::Envelope net_stream_data_frame(uint64_t stream_id, uint64_t seq,
                                      std::span<const uint8_t> data);
frame::Envelope endpoint_injected_frame(std::string_view endpoint, bool delivered);
frame::Envelope net_presence_event_frame(const NetPresenceEvent& event);

// The two data events, written straight into their whole frame (length and body) without an
// envelope, a JSON value or a separate base64 text in between: the output paths build one per
// chunk. `frame` is overwritten and its memory reused. The bytes are exactly those that
// `codec::encode_frame` gives for `output_frame` / `net_stream_data_frame` of the same values.
// Invalid data "frame too large: N bytes" for a body above `codec::FRAME_MAX`; `frame` is then
// left unchanged.
Status encode_output_frame(std::string& frame, uint64_t session_id, uint64_t seq,
                           std::span<const uint8_t> data);
Status encode_net_stream_data_frame(std::string& frame, uint64_t stream_id, uint64_t seq,
                                    std::span<const uint8_t> data);

}  // namespace qor::msg
