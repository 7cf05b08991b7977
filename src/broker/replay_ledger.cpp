// The replay budget: each viewer's unwritten replay, counted until its writer has taken it, and
// the eviction of viewers that do not read when the budget is passed.

#include "broker/replay_ledger.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace qor::broker {

namespace {

int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t ns_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

// A newcomer starts paid up to now: it has the idle limit to show that it reads.
ReplayHold::ReplayHold(std::shared_ptr<ReplayLedger> ledger, std::vector<OutputChunk> chunks,
                       size_t bytes, std::chrono::steady_clock::time_point now)
    : ledger_(std::move(ledger)),
      left_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())),
      bytes_(bytes),
      paid_ns_(ns_of(now)) {}

ReplayHold::~ReplayHold() {
  if (!dropped_) ledger_->held_.fetch_sub(bytes_, std::memory_order_acq_rel);
}

std::optional<OutputChunk> ReplayHold::take() {
  std::lock_guard l(m_);
  if (dropped_ || left_.empty()) return std::nullopt;
  OutputChunk chunk = std::move(left_.front());
  left_.pop_front();
  bytes_ -= chunk.bytes.size();
  ledger_->held_.fetch_sub(chunk.bytes.size(), std::memory_order_acq_rel);
  return chunk;
}

bool ReplayHold::progressed(size_t bytes) {
  const int64_t now = ns_of(ledger_->now());
  const int64_t limit = ns_of(ledger_->idle_limit_);
  // The account stays within one idle limit either side of now, so bytes past two limits' worth
  // change nothing; cutting them off keeps the product below from overflowing.
  const uint64_t rate = ledger_->floor_rate_;
  const uint64_t enough = rate * static_cast<uint64_t>(2 * limit / 1'000'000'000 + 1);
  const int64_t pay = static_cast<int64_t>(std::min<uint64_t>(bytes, enough) * 1'000'000'000 /
                                           rate);
  int64_t paid = paid_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = std::min(std::max(paid, now - limit) + pay, now + limit);
    if (next <= paid) break;  // a concurrent report paid further already
    if (paid_ns_.compare_exchange_weak(paid, next, std::memory_order_relaxed)) break;
  }
  return !dropped_.load(std::memory_order_acquire);
}

bool ReplayHold::stalled(std::chrono::steady_clock::time_point now) const {
  return ns_of(now) - paid_ns_.load(std::memory_order_relaxed) >= ns_of(ledger_->idle_limit_);
}

bool ReplayHold::drop() {
  std::deque<OutputChunk> gone;  // let go of outside the lock
  bool was_left = false;
  {
    std::lock_guard l(m_);
    if (dropped_) return false;
    dropped_ = true;
    was_left = !left_.empty();
    gone.swap(left_);
    ledger_->held_.fetch_sub(bytes_, std::memory_order_acq_rel);
    bytes_ = 0;
  }
  ledger_->forget(this);
  return was_left;
}

void ReplayHold::attach(std::weak_ptr<feed::Feed> feed,
                        std::shared_ptr<std::atomic<bool>> evicted) {
  std::lock_guard l(m_);
  feed_ = std::move(feed);
  evicted_ = std::move(evicted);
}

std::shared_ptr<ReplayHold> ReplayLedger::hold(std::vector<OutputChunk> chunks) {
  size_t bytes = 0;
  for (const OutputChunk& c : chunks) bytes += c.bytes.size();
  auto made = std::make_shared<ReplayHold>(shared_from_this(), std::move(chunks), bytes, now());
  std::vector<std::shared_ptr<feed::Feed>> to_close;
  {
    std::lock_guard l(m_);
    to_close = evict_locked(bytes);
    holds_.push_back(made);
    held_.fetch_add(bytes, std::memory_order_acq_rel);
  }
  for (const auto& f : to_close) {
    f->close();
    f->discard_pending();
  }
  return made;
}

void ReplayLedger::enforce() {
  if (held_.load(std::memory_order_acquire) <= budget_) return;
  std::vector<std::shared_ptr<feed::Feed>> to_close;
  {
    std::lock_guard l(m_);
    to_close = evict_locked(0);
  }
  for (const auto& f : to_close) {
    f->close();
    f->discard_pending();
  }
}

std::vector<std::shared_ptr<feed::Feed>> ReplayLedger::evict_locked(size_t incoming) {
  std::vector<std::shared_ptr<feed::Feed>> to_close;
  const auto now = clock_();
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (held_.load(std::memory_order_acquire) + incoming <= budget_) break;
    std::shared_ptr<ReplayHold> hold = it->lock();
    if (!hold) {
      it = holds_.erase(it);
      continue;
    }
    std::deque<OutputChunk> gone;
    {
      std::lock_guard l(hold->m_);
      // A viewer that reads keeps its place, however much it holds.
      if (hold->dropped_ || !hold->stalled(now)) {
        ++it;
        continue;
      }
      hold->dropped_ = true;
      gone.swap(hold->left_);
      held_.fetch_sub(hold->bytes_, std::memory_order_acq_rel);
      hold->bytes_ = 0;
      if (hold->evicted_) hold->evicted_->store(true, std::memory_order_release);
      if (auto f = hold->feed_.lock()) to_close.push_back(std::move(f));
    }
    it = holds_.erase(it);
  }
  return to_close;
}

void ReplayLedger::forget(ReplayHold* hold) {
  std::lock_guard l(m_);
  std::erase_if(holds_, [hold](const std::weak_ptr<ReplayHold>& h) {
    auto held = h.lock();
    return !held || held.get() == hold;
  });
}

const std::shared_ptr<ReplayLedger>& process_replay_ledger() {
  static const std::shared_ptr<ReplayLedger> ledger =
      std::make_shared<ReplayLedger>(REPLAY_HOLD_BUDGET, REPLAY_IDLE_LIMIT);
  return ledger;
}

}  // namespace qor::broker
