// The feed of one local client: a bounded queue of shared frames and the writer thread that
// takes them out in gathered writes.

#include "ipc/feed.h"

#include <thread>
#include <utility>

#include "base/fatal.h"
#include "platform/memory.h"

namespace qor::feed {

namespace {

// The most frames a writer thread keeps room for between writes.
constexpr size_t kKeptBatch = 1024;

}  // namespace

Feed::Feed(transport::ConnWriterRef writer, Limits limits, Hooks hooks)
    : writer_(std::move(writer)), limits_(limits), hooks_(std::move(hooks)) {}

std::expected<FeedRef, std::string> Feed::start(std::string name, transport::ConnWriterRef writer,
                                                Limits limits, Hooks hooks) {
  auto feed = std::make_shared<Feed>(std::move(writer), limits, std::move(hooks));
  auto started = try_spawn_detached(std::move(name), [feed] {
    platform::thread_keeps_no_cache();
    run(feed);
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return feed;
}

Offer Feed::offer(const codec::SharedFrame& frame, std::optional<uint64_t> mark) {
  {
    std::lock_guard l(m_);
    if (!running_ || !wanted_ || closed_) return Offer::Closed;
    if (pending_.size() >= limits_.depth) return Offer::Full;
    pending_.push_back(Item{frame, mark});
    ++queued_;
  }
  wake_.notify_one();
  return Offer::Queued;
}

Offer Feed::offer_all(std::span<const codec::SharedFrame> frames, uint64_t* queued) {
  {
    std::lock_guard l(m_);
    if (!running_ || !wanted_ || closed_) return Offer::Closed;
    if (frames.size() > limits_.depth || pending_.size() > limits_.depth - frames.size()) {
      return Offer::Full;
    }
    for (const codec::SharedFrame& f : frames) pending_.push_back(Item{f, std::nullopt});
    queued_ += frames.size();
    if (queued != nullptr) *queued = queued_;
  }
  wake_.notify_one();
  return Offer::Queued;
}

void Feed::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  wake_.notify_one();
}

void Feed::stop() {
  {
    std::lock_guard l(m_);
    wanted_ = false;
    drop_pending_locked();
  }
  wake_.notify_one();
  settled_.notify_all();
}

void Feed::discard_pending() {
  {
    std::lock_guard l(m_);
    drop_pending_locked();
  }
  settled_.notify_all();
}

bool Feed::revive() {
  std::lock_guard l(m_);
  if (!running_ || closed_) return false;
  wanted_ = true;
  return true;
}

bool Feed::wait_settled(uint64_t upto, std::chrono::steady_clock::time_point deadline) {
  MutexLock l(m_);
  while (settled_count_ < upto && running_) {
    if (!settled_.wait_until(l, deadline)) return settled_count_ >= upto || !running_;
  }
  return true;
}

bool Feed::running() const {
  std::lock_guard l(m_);
  return running_;
}

bool Feed::live() const {
  std::lock_guard l(m_);
  return running_ && wanted_ && !closed_;
}

void Feed::drop_pending_locked() {
  settled_count_ += pending_.size();
  pending_.clear();
}

void Feed::end_locked() {
  running_ = false;
  drop_pending_locked();
}

void Feed::ended() {
  {
    std::lock_guard l(m_);
    end_locked();
  }
  settled_.notify_all();
}

void Feed::run(const FeedRef& feed) {
  // However the thread ends (a stop included), offers are refused and waiters let go.
  struct Ended {
    Feed& f;
    ~Ended() { f.ended(); }
  } ended{*feed};
  feed->run_loop();
  if (feed->hooks_.ending) feed->hooks_.ending();
}

void Feed::run_loop() {
  {
    // Let go of once it has run, with whatever it held (a replay's snapshot).
    auto begin = std::exchange(hooks_.begin, nullptr);
    if (begin && !begin(*writer_)) {
      ended();
      return;
    }
  }
  std::vector<Item> batch;
  std::vector<std::string_view> runs;
  std::vector<uint64_t> marks;
  for (;;) {
    bool emptied = false;
    {
      // What has gathered is taken under one hold of the lock, the offering thread's too.
      MutexLock l(m_);
      while (wanted_ && !closed_ && pending_.empty()) wake_.wait(l);
      // Decided and made known under this one hold: a revive from here on fails, so that
      // nothing is queued for a thread that will not write it.
      if (!wanted_) {
        end_locked();
        return;
      }
      if (pending_.empty()) break;  // closed and drained
      size_t bytes = 0;
      while (!pending_.empty() && (batch.empty() || bytes < limits_.batch_bytes)) {
        bytes += pending_.front().frame.size();
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      emptied = pending_.empty();
    }
    for (const Item& item : batch) {
      if (item.frame) runs.push_back(item.frame.view());
      if (item.mark) marks.push_back(*item.mark);
    }
    Status st;
    if (!runs.empty()) {
      st = limits_.bound == Bound::Bounded ? writer_->send_encoded_gathered(runs)
                                           : writer_->send_encoded_gathered_unbounded(runs);
    }
    const size_t taken = batch.size();
    // The frames go before they count as settled: a waiter let go may drop the last share.
    batch.clear();
    runs.clear();
    {
      std::lock_guard l(m_);
      settled_count_ += taken;
    }
    settled_.notify_all();
    if (st && hooks_.written && !marks.empty()) hooks_.written(marks);
    marks.clear();
    if (batch.capacity() > kKeptBatch) {
      // A batch as large as a whole replay is not kept for the rest of the client's life.
      std::vector<Item>().swap(batch);
      std::vector<std::string_view>().swap(runs);
      std::vector<uint64_t>().swap(marks);
    }
    if (limits_.on_write_error == OnWriteError::End ? !st : writer_->is_poisoned()) {
      ended();
      return;
    }
    if (emptied && limits_.linger.count() > 0) std::this_thread::sleep_for(limits_.linger);
  }
  if (hooks_.finish) hooks_.finish(*writer_);
}

}  // namespace qor::feed
