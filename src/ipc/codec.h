// The frame codec of the local IPC endpoint: a 4-byte big-endian body length, then the body, one
// compact JSON `Envelope`. The codec keeps no state, owns no stream and takes no lock; a writer
// shared by several threads must hold a lock around each whole `write_frame` call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/json_text.h"
#include "base/result.h"
#include "ipc/frame.h"
#include "platform/memory.h"

namespace qor::codec {

// The largest body, in bytes, read or written; a body of exactly this size is allowed. The four
// length bytes are not counted.
inline constexpr size_t FRAME_MAX = 16 * 1024 * 1024;

// Reads one frame and decodes its body, taking from the stream exactly the frame's bytes (two
// reads or more: the length, then the body). Errors: unexpected end of file when the stream ends
// inside the frame (or before it); invalid data "frame too large: N bytes" for an announced
// length above FRAME_MAX, after exactly the 4 length bytes were taken; invalid data with the JSON
// reader's text for a body that is not one envelope, or whose values would take more than
// frame::ENVELOPE_TREE_MAX once read (the frame is consumed whole, so the next one can still be
// read); "out of memory reading a frame" when memory runs out on the way (`refused_for_memory`
// tells these two from the others); any other error of the stream unchanged.
Result<frame::Envelope> read_frame(ByteReader& in);

// The frames of one connection's receiving side, read through a read-ahead buffer that lives as
// long as the connection:
//
//   codec::FrameReader frames(receiving);
//   while (auto env = codec::read_frame(frames)) serve(*env);
//
// One read takes the length and as much of the body, and of the frames behind it, as the stream
// has ready, so a small frame costs one system call rather than two; what was read past a frame
// stays here for the next one. The length is still checked first: a frame over FRAME_MAX is
// refused as soon as its 4 length bytes are in, before any of its body is read or stored. A body
// too large for the buffer is read straight into memory of its own, exactly to its end: when its
// start ends inside a long text (an output frame's base64), from that text's first byte on into
// the string that becomes the text's value, so the text is never copied out of a body buffer;
// otherwise into a buffer let go once decoded. From MAPPED_BODY up that memory has a mapping of
// its own, backed as its bytes arrive (a peer that announces a large body and sends little of it
// costs little) and unmapped once let go.
//
// The errors of `read_frame` above, and the same state after each: after "frame too large" the
// connection is out of step (whatever of the body was already read stays buffered). One thread
// reads at a time; nothing else may read the stream while the FrameReader lives (the bytes it
// holds would be lost), and it must not outlive the stream.
class FrameReader {
 public:
  // The read-ahead buffer's size: a body of up to this many bytes is read through it. Taken at
  // the first read and kept; nothing else is kept from one frame to the next.
  static constexpr size_t READ_AHEAD = 64 * 1024;
  // A body of at least this many bytes gets a mapping of its own.
  static constexpr size_t MAPPED_BODY = platform::LARGE_BLOCK;

  explicit FrameReader(ByteReader& in) : in_(in) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  Result<frame::Envelope> read_frame();

  // Bytes read off the stream that no frame has taken yet.
  size_t buffered() const { return end_ - begin_; }

 private:
  // Reads until at least `want` (at most READ_AHEAD) bytes are buffered.
  Status fill(size_t want);
  Result<frame::Envelope> read_next();
  // A body longer than the buffer: what is buffered, then the rest straight from the stream.
  Result<frame::Envelope> read_large_body(size_t n);

  ByteReader& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// `frames.read_frame()`.
inline Result<frame::Envelope> read_frame(FrameReader& frames) { return frames.read_frame(); }

// Encodes the envelope as compact JSON and writes it as one frame: the length and the body as
// one gathered write (a `GatheredFrame`: the payload's long texts are not copied first), unless
// the stream takes it in parts, then a flush. Invalid data with the JSON writer's text when it
// cannot be encoded, or "frame too large: N bytes" above FRAME_MAX; nothing is written in either
// case. A stream error is returned unchanged; the frame may then be partly written.
Status write_frame(ByteWriter& out, const frame::Envelope& env);

// The whole frame of `env`, length and body, into `frame`, which is overwritten; its memory is
// reused, so a writer that keeps one buffer pays for large frames once. The errors of
// `write_frame`'s encoding; `frame`'s contents are unspecified after one.
Status encode_frame(std::string& frame, const frame::Envelope& env);

// One frame for a gathered write: byte for byte the frame `encode_frame` gives, handed over as
// pieces, so that the payload's long texts (strings of kJsonReferencedText bytes or more that
// need no escape: terminal output as base64, above all) go to the stream straight from the
// envelope instead of being copied into a buffer first. What it keeps from frame to frame (the
// rest of the text and the list of pieces) is small even for a large frame.
//
//   codec::GatheredFrame frame;                       // kept by the writer
//   if (auto st = codec::encode_frame(frame, env)) write_all_gathered(out, frame.pieces());
//
// The pieces point into `env`: they are valid while `env` lives unchanged and until the next
// encode into `frame`.
class GatheredFrame {
 public:
  std::span<const std::span<const uint8_t>> pieces() const { return pieces_; }
  // The whole frame's length, length prefix included.
  size_t size() const { return size_; }
  // The memory held between frames, in bytes.
  size_t kept_bytes() const;
  // Gives that memory back.
  void release();

 private:
  friend Status encode_frame(GatheredFrame& frame, const frame::Envelope& env);
  std::string text_;
  std::vector<JsonTextRef> refs_;
  std::vector<std::span<const uint8_t>> pieces_;
  size_t size_ = 0;
};

// `encode_frame` above into a gathered frame, with its errors; `frame` holds nothing usable
// after one.
Status encode_frame(GatheredFrame& frame, const frame::Envelope& env);

// The compact JSON body `write_frame` sends for `env`, or the JSON writer's error (invalid data).
Result<std::string> encode_body(const frame::Envelope& env);

// One or more whole frames, length and body each, encoded once and then only read, shared by
// everything that holds them: a frame offered to many clients is shared by all their queues (and
// a session's history, and every replay) instead of being encoded and copied for each. The bytes
// and their reference count are one allocation of about their size, and a handle is one
// pointer, so that a queue of them stays small. Copying a handle shares the bytes; any thread
// may copy or drop a handle while others read the same bytes.
class SharedFrame {
 public:
  // Holds nothing (`view()` is empty, and the handle is false).
  SharedFrame() = default;
  // A copy of `frames` (at most 4 GiB, far above any frame; more is a fatal stop).
  explicit SharedFrame(std::string_view frames);
  SharedFrame(const SharedFrame& other) noexcept;
  SharedFrame(SharedFrame&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedFrame& operator=(SharedFrame other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedFrame();

  // Takes `frames` as they are, without a copy: for a text too large to copy cheaply.
  static SharedFrame adopt(std::string frames);

  std::string_view view() const;
  size_t size() const { return view().size(); }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  struct Block;
  Block* block_ = nullptr;
};

// `encode_frame` of `env` into a fresh shared frame, with its errors.
Result<SharedFrame> encode_shared(const frame::Envelope& env);

// Whether `e`, an error of the readers above, refuses a frame for the memory reading it takes
// rather than for its form: a body whose values would take more than frame::ENVELOPE_TREE_MAX
// (`frame::too_many_values`; the frame was consumed whole), or memory that ran out while it was
// read or decoded (kind other, "out of memory reading a frame"; the stream may be out of step).
bool refused_for_memory(const IoError& e);

// The invalid-data error "frame too large: N bytes" of a body of `body_len` bytes.
std::unexpected<IoError> too_large(size_t body_len);

// True when `bytes` is one or more whole frames back to back: each length prefix announces at
// most FRAME_MAX and the last frame ends exactly at the end. The bodies are not read.
bool is_whole_frames(std::string_view bytes);

}  // namespace qor::codec
