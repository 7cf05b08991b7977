// The shared, lock-guarded frame writer of one local connection.

#include "ipc/conn_writer.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "ipc/codec.h"
#include "platform/local_socket.h"

namespace qor::transport {

namespace {

using Clock = std::chrono::steady_clock;

// KEPT_FRAME_BUFFER: output chunks (up to 1 MiB of terminal bytes as base64) keep only their
// envelope's few bytes, the text itself is referenced; a frame past it is one of very many small
// values, and its encoding costs more than taking the memory afresh.
constexpr size_t kKeptFrameBuffer = KEPT_FRAME_BUFFER;

std::unexpected<IoError> poisoned_error() {
  return io_error(ErrorKind::Other, "connection writer poisoned");
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Status check_whole_frames(std::string_view frames) {
  if (codec::is_whole_frames(frames)) return {};
  return io_error(ErrorKind::InvalidInput, "not whole frames");
}

}  // namespace

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> sink)
    : sink_(std::move(sink)), bounded_(dynamic_cast<platform::DeadlineWriter*>(sink_.get())) {}

// --- the lock ---

ConnWriter::Locked::Locked(ConnWriter& owner)
    : owner_(&owner), uncaught_(std::uncaught_exceptions()) {}

ConnWriter::Locked::Locked(Locked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}

ConnWriter::Locked::~Locked() { release(); }

void ConnWriter::Locked::release() {
  if (owner_ == nullptr) return;
  // Released by a stop that unwinds: the frame may be half written, so no other may follow.
  if (std::uncaught_exceptions() > uncaught_) {
    owner_->poisoned_.store(true, std::memory_order_release);
  }
  std::exchange(owner_, nullptr)->mutex_.unlock();
}

ConnWriter::Held::Held(ConnWriter& owner)
    : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

ConnWriter::Held::~Held() {
  if (held_) release();
}

void ConnWriter::Held::release() {
  held_ = false;
  // As `Locked::release`.
  if (std::uncaught_exceptions() > uncaught_) {
    owner_.poisoned_.store(true, std::memory_order_release);
  }
  owner_.mutex_.unlock();
}

bool ConnWriter::lock_healthy() {
  mutex_.lock();
  if (!is_poisoned()) return true;
  mutex_.unlock();
  return false;
}

// Out of the analysis: the lock leaves held in the `Locked`.
std::optional<ConnWriter::Locked> ConnWriter::lock() QOR_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_healthy()) return std::nullopt;
  return Locked(*this);
}

Status ConnWriter::Locked::write_frame(const frame::Envelope& env) && {
  owner_->mutex_.assert_held();
  Status st = owner_->write_locked(env);
  release();
  return st;
}

Status ConnWriter::Locked::write_encoded(std::string_view frames) && {
  owner_->mutex_.assert_held();
  Status st = check_whole_frames(frames);
  if (st) st = owner_->write_bytes_locked(bytes_of(frames));
  release();
  return st;
}

// --- sending ---

void ConnWriter::keep_or_release_buffer() {
  if (frame_.kept_bytes() > kKeptFrameBuffer) frame_.release();
}

Status ConnWriter::write_locked(const frame::Envelope& env) {
  Status st = codec::encode_frame(frame_, env);
  if (st) st = write_all_gathered(*sink_, frame_.pieces());
  if (st) st = sink_->flush();
  keep_or_release_buffer();
  return st;
}

Status ConnWriter::write_bytes_locked(std::span<const uint8_t> bytes) {
  Status st = write_all(*sink_, bytes);
  if (st) st = sink_->flush();
  return st;
}

std::unexpected<IoError> ConnWriter::give_up(IoError why) {
  poisoned_.store(true, std::memory_order_release);
  // Both directions: the connection's reader wakes up at the end of the stream, and a thread
  // blocked writing to this client (the one holding the lock, maybe) fails at once.
  if (bounded_ != nullptr) bounded_->cut_off();
  return std::unexpected(std::move(why));
}

void ConnWriter::cut_off() {
  (void)give_up({ErrorKind::Other, "connection writer cut off"});
}

Status ConnWriter::write_bounded_locked(std::span<const std::span<const uint8_t>> pieces,
                                        Clock::time_point deadline) {
  // The pieces still to write, copied only once a send takes part of the frame.
  std::vector<std::span<const uint8_t>> rest;
  std::span<const std::span<const uint8_t>> left = pieces;
  size_t whole = 0;
  for (auto piece : pieces) whole += piece.size();
  size_t written = 0;
  while (written < whole) {
    auto n = bounded_->write_gathered_before(left, deadline);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    if (!n || *n == 0) {
      IoError why = n ? IoError{ErrorKind::WriteZero, "failed to write whole buffer"} : n.error();
      const bool started = written > 0;
      if (why.kind == ErrorKind::TimedOut) {
        return give_up({ErrorKind::TimedOut,
                        "connection writer stalled: the client took no frame for " +
                            std::to_string(SEND_BOUND.count()) + " ms"});
      }
      // Part of the frame is out: the client must not see another frame after it.
      if (started) return give_up(std::move(why));
      return std::unexpected(std::move(why));
    }
    written += *n;
    if (written == whole) break;
    // What is left: the frame's pieces less the first `written` bytes.
    rest.assign(pieces.begin(), pieces.end());
    size_t first = 0;
    size_t skip = written;
    while (skip >= rest[first].size()) skip -= rest[first++].size();
    rest[first] = rest[first].subspan(skip);
    left = std::span(rest).subspan(first);
  }
  return bounded_->flush();
}

Status ConnWriter::send_unbounded(const frame::Envelope& env) {
  if (!lock_healthy()) return poisoned_error();
  Held held(*this);
  return write_locked(env);
}

bool ConnWriter::lock_before(Clock::time_point deadline, IoError* why) {
  if (is_poisoned()) {
    *why = poisoned_error().error();
    return false;
  }
  // Waited for against the system clock: a steady-clock wait goes through
  // pthread_mutex_clocklock, which ThreadSanitizer does not see, so every later unlock would
  // look like a fault to it. A clock step can only stretch or shorten this one wait.
  if (!mutex_.try_lock_until(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 deadline - Clock::now()))) {
    // Whoever holds the lock has been stuck on this client for the whole bound.
    *why = give_up({ErrorKind::TimedOut, "connection writer stalled: its lock was held for " +
                                             std::to_string(SEND_BOUND.count()) + " ms"})
               .error();
    return false;
  }
  if (!is_poisoned()) return true;
  mutex_.unlock();
  *why = poisoned_error().error();
  return false;
}

Status ConnWriter::send(const frame::Envelope& env) {
  const auto deadline = Clock::now() + SEND_BOUND;
  IoError why;
  if (!lock_before(deadline, &why)) return std::unexpected(std::move(why));
  Held held(*this);
  if (bounded_ == nullptr) return write_locked(env);
  Status st = codec::encode_frame(frame_, env);
  if (st) st = write_bounded_locked(frame_.pieces(), deadline);
  keep_or_release_buffer();
  return st;
}

Status ConnWriter::send_encoded_unbounded(std::string_view frames) {
  if (auto st = check_whole_frames(frames); !st) return st;
  if (!lock_healthy()) return poisoned_error();
  Held held(*this);
  return write_bytes_locked(bytes_of(frames));
}

Status ConnWriter::send_encoded_unbounded_reporting(std::string_view frames,
                                                   const Progress& progress) {
  if (auto st = check_whole_frames(frames); !st) return st;
  if (!lock_healthy()) return poisoned_error();
  Held held(*this);
  const std::span<const uint8_t> bytes = bytes_of(frames);
  if (bounded_ == nullptr) {
    Status st = write_bytes_locked(bytes);
    held.release();
    if (st) (void)progress(bytes.size());
    return st;
  }
  size_t done = 0;
  bool reporting = true;
  Status st;
  while (st && done < bytes.size()) {
    const std::span<const uint8_t> rest = bytes.subspan(done);
    if (!reporting) {
      st = write_all(*sink_, rest);
      break;
    }
    auto n = bounded_->write_before(rest.first(std::min(rest.size(), PROGRESS_SLICE)),
                                    Clock::now() + PROGRESS_TICK);
    if (!n) {
      // Unbounded: no room yet is only the next try.
      if (n.error().kind == ErrorKind::TimedOut || n.error().kind == ErrorKind::Interrupted) {
        continue;
      }
      st = std::unexpected(std::move(n.error()));
    } else if (*n == 0) {
      st = io_error(ErrorKind::WriteZero, "failed to write whole buffer");
    } else {
      done += *n;
      reporting = progress(*n);
    }
  }
  if (st) st = sink_->flush();
  return st;
}

Status ConnWriter::send_encoded_gathered_unbounded(std::span<const std::string_view> runs) {
  for (std::string_view run : runs) {
    if (auto st = check_whole_frames(run); !st) return st;
  }
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(runs.size());
  for (std::string_view run : runs) pieces.push_back(bytes_of(run));
  if (!lock_healthy()) return poisoned_error();
  Held held(*this);
  Status st = write_all_gathered(*sink_, pieces);
  if (st) st = sink_->flush();
  return st;
}

Status ConnWriter::send_pieces(std::span<const std::span<const uint8_t>> pieces) {
  const auto deadline = Clock::now() + SEND_BOUND;
  IoError why;
  if (!lock_before(deadline, &why)) return std::unexpected(std::move(why));
  Held held(*this);
  Status st;
  if (bounded_ == nullptr) {
    st = write_all_gathered(*sink_, pieces);
    if (st) st = sink_->flush();
  } else {
    st = write_bounded_locked(pieces, deadline);
  }
  return st;
}

Status ConnWriter::send_encoded(std::string_view frames) {
  if (auto st = check_whole_frames(frames); !st) return st;
  const std::span<const uint8_t> one[] = {bytes_of(frames)};
  return send_pieces(one);
}

Status ConnWriter::send_encoded_gathered(std::span<const std::string_view> runs) {
  for (std::string_view run : runs) {
    if (auto st = check_whole_frames(run); !st) return st;
  }
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(runs.size());
  for (std::string_view run : runs) pieces.push_back(bytes_of(run));
  return send_pieces(pieces);
}

}  // namespace qor::transport
