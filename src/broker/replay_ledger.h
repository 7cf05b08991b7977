// The budget of the viewers' replays: what viewers that do not read can make the broker keep,
// all sessions together, before their replays have been written to them.
//
//   std::shared_ptr<ReplayHold> hold = process_replay_ledger()->hold(history.since(from_seq));
//   hold->attach(feed, evicted);                 // whom to evict, should it come to that
//   while (auto chunk = hold->take()) { write(frame_of(*chunk)); hold->progressed(); }
//   hold->drop();
//
// A viewer's replay is counted from the moment it is taken from the history until its writer
// thread has taken each chunk to write it. A replay that would pass the budget first evicts the
// viewers that have stopped reading; one that reads is never evicted for it, however large.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "broker/output_history.h"
#include "ipc/feed.h"

namespace qor::broker {

// The most bytes of replay that viewers may hold, all sessions together, before they have been
// written to them: what viewers that do not read can make the broker keep.
inline constexpr size_t REPLAY_HOLD_BUDGET = 32 * 1024 * 1024;
// How long a viewer's replay may make no progress before it counts as not reading, and may be
// evicted to make room in the budget.
inline constexpr std::chrono::milliseconds REPLAY_IDLE_LIMIT{1000};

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
  std::optional<OutputChunk> take();
  // The chunk taken last has been written: the viewer reads.
  void progressed();
  // Lets go of what is left and of the hold's place in the ledger. True when something was still
  // left (the viewer was still in its replay).
  bool drop();

  // For the ledger's eviction: the viewer's feed and its evicted flag.
  void attach(std::weak_ptr<feed::Feed> feed, std::shared_ptr<std::atomic<bool>> evicted);

 private:
  friend class ReplayLedger;
  const std::shared_ptr<ReplayLedger> ledger_;
  std::mutex m_;
  std::deque<OutputChunk> left_;
  size_t bytes_ = 0;
  bool dropped_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  std::weak_ptr<feed::Feed> feed_;
  std::shared_ptr<std::atomic<bool>> evicted_;
};

// The replays of every viewer not yet written, in the order they began, and the bytes they hold
// against a budget. A replay that would pass the budget first evicts, oldest first, the viewers
// whose replay has not moved for the idle limit: each is told "viewer_evicted" once it reads
// again, after the frame it was being written, and what it held goes at once. A viewer whose
// replay moves is never evicted for it, however large: it is let in, and the budget is enforced
// again (`enforce`, with each chunk of output) once others have been idle long enough. Safe to
// share between threads; its lock is taken under a hub's, and a feed's under it.
class ReplayLedger : public std::enable_shared_from_this<ReplayLedger> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ReplayLedger(size_t budget, std::chrono::steady_clock::duration idle_limit,
               Clock clock = std::chrono::steady_clock::now)
      : budget_(budget), idle_limit_(idle_limit), clock_(std::move(clock)) {}

  // A hold of `chunks` for a new viewer, made room for as far as viewers that do not read allow.
  std::shared_ptr<ReplayHold> hold(std::vector<OutputChunk> chunks);
  // Evicts viewers that do not read while the budget is passed.
  void enforce();

  size_t held_bytes() const { return held_.load(std::memory_order_acquire); }
  size_t budget() const { return budget_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  friend class ReplayHold;
  // Evicts idle holds, oldest first, until `incoming` more bytes fit; under `m_`. Returns the
  // feeds to close once `m_` is released.
  std::vector<std::shared_ptr<feed::Feed>> evict_locked(size_t incoming);
  void forget(ReplayHold* hold);

  const size_t budget_;
  const std::chrono::steady_clock::duration idle_limit_;
  const Clock clock_;
  std::mutex m_;
  std::deque<std::weak_ptr<ReplayHold>> holds_;
  std::atomic<size_t> held_{0};
};

// The ledger of the whole process, with REPLAY_HOLD_BUDGET and REPLAY_IDLE_LIMIT.
const std::shared_ptr<ReplayLedger>& process_replay_ledger();

}  // namespace qor::broker
