// Frame codec: the 4-byte big-endian length prefix and the compact JSON body.

#include "ipc/codec.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/json_text.h"
#include "platform/memory.h"

namespace qor::codec {

namespace {

// Bodies up to this size are allocated at once; a larger announced length is allocated as its
// bytes arrive, so that a peer that announces 16 MiB and sends nothing holds little memory.
constexpr size_t kEagerBody = 1024 * 1024;
// The largest reading buffer a thread keeps between frames.
constexpr size_t kKeptBody = 4 * 1024 * 1024;
// A mapped body is backed this much at a time, just before its bytes are read into it.
constexpr size_t kMappedStep = 1024 * 1024;
// A large body's first bytes are waited for before the rest is read: where its long text starts
// is known then.
constexpr size_t kBodyStart = 4096;
// The encoding buffer a thread keeps for `encode_shared` stays below this (an output chunk's
// frame is far smaller; a larger one is encoded into fresh memory).
constexpr size_t kKeptSharedScratch = 64 * 1024;
// A shared frame up to this size is copied out of that buffer into one block with its count; a
// larger one keeps the memory it was encoded into, where the copy would cost more than the
// second allocation.
constexpr size_t kCopiedSharedFrame = 4 * 1024;

std::string library_text(const char* what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    if (auto close = s.find("] "); close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

std::span<uint8_t> bytes_of(std::string& s, size_t from, size_t n) {
  return {reinterpret_cast<uint8_t*>(s.data()) + from, n};
}

// The error of an envelope that cannot be encoded (a text that is not UTF-8). Clients see the
// JSON library's wording for it, so the library is asked to encode the envelope and its
// complaint is passed on; this path is never the hot one.
std::unexpected<IoError> encode_error(const frame::Envelope& env) {
  try {
    (void)frame::to_json(env).dump();
  } catch (const Json::exception& e) {
    return io_error(ErrorKind::InvalidData, library_text(e.what()));
  }
  return io_error(ErrorKind::InvalidData, "invalid UTF-8 in a text of the envelope");
}

// The envelope's compact text appended to `out`: the three keys in their fixed order, written by
// the system's own compact writer, byte for byte what the JSON library's `dump` gives.
// With `refs`, the payload's long texts are referenced instead of copied (a gathered frame).
Status append_body(std::string& out, const frame::Envelope& env,
                   std::vector<JsonTextRef>* refs = nullptr) {
  // The whole body at once, so that a large frame is written into memory taken once: the
  // payload's writer finds the room it wants (its estimate and its slack) and takes no more.
  constexpr size_t kEnvelopeKeys = sizeof(
      R"({"protocol_version":4294967295,"kind":"","payload":})");
  const size_t want = kEnvelopeKeys + env.kind.size() + kJsonWriteSlack +
                      (refs != nullptr ? compact_size_estimate_gathered(env.payload)
                                       : compact_size_estimate(env.payload));
  if (out.capacity() - out.size() < want) out.reserve(out.size() + want);
  out += "{\"protocol_version\":";
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, env.protocol_version).ptr;
  out.append(digits, end);
  out += ",\"kind\":";
  bool ok = dump_json_string_to(out, env.kind);
  if (ok) {
    out += ",\"payload\":";
    ok = refs != nullptr ? dump_json_to(out, env.payload, *refs) : dump_json_to(out, env.payload);
  }
  if (!ok) return encode_error(env);
  out.push_back('}');
  return {};
}

}  // namespace

std::unexpected<IoError> too_large(size_t body_len) {
  return io_error(ErrorKind::InvalidData,
                  "frame too large: " + std::to_string(body_len) + " bytes");
}

namespace {

constexpr std::string_view kOutOfMemory = "out of memory reading a frame";

std::unexpected<IoError> out_of_memory() {
  return io_error(ErrorKind::Other, std::string(kOutOfMemory));
}

Result<frame::Envelope> read_one_frame(ByteReader& in);

}  // namespace

bool refused_for_memory(const IoError& e) {
  return frame::too_many_values(e) || (e.kind == ErrorKind::Other && e.message == kOutOfMemory);
}

// Memory that runs out while a frame is read or decoded refuses that frame, as a frame past the
// tree's bound is refused: the caller (a connection's thread) goes on.
Result<frame::Envelope> read_frame(ByteReader& in) {
  try {
    return read_one_frame(in);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<frame::Envelope> FrameReader::read_frame() {
  try {
    return read_next();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

namespace {

Result<frame::Envelope> read_one_frame(ByteReader& in) {
  uint8_t len[4] = {};
  if (auto st = read_exact(in, len); !st) return std::unexpected(st.error());
  const size_t n = get_u32_be(len);
  if (n > FRAME_MAX) return too_large(n);

  // The body lives only until it is parsed, so each thread keeps one buffer for it: a fresh
  // megabyte per frame would be taken from and handed back to the system by the allocator,
  // with its page faults, on every large frame. A buffer grown past kKeptBody is given back.
  thread_local std::string body;
  struct Release {
    ~Release() {
      if (body.capacity() > kKeptBody) std::string().swap(body);
    }
  } release;
  body.clear();
  size_t have = 0;
  while (have < n) {
    size_t chunk = std::min(n - have, std::max(kEagerBody, have));
    // The new part is read over at once, so it is not zero-filled first. (The size g++ 12's
    // library hands the callback may be the grown capacity; it is not used.)
    body.resize_and_overwrite(have + chunk, [&](char*, size_t) { return have + chunk; });
    if (auto st = read_exact(in, bytes_of(body, have, chunk)); !st) {
      return std::unexpected(st.error());
    }
    have += chunk;
  }
  return frame::parse_envelope(std::string_view(body.data(), n));
}

}  // namespace

Status FrameReader::fill(size_t want) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(READ_AHEAD);
  if (begin_ + want > READ_AHEAD) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < want) {
    auto n = in_.read(std::span(buf_.get() + end_, READ_AHEAD - end_));
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    end_ += *n;
  }
  return {};
}

Result<frame::Envelope> FrameReader::read_next() {
  if (auto st = fill(4); !st) return std::unexpected(std::move(st.error()));
  const size_t n = get_u32_be(std::span<const uint8_t, 4>(buf_.get() + begin_, 4));
  if (n > FRAME_MAX) return too_large(n);
  begin_ += 4;
  if (n > READ_AHEAD) return read_large_body(n);
  if (auto st = fill(n); !st) return std::unexpected(std::move(st.error()));
  const std::string_view body(reinterpret_cast<const char*>(buf_.get()) + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return frame::parse_envelope(body);
}

Result<frame::Envelope> FrameReader::read_large_body(size_t n) {
  // Whatever is buffered belongs to this body (the buffer holds less than one body's worth), and
  // so does whatever the buffer can take now; the rest is read exactly, so no byte of the next
  // frame is taken. The start of the body is in first, to see where its long text begins.
  if (auto st = fill(std::min(n, kBodyStart)); !st) return std::unexpected(std::move(st.error()));
  const size_t have = end_ - begin_;
  const uint8_t* const buffered = buf_.get() + begin_;
  begin_ = end_ = 0;
  const std::string_view head(reinterpret_cast<const char*>(buffered), have);
  if (const size_t open = json_open_literal(head); open != std::string_view::npos) {
    // The body's long text (a payload's base64, as a rule) runs on from the buffer: the rest of
    // the body is read from its first byte on straight into the memory that becomes its value.
    // From MAPPED_BODY up the allocator maps that memory on its own, and it is backed a step
    // ahead of the bytes, as a mapped body is.
    const size_t from = open + 1;
    std::string rest;
    rest.resize_and_overwrite(n - from, [&](char*, size_t) { return n - from; });
    std::memcpy(rest.data(), head.data() + from, have - from);
    const bool mapped = rest.size() >= MAPPED_BODY;
    // The literal is measured as its bytes arrive, each part while it is still in the cache,
    // rather than in one more pass over the whole text once it is in.
    size_t scanned = 0;
    size_t at = have - from;
    size_t literal = json_plain_literal_step(std::string_view(rest.data(), at), scanned);
    while (at < rest.size()) {
      const size_t step_end = std::min(rest.size(), at + kMappedStep);
      if (mapped) platform::populate_for_write(rest.data() + at, step_end - at);
      while (at < step_end) {
        auto got = in_.read(bytes_of(rest, at, step_end - at));
        if (!got) {
          if (got.error().kind == ErrorKind::Interrupted) continue;
          return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        at += *got;
        if (literal == kJsonLiteralOpen) {
          literal = json_plain_literal_step(std::string_view(rest.data(), at), scanned);
        }
      }
    }
    if (literal == kJsonLiteralOpen) literal = std::string_view::npos;
    return frame::parse_envelope_adopting(head.substr(0, from), std::move(rest), literal);
  }
  if (n < MAPPED_BODY) {
    // Not kept after the frame: a connection that sent one large request holds no more memory
    // than any other.
    std::string body;
    // Read over at once, so not zero-filled first. (g++ 12's library may hand the callback the
    // capacity rather than `n`; it is not used.)
    body.resize_and_overwrite(n, [n](char*, size_t) { return n; });
    std::memcpy(body.data(), buffered, have);
    if (auto st = read_exact(in_, bytes_of(body, have, n - have)); !st) {
      return std::unexpected(std::move(st.error()));
    }
    return frame::parse_envelope(body);
  }

  auto mapped = platform::MappedBytes::make(n);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  std::memcpy(mapped->data(), buffered, have);
  // Backed a step ahead of the bytes, not all at once: a peer that announces a large body and
  // sends little of it makes the process hold little memory.
  for (size_t at = have; at < n;) {
    const size_t step = std::min(n - at, kMappedStep);
    platform::populate_for_write(mapped->data() + at, step);
    if (auto st = read_exact(in_, std::span(mapped->data() + at, step)); !st) {
      return std::unexpected(std::move(st.error()));
    }
    at += step;
  }
  return frame::parse_envelope(std::string_view(reinterpret_cast<const char*>(mapped->data()), n));
}

Result<std::string> encode_body(const frame::Envelope& env) {
  std::string body;
  if (auto st = append_body(body, env); !st) return std::unexpected(st.error());
  return body;
}

Status encode_frame(std::string& frame, const frame::Envelope& env) {
  frame.assign(4, '\0');
  if (auto st = append_body(frame, env); !st) return st;
  const size_t n = frame.size() - 4;
  if (n > FRAME_MAX) return too_large(n);
  put_u32_be(bytes_of(frame, 0, 4).first<4>(), static_cast<uint32_t>(n));
  return {};
}

Status encode_frame(GatheredFrame& frame, const frame::Envelope& env) {
  std::string& text = frame.text_;
  frame.refs_.clear();
  frame.pieces_.clear();
  text.assign(4, '\0');
  if (auto st = append_body(text, env, &frame.refs_); !st) return st;
  size_t n = text.size() - 4;
  for (const JsonTextRef& ref : frame.refs_) n += ref.text.size();
  if (n > FRAME_MAX) return too_large(n);
  put_u32_be(bytes_of(text, 0, 4).first<4>(), static_cast<uint32_t>(n));
  // The written parts between the referenced texts, in order.
  const auto* base = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  for (const JsonTextRef& ref : frame.refs_) {
    frame.pieces_.emplace_back(base + at, ref.at - at);
    frame.pieces_.emplace_back(reinterpret_cast<const uint8_t*>(ref.text.data()), ref.text.size());
    at = ref.at;
  }
  frame.pieces_.emplace_back(base + at, text.size() - at);
  frame.size_ = n + 4;
  return {};
}

size_t GatheredFrame::kept_bytes() const {
  return text_.capacity() + refs_.capacity() * sizeof(JsonTextRef) +
         pieces_.capacity() * sizeof(std::span<const uint8_t>);
}

void GatheredFrame::release() {
  std::string().swap(text_);
  std::vector<JsonTextRef>().swap(refs_);
  std::vector<std::span<const uint8_t>>().swap(pieces_);
  size_ = 0;
}

Status write_frame(ByteWriter& out, const frame::Envelope& env) {
  GatheredFrame frame;
  if (auto st = encode_frame(frame, env); !st) return st;
  if (auto st = write_all_gathered(out, frame.pieces()); !st) return st;
  return out.flush();
}

// The frames follow the block in one allocation, or (adopted) are the block's own string.
struct SharedFrame::Block {
  std::atomic<uint32_t> refs;
  uint32_t size;
  std::string adopted;
  char* data() { return adopted.empty() ? reinterpret_cast<char*>(this + 1) : adopted.data(); }
};

SharedFrame::SharedFrame(std::string_view frames) {
  if (frames.size() > std::numeric_limits<uint32_t>::max()) fatal("shared frame too large");
  void* raw = ::operator new(sizeof(Block) + frames.size());
  block_ = new (raw) Block{{1}, static_cast<uint32_t>(frames.size()), {}};
  std::memcpy(block_->data(), frames.data(), frames.size());
}

SharedFrame SharedFrame::adopt(std::string frames) {
  if (frames.size() > std::numeric_limits<uint32_t>::max()) fatal("shared frame too large");
  SharedFrame out;
  void* raw = ::operator new(sizeof(Block));
  const auto size = static_cast<uint32_t>(frames.size());
  out.block_ = new (raw) Block{{1}, size, std::move(frames)};
  return out;
}

SharedFrame::SharedFrame(const SharedFrame& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedFrame::~SharedFrame() {
  // The last holder frees it; the frees of the others happen before (acquire-release).
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

std::string_view SharedFrame::view() const {
  if (block_ == nullptr) return {};
  return {block_->data(), block_->size};
}

Result<SharedFrame> encode_shared(const frame::Envelope& env) {
  // Encoded where the calling thread keeps its buffer, then copied once into its own block when
  // small; a larger one keeps the memory it was encoded into.
  thread_local std::string scratch;
  struct Release {
    ~Release() {
      if (scratch.capacity() > kKeptSharedScratch) std::string().swap(scratch);
    }
  } release;
  if (auto st = encode_frame(scratch, env); !st) return std::unexpected(st.error());
  if (scratch.size() <= kCopiedSharedFrame) return SharedFrame(scratch);
  // Encoded into a block of its own size: it becomes the frame, uncopied.
  std::string encoded;
  encoded.swap(scratch);
  return SharedFrame::adopt(std::move(encoded));
}

bool is_whole_frames(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const size_t n = get_u32_be(std::span<const uint8_t, 4>(p + at, 4));
    if (n > FRAME_MAX || bytes.size() - at - 4 < n) return false;
    at += 4 + n;
  }
  return true;
}

}  // namespace qor::codec
