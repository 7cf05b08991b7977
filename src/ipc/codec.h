// The frame codec of the local IPC endpoint: a 4-byte big-endian body length, then the body, one
// compact JSON `Envelope`. The codec keeps no state, owns no stream and takes no lock; a writer
// shared by several threads must hold a lock around each whole `write_frame` call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "ipc/frame.h"

namespace qor::codec {

// The largest body, in bytes, read or written; a body of exactly this size is allowed. The four
// length bytes are not counted.
inline constexpr size_t FRAME_MAX = 16 * 1024 * 1024;

// Reads one frame and decodes its body. Errors: unexpected end of file when the stream ends
// inside the frame (or before it); invalid data "frame too large: N bytes" for an announced
// length above FRAME_MAX, after exactly the 4 length bytes were taken; invalid data with the JSON
// reader's text for a body that is not one envelope (the frame is consumed whole, so the next one
// can still be read); any other error of the stream unchanged.
Result<frame::Envelope> read_frame(ByteReader& in);

// Encodes the envelope as compact JSON and writes it as one frame: the length and the body in
// one buffer handed to the stream whole (one write, unless the stream takes it in parts), then
// a flush. Invalid data with the JSON writer's text when it cannot be encoded, or "frame too
// large: N bytes" above FRAME_MAX; nothing is written in either case. A stream error is
// returned unchanged; the frame may then be partly written.
Status write_frame(ByteWriter& out, const frame::Envelope& env);

// The whole frame of `env`, length and body, into `frame`, which is overwritten; its memory is
// reused, so a writer that keeps one buffer pays for large frames once. The errors of
// `write_frame`'s encoding; `frame`'s contents are unspecified after one.
Status encode_frame(std::string& frame, const frame::Envelope& env);

// The compact JSON body `write_frame` sends for `env`, or the JSON writer's error (invalid data).
Result<std::string> encode_body(const frame::Envelope& env);

// One whole frame, length and body, encoded once and then only read: a frame offered to many
// clients is shared by all their queues instead of being encoded (and copied) for each.
using EncodedFrame = std::shared_ptr<const std::string>;

// `encode_frame` into a fresh shared buffer, with its errors.
Result<EncodedFrame> encode_shared(const frame::Envelope& env);

// The invalid-data error "frame too large: N bytes" of a body of `body_len` bytes.
std::unexpected<IoError> too_large(size_t body_len);

// True when `bytes` is one or more whole frames back to back: each length prefix announces at
// most FRAME_MAX and the last frame ends exactly at the end. The bodies are not read.
bool is_whole_frames(std::string_view bytes);

}  // namespace qor::codec
