// A feed: how frames reach one local client that may stall, from threads that must never wait
// for it. Every fan-out to local clients goes through one (a session's controller and each of its
// viewers, the presence subscriber, the exit notice to each attached client).
//
//   auto started = feed::Feed::start("qor-presence", writer, feed::Limits::subscriber(8192));
//   if (!started) return refuse("cannot start a writer thread: " + started.error());
//   feed::FeedRef feed = std::move(*started);
//   if (feed->offer(frame) != feed::Offer::Queued) { ... the client cannot keep up ... }
//   feed->close();                    // what is queued is written, then the thread ends
//
// A feed is a bounded queue of shared encoded frames (`codec::SharedFrame`) for one client's
// `ConnWriter`, and one writer thread of its own that takes them out in the order they were
// queued. An offer never waits: it queues the frame or refuses it at once, so the thread that
// offers (a session's output reader, a runtime worker recording presence) is never held up by a
// client, however slow. The writer thread takes what has gathered, at most `batch_bytes` of it
// (always at least one frame), and writes it as one gathered write straight from the shared
// buffers, nothing copied (`ConnWriter::send_encoded_gathered`).
//
// What happens to a client that stalls is the feed's `Limits`:
//  - `depth`: the most frames waiting (not counting those of the write in progress). An offer
//    beyond it is refused (`Offer::Full`), and an `offer_all` that would pass it takes nothing;
//    the owner decides what a refusal means (evict a viewer, time a controller's stall, cut off
//    a presence subscriber that fell behind).
//  - `bound`: `Bounded`, each write within `transport::SEND_BOUND` for the whole batch, and a
//    client that does not take it in time is cut off (its writer poisoned, its connection
//    ended) by the writer itself; `Unbounded`, for a client whose owner has stall rules of its
//    own (a session's clients: the full queue, the controller's stall limit).
//  - `on_write_error`: `End`, the first failed write ends the thread; `KeepUntilPoisoned`, a
//    write that failed before any byte left (a client that has gone) is ignored, and the thread
//    ends once the writer is poisoned.
//  - `linger`: after a write that emptied the queue the thread lets more frames gather for this
//    long before it waits again, so that a burst costs the offering thread one wake-up per pause
//    rather than one per frame; a lone frame still leaves at once.
//
// Each kind of client has its policy by name, so that the call that starts a feed says which one
// its client gets:
//  - `Limits::session_client(depth, batch_bytes, linger)`: a session's controller or viewer.
//    Unbounded writes (the session's own rules deal with a client that stalls), the first failed
//    write ends the thread, and a burst gathers into writes of at most `batch_bytes`.
//  - `Limits::subscriber(backlog)`: a subscriber that must keep up by itself (the presence log's).
//    Everything queued leaves in one bounded write, a write that found the client gone is
//    ignored until the writer is poisoned, and more than `backlog` frames waiting is a refusal.
//  - `Limits::notice(copies)`: a feed that carries one notice, `copies` times, and is closed
//    (the exit notice to a connection that another must not wait behind). One frame per write,
//    each within the bound, as if it were written on the offering thread.
// The fields can be set by name as well, for a combination of a test's own.
//
// Every frame queued is counted, and counted again as settled once the write that took it has
// returned or it was dropped unwritten, so that a caller can wait for what it queued by number
// (`wait_settled`: a subscribe that must see its replay out before its reply).
//
// The thread ends, and offers are refused with `Offer::Closed` from then on, when the owner
// closes the feed and the queue is drained (`close`), when the owner stops it (`stop`: what is
// queued is dropped and the thread ends after the write it is in; `revive` undoes a stop whose
// thread has not yet ended), or after a failed write as `on_write_error` says. Only a feed closed
// and drained runs its `Hooks::finish`. The thread's decision to end and the end itself are one
// step under the feed's lock: once the thread has seen a stop, `revive` fails and the owner
// starts a new feed, so that nothing offered afterwards is dropped and counted as settled.
//
// A thread the system cannot start (out of threads or memory) is not a stop: `start` returns its
// cause ("Resource temporarily unavailable") and nothing is left running, so that the owner
// refuses that one client with its own wording.
//
// All calls are safe from any thread. The feed's lock is taken under the owner's locks (a hub's,
// the presence lock) and is never held while writing, nor while a hook runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"

namespace qor::feed {

// What an offer came to.
enum class Offer {
  Queued,
  Full,    // refused: the queue holds `depth` frames (or would, with these)
  Closed,  // refused: the feed is closed or stopped, or its thread has ended
};

enum class Bound { Bounded, Unbounded };
enum class OnWriteError { End, KeepUntilPoisoned };

// How a feed treats its client when it stalls; see the opening comment.
struct Limits {
  size_t depth = 0;
  size_t batch_bytes = std::numeric_limits<size_t>::max();
  Bound bound = Bound::Bounded;
  OnWriteError on_write_error = OnWriteError::End;
  std::chrono::microseconds linger{0};

  // A session's controller or viewer: at most `depth` frames waiting, writes as slow as the
  // client, the first failed write the end, bursts gathered for `linger` into writes of at most
  // `batch_bytes`.
  static constexpr Limits session_client(size_t depth, size_t batch_bytes,
                                         std::chrono::microseconds linger);
  // A subscriber that must keep up by itself: at most `backlog` frames waiting, all of them
  // written in one bounded write, a client that has gone ignored until its writer is poisoned.
  static constexpr Limits subscriber(size_t backlog);
  // One notice written `copies` times, one frame per write, each within the bound, as if the
  // offering thread wrote them itself; a client that has gone is ignored until its writer is
  // poisoned.
  static constexpr Limits notice(size_t copies);
};

constexpr Limits Limits::session_client(size_t depth, size_t batch_bytes,
                                        std::chrono::microseconds linger) {
  return {.depth = depth,
          .batch_bytes = batch_bytes,
          .bound = Bound::Unbounded,
          .on_write_error = OnWriteError::End,
          .linger = linger};
}

constexpr Limits Limits::subscriber(size_t backlog) {
  return {.depth = backlog,
          .batch_bytes = std::numeric_limits<size_t>::max(),
          .bound = Bound::Bounded,
          .on_write_error = OnWriteError::KeepUntilPoisoned,
          .linger = std::chrono::microseconds{0}};
}

constexpr Limits Limits::notice(size_t copies) {
  // A write takes frames until it holds at least this many bytes: one frame, however small.
  return {.depth = copies,
          .batch_bytes = 1,
          .bound = Bound::Bounded,
          .on_write_error = OnWriteError::KeepUntilPoisoned,
          .linger = std::chrono::microseconds{0}};
}

// What an owner runs on the feed's own thread, around the queue. Each may be empty.
struct Hooks {
  // Runs first, before anything queued is written (a replay that must come first and whole,
  // whatever the depth). False ends the thread, nothing queued written.
  std::function<bool(transport::ConnWriter&)> begin;
  // After each write that succeeded: the marks of the frames it carried that were offered with
  // one, in queue order.
  std::function<void(std::span<const uint64_t>)> written;
  // Once the feed is closed and everything queued is written (a last notice).
  std::function<void(transport::ConnWriter&)> finish;
  // Last of all, however the thread ends, once the feed refuses offers and revives: a seam for
  // tests that act in the moment between the thread's end and its exit.
  std::function<void()> ending;
};

class Feed;
using FeedRef = std::shared_ptr<Feed>;

class Feed {
 public:
  // Starts the writer thread `name` for `writer`; the cause as text when the system refuses a
  // thread, nothing then left running.
  static std::expected<FeedRef, std::string> start(std::string name,
                                                   transport::ConnWriterRef writer, Limits limits,
                                                   Hooks hooks = {});

  // Queues `frame` behind what is waiting, with `mark` for `Hooks::written`. An empty frame is
  // queued and counted like any other and writes nothing.
  Offer offer(const codec::SharedFrame& frame, std::optional<uint64_t> mark = std::nullopt)
      QOR_EXCLUDES(m_);
  // Queues all of `frames` in order, or none (refused as a whole when they would pass the
  // depth); on success `*queued` is the count of frames ever queued, these included, to wait for
  // with `wait_settled`.
  Offer offer_all(std::span<const codec::SharedFrame> frames, uint64_t* queued = nullptr)
      QOR_EXCLUDES(m_);

  // No more offers: the thread writes what is queued, runs `Hooks::finish` and ends.
  void close() QOR_EXCLUDES(m_);
  // The thread drops what is queued and ends after the write it is in.
  void stop() QOR_EXCLUDES(m_);
  // Drops what is queued (counted as settled) and goes on: for a client that could never make
  // sense of it.
  void discard_pending() QOR_EXCLUDES(m_);
  // Undoes `stop` while the thread has not ended; false when it has (a new feed is needed).
  bool revive() QOR_EXCLUDES(m_);

  // Waits until the first `upto` frames queued are settled, or the thread has ended; false when
  // `deadline` came first.
  bool wait_settled(uint64_t upto, std::chrono::steady_clock::time_point deadline)
      QOR_EXCLUDES(m_);

  // Whether the thread has not ended yet.
  bool running() const QOR_EXCLUDES(m_);
  // Whether it runs and takes offers (neither stopped nor closed).
  bool live() const QOR_EXCLUDES(m_);
  const transport::ConnWriterRef& writer() const { return writer_; }

  // Made by `start` only; public for `std::make_shared`.
  Feed(transport::ConnWriterRef writer, Limits limits, Hooks hooks);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

 private:
  struct Item {
    codec::SharedFrame frame;
    std::optional<uint64_t> mark;
  };

  static void run(const FeedRef& feed);
  void run_loop() QOR_EXCLUDES(m_);
  // Ends the feed: offers and revives are refused from here on, what is queued is dropped.
  void ended() QOR_EXCLUDES(m_);
  void end_locked() QOR_REQUIRES(m_);
  void drop_pending_locked() QOR_REQUIRES(m_);

  const transport::ConnWriterRef writer_;
  const Limits limits_;
  Hooks hooks_;

  mutable AnnotatedMutex m_;
  CondVar wake_;     // the thread's: more queued, closed or stopped
  CondVar settled_;  // the waiters': more settled, or ended
  std::deque<Item> pending_ QOR_GUARDED_BY(m_);
  uint64_t queued_ QOR_GUARDED_BY(m_) = 0;         // frames ever queued
  uint64_t settled_count_ QOR_GUARDED_BY(m_) = 0;  // of those, written (or failed) or dropped
  bool wanted_ QOR_GUARDED_BY(m_) = true;   // false: stopped, ends after the write in progress
  bool closed_ QOR_GUARDED_BY(m_) = false;  // true: ends once drained
  bool running_ QOR_GUARDED_BY(m_) = true;  // false once the thread has ended
};

// Drops the owner's hold: closes the feed, so that its thread writes what is queued and ends.
// For owners that keep a feed in an entry whose removal must let the client go (a session's
// attached clients).
class ClosingFeed {
 public:
  ClosingFeed() = default;
  explicit ClosingFeed(FeedRef feed) : feed_(std::move(feed)) {}
  ClosingFeed(ClosingFeed&&) noexcept = default;
  ClosingFeed& operator=(ClosingFeed&& other) noexcept {
    if (this != &other) {
      reset();
      feed_ = std::move(other.feed_);
    }
    return *this;
  }
  ~ClosingFeed() { reset(); }

  Feed* operator->() const { return feed_.get(); }
  Feed& operator*() const { return *feed_; }
  explicit operator bool() const { return feed_ != nullptr; }
  void reset() {
    if (feed_) feed_->close();
    feed_.reset();
  }

 private:
  FeedRef feed_;
};

}  // namespace qor::feed
