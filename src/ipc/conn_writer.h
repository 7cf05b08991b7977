// The sending side of one local IPC connection, shared by every thread that writes to that
// client: its connection thread, the session writer threads, the network host's subscriptions.
//
// Held by `std::shared_ptr` and compared by identity: two `ConnWriterRef`s name the same client
// exactly when they point to the same object (`==` on the pointers); the writer has no value to
// compare. Each frame is written whole under the writer's lock, which is the innermost lock of
// the system: nothing else is locked while it is held. When a thread stops while holding the lock,
// the lock is poisoned and every later frame is dropped.
//
// Each frame leaves as one gathered write (length and body together), encoded into a
// `codec::GatheredFrame` the writer keeps from frame to frame: the payload's long texts go to the
// socket straight from the envelope, and what is kept between frames stays small.
//
// Frames may also come already encoded (`send_encoded`, `send_encoded_gathered` and their
// unbounded forms): one or more whole frames back to back, as `codec::encode_frame` writes them,
// encoded once by a caller that offers the same frame to many clients or gathers several for one
// write. They leave as one write under one hold of the lock, with the same rules as an envelope.
//
// Two ways to send; the one that may wait for ever has the long name:
//  - `send` (and `send_encoded`, `send_encoded_gathered`) waits at most `SEND_BOUND`, for the
//    lock and for the socket together. For a thread that serves other clients too (the network
//    host's runtime workers, the exit notice). A frame that cannot be written whole in time
//    poisons the writer and cuts the connection off, so that its connection thread sees the end
//    of the stream and the disconnect path runs; the client never sees a partial frame followed
//    by another.
//  - `send_unbounded` (and `send_encoded_unbounded`, `send_encoded_gathered_unbounded`) waits as
//    long as the client takes to read. Only for a thread that serves this client alone (its
//    connection thread, a session's writer thread for it), which has its own rules for a client
//    that stalls. A thread serving many clients that calls it is frozen by the first one that
//    stops reading.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/annotated_mutex.h"
#include "base/io.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "ipc/codec.h"
#include "ipc/frame.h"

namespace qor::platform {
class DeadlineWriter;
}

namespace qor::transport {

// The longest `send` waits for one frame, the writer's lock included.
inline constexpr std::chrono::milliseconds SEND_BOUND{2000};
// A frame buffer larger than this is given back after its frame: a client that once got a huge
// frame should not hold that much memory for the rest of its connection.
inline constexpr size_t KEPT_FRAME_BUFFER = 256 * 1024;
// A write that reports its progress hands the socket at most this much at a time. The kernel
// frees a piece of a local socket's buffer only once the client has read all of it, so this is
// how finely a slow client's reading shows.
inline constexpr size_t PROGRESS_SLICE = 4096;
// How long a write that reports its progress waits for room before it tries the socket again.
// The kernel wakes a writer waiting for room only once three quarters of the socket's buffer
// have drained, which at a few KB/s takes a minute; a new try finds room as soon as any has come.
inline constexpr std::chrono::milliseconds PROGRESS_TICK{100};

class ConnWriter {
 public:
  // The lock held for one frame. Writing consumes it, so one lock carries one frame. Released
  // while a fatal stop unwinds, it poisons the writer. It moves (out of `lock`, into an
  // optional), which clang's lock analysis does not follow: its writes tell the analysis that
  // the lock is held, and `lock` and `release` are left out of it.
  class Locked {
   public:
    Locked(Locked&& other) noexcept;
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    Status write_frame(const frame::Envelope& env) &&;
    // Writes frames already encoded; invalid input "not whole frames" (nothing written) unless
    // `frames` is one or more whole frames.
    Status write_encoded(std::string_view frames) &&;

   private:
    friend class ConnWriter;
    // Takes over the lock, which the caller holds.
    explicit Locked(ConnWriter& owner);
    void release() QOR_NO_THREAD_SAFETY_ANALYSIS;

    ConnWriter* owner_;
    int uncaught_;
  };

  // A sink that is a local socket (a `platform::DeadlineWriter`) gets truly bounded sends; any
  // other sink (an in-memory stream) is written without a time bound by both ways of sending.
  explicit ConnWriter(std::unique_ptr<ByteWriter> sink);
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  static std::shared_ptr<ConnWriter> make(std::unique_ptr<ByteWriter> sink) {
    return std::make_shared<ConnWriter>(std::move(sink));
  }

  // Takes the lock for one frame; nothing when the writer is poisoned. For callers that check
  // something under the lock before writing (a writer thread that may have been superseded).
  std::optional<Locked> lock() QOR_EXCLUDES(mutex_);

  // Writes one frame within `SEND_BOUND`. Errors: "connection writer poisoned" (kind Other) when
  // the writer is poisoned, the frame dropped; the codec's encoding errors (nothing written, the
  // writer stays usable); a stream error before any byte of the frame was taken (a client that
  // has gone), returned with the writer left usable; and timed out "connection writer stalled:
  // ..." when the lock or the socket kept the frame past the bound, or any error once part of the
  // frame is out: the writer is then poisoned and the connection cut off.
  Status send(const frame::Envelope& env) QOR_EXCLUDES(mutex_);

  // Writes one frame under the lock, waiting as long as the client takes. A poisoned writer drops
  // the frame ("connection writer poisoned"); a write error is returned, and callers that only
  // send drop it.
  Status send_unbounded(const frame::Envelope& env) QOR_EXCLUDES(mutex_);

  // `send` and `send_unbounded` of one or more whole frames already encoded, back to back,
  // written as one buffer. Bytes that are not whole frames are refused with invalid input "not
  // whole frames" before the lock is taken; nothing is written and the writer stays usable.
  Status send_encoded(std::string_view frames) QOR_EXCLUDES(mutex_);
  Status send_encoded_unbounded(std::string_view frames) QOR_EXCLUDES(mutex_);

  // Called with the bytes the client's socket has just taken; false when the caller no longer
  // cares, and the rest is then written as `send_encoded_unbounded` writes it.
  using Progress = std::function<bool(size_t taken)>;
  // `send_encoded_unbounded` that tells `progress` of every byte the socket takes, soon after the
  // client has made room for it, however slowly it reads: the frames go in slices of at most
  // PROGRESS_SLICE, and a full socket is tried again every PROGRESS_TICK. For a thread that
  // judges its client by its reading (a viewer's replay). A sink that is not a local socket is
  // written whole and reported once.
  Status send_encoded_unbounded_reporting(std::string_view frames, const Progress& progress)
      QOR_EXCLUDES(mutex_);
  // The same of several runs of whole frames, each checked as above, written in order as one
  // gathered write: a batch of frames shared with other clients leaves without first being
  // copied into one buffer. The bound of `send_encoded_gathered` is for the whole batch.
  Status send_encoded_gathered(std::span<const std::string_view> runs) QOR_EXCLUDES(mutex_);
  Status send_encoded_gathered_unbounded(std::span<const std::string_view> runs)
      QOR_EXCLUDES(mutex_);

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Gives the client up without waiting, as a bounded send that stalls does: the writer is
  // poisoned and the connection cut off in both directions, so that a thread blocked writing to
  // it fails at once and its connection thread sees the end of the stream. For a thread that
  // finds, without writing, that this client cannot keep up. Any thread may call it.
  void cut_off();

 private:
  // Holds the lock, taken by the caller, for the rest of a scope, and poisons the writer when
  // it is released while a stop unwinds: `Locked` for the writer's own sends, which the analysis
  // sees.
  class QOR_SCOPED_CAPABILITY Held {
   public:
    explicit Held(ConnWriter& owner) QOR_REQUIRES(owner.mutex_);
    ~Held() QOR_RELEASE();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Releases the lock early.
    void release() QOR_RELEASE();

   private:
    ConnWriter& owner_;
    int uncaught_;
    bool held_ = true;
  };

  Status write_locked(const frame::Envelope& env) QOR_REQUIRES(mutex_);
  Status write_bytes_locked(std::span<const uint8_t> bytes) QOR_REQUIRES(mutex_);
  Status write_bounded_locked(std::span<const std::span<const uint8_t>> pieces,
                              std::chrono::steady_clock::time_point deadline)
      QOR_REQUIRES(mutex_);
  // Waits for the lock; false, without it, when the writer is poisoned.
  bool lock_healthy() QOR_TRY_ACQUIRE(true, mutex_);
  // Waits for the lock until `deadline`; false, without it and with the cause in `*why`, when
  // the writer is poisoned or the lock is held past it (a writer stuck that long is given up).
  bool lock_before(std::chrono::steady_clock::time_point deadline, IoError* why)
      QOR_TRY_ACQUIRE(true, mutex_);
  // The bounded write of whole pieces, checked already, under the lock taken within the bound.
  Status send_pieces(std::span<const std::span<const uint8_t>> pieces) QOR_EXCLUDES(mutex_);
  std::unexpected<IoError> give_up(IoError why);
  void keep_or_release_buffer() QOR_REQUIRES(mutex_);

  // A timed mutex rather than `Mutex<T>`: `send` must stop waiting for it at the bound.
  // The poison rule is the same.
  TimedMutex mutex_;
  std::atomic<bool> poisoned_{false};
  // Both set at construction and never changed; the sink is written under `mutex_`, and
  // `bounded_` (the same object, when it is a local socket) too, except `bounded_->cut_off`,
  // which may run from any thread.
  const std::unique_ptr<ByteWriter> sink_ QOR_PT_GUARDED_BY(mutex_);
  platform::DeadlineWriter* const bounded_;
  // The frame being written, kept for the next one.
  codec::GatheredFrame frame_ QOR_GUARDED_BY(mutex_);
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

}  // namespace qor::transport
