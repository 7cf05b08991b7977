// The budget of the viewers' replays: what viewers that do not read can make the broker keep,
// all sessions together, before their replays have been written to them.
//
//   std::shared_ptr<ReplayHold> hold = process_replay_ledger()->hold(history.since(from_seq));
//   hold->attach(feed, evicted);                 // whom to evict, should it come to that
//   while (auto chunk = hold->take()) {
//     writer.send_encoded_unbounded_reporting(frame_of(*chunk),
//                                             [&](size_t n) { return hold->progressed(n); });
//   }
//   hold->drop();
//
// A viewer's replay is counted from the moment it is taken from the history until its writer
// thread has taken each chunk to write it. A replay that would pass the budget first evicts the
// viewers that have stopped reading; one that reads is never evicted for it, however large.
//
// Reading is judged by the bytes the viewer's socket has taken, as they are taken (a frame
// partly written counts for its part), never by frames finished: a viewer on a slow link may
// take seconds over one frame, and the kernel wakes a writer waiting for room only once most
// of the socket's buffer has drained. Each byte taken pays for 1/REPLAY_FLOOR_RATE of a second
// of the replay's time; the time paid for may run at most REPLAY_IDLE_LIMIT ahead of now, and
// a replay whose paid time has fallen REPLAY_IDLE_LIMIT behind now counts as stalled. Progress
// after a stall starts the account again from REPLAY_IDLE_LIMIT behind now, so that a viewer
// that reads again is not held to the time it lost. A viewer whose socket drains at the floor
// rate or faster is therefore never stalled, and one that reads a byte a second is, between
// the rare moments its socket takes another slice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"
#include "broker/output_history.h"
#include "ipc/feed.h"

namespace qor::broker {

// The most bytes of replay that viewers may hold, all sessions together, before they have been
// written to them: what viewers that do not read can make the broker keep.
inline constexpr size_t REPLAY_HOLD_BUDGET = 32 * 1024 * 1024;
// How long a viewer's replay may make no progress before it counts as not reading, and may be
// evicted to make room in the budget.
inline constexpr std::chrono::milliseconds REPLAY_IDLE_LIMIT{1000};
// The slowest drain, in bytes a second, that still counts as reading. A few KB/s is a slow
// link (a poor mobile connection, a congested hop), not a stall: it still shows a screen of
// output within a second. Far below it, a replay of the whole budget would hold its part of the
// budget for hours (32 MiB at 1 B/s is a year), which is what the budget is there to refuse.
inline constexpr size_t REPLAY_FLOOR_RATE = 4 * 1024;

class ReplayLedger;

// One viewer's replay that has not been written yet, kept by its writer thread and counted in a
// `ReplayLedger`. The writer takes one chunk at a time (`take`), so what it has not taken can be
// let go of from another thread (`drop`) while it waits on its client.
class ReplayHold {
 public:
  ReplayHold(std::shared_ptr<ReplayLedger> ledger, std::vector<OutputChunk> chunks, size_t bytes,
             std::chrono::steady_clock::time_point now);
  ReplayHold(const ReplayHold&) = delete;
  ReplayHold& operator=(const ReplayHold&) = delete;
  ~ReplayHold();

  // The next chunk, uncounted from here on; nothing once the replay is out or dropped.
  std::optional<OutputChunk> take() QOR_EXCLUDES(m_);
  // The viewer's socket has taken `bytes` more of the replay. False once the replay is dropped
  // (evicted, or let go of): its progress no longer matters. Takes no lock, so that it may be
  // called under the connection writer's.
  bool progressed(size_t bytes);
  // Lets go of what is left and of the hold's place in the ledger. True when something was still
  // left (the viewer was still in its replay).
  bool drop() QOR_EXCLUDES(m_);

  // For the ledger's eviction: the viewer's feed and its evicted flag.
  void attach(std::weak_ptr<feed::Feed> feed, std::shared_ptr<std::atomic<bool>> evicted)
      QOR_EXCLUDES(m_);

 private:
  friend class ReplayLedger;
  const std::shared_ptr<ReplayLedger> ledger_;
  // Taken under the ledger's (its eviction), never the other way round.
  AnnotatedMutex m_;
  // Stalled when now - paid >= idle limit.
  bool stalled(std::chrono::steady_clock::time_point now) const;

  std::deque<OutputChunk> left_ QOR_GUARDED_BY(m_);
  size_t bytes_ QOR_GUARDED_BY(m_) = 0;
  // Written under `m_`, read without it by `progressed`.
  std::atomic<bool> dropped_{false};
  // The replay's time paid for by the bytes taken, as nanoseconds of the ledger's clock.
  std::atomic<int64_t> paid_ns_;
  std::weak_ptr<feed::Feed> feed_ QOR_GUARDED_BY(m_);
  std::shared_ptr<std::atomic<bool>> evicted_ QOR_GUARDED_BY(m_);
};

// The replays of every viewer not yet written, in the order they began, and the bytes they hold
// against a budget. A replay that would pass the budget first evicts, oldest first, the viewers
// whose replay has stalled (see the opening comment): each is told "viewer_evicted" once it reads
// again, after the frame it was being written, and what it held goes at once. A viewer whose
// replay moves is never evicted for it, however large: it is let in, and the budget is enforced
// again (`enforce`, with each chunk of output) once others have been idle long enough. Safe to
// share between threads; its lock is taken under a hub's, and a feed's under it.
class ReplayLedger : public std::enable_shared_from_this<ReplayLedger> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `floor_rate`, in bytes a second, is above 0.
  ReplayLedger(size_t budget, std::chrono::steady_clock::duration idle_limit,
               Clock clock = std::chrono::steady_clock::now, size_t floor_rate = REPLAY_FLOOR_RATE)
      : budget_(budget),
        idle_limit_(idle_limit),
        floor_rate_(floor_rate),
        clock_(std::move(clock)) {}

  // A hold of `chunks` for a new viewer, made room for as far as viewers that do not read allow.
  std::shared_ptr<ReplayHold> hold(std::vector<OutputChunk> chunks) QOR_EXCLUDES(m_);
  // Evicts viewers that do not read while the budget is passed.
  void enforce() QOR_EXCLUDES(m_);

  size_t held_bytes() const { return held_.load(std::memory_order_acquire); }
  size_t budget() const { return budget_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  friend class ReplayHold;
  // Evicts idle holds, oldest first, until `incoming` more bytes fit; under `m_`. Returns the
  // feeds to close once `m_` is released.
  std::vector<std::shared_ptr<feed::Feed>> evict_locked(size_t incoming) QOR_REQUIRES(m_);
  void forget(ReplayHold* hold) QOR_EXCLUDES(m_);

  const size_t budget_;
  const std::chrono::steady_clock::duration idle_limit_;
  const size_t floor_rate_;
  const Clock clock_;
  // Before every hold's own lock (`evict_locked` takes each under it).
  AnnotatedMutex m_ QOR_ACQUIRED_BEFORE(ReplayHold::m_);
  std::deque<std::weak_ptr<ReplayHold>> holds_ QOR_GUARDED_BY(m_);
  std::atomic<size_t> held_{0};
};

// The ledger of the whole process, with REPLAY_HOLD_BUDGET and REPLAY_IDLE_LIMIT.
const std::shared_ptr<ReplayLedger>& process_replay_ledger();

}  // namespace qor::broker
