// The presence log: bounded history, one subscriber fed by a writer thread of its own, replay
// from a cursor.

#include "nethost/presence.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/fatal.h"
#include "ipc/codec.h"
#include "ipc/msg.h"

namespace qor::nethost {

namespace {

using Event = msg::NetPresenceEvent;

// A batch buffer larger than this (a whole replay, say) is given back after its write.
constexpr size_t kKeptBatchBytes = 256 * 1024;

// What queuing for a feed came to.
enum class Offer { Queued, Gone, Behind };

}  // namespace

// One subscriber's queue and the state its writer thread shares with the log. `m` is taken
// under the presence lock (never the other way round) and is never held while writing.
//
// Every event queued is counted, and counted again as settled once the write that took it has
// returned or it was dropped unwritten, so that a subscribe can wait for its replay by number.
class PresenceLog::Feed {
 public:
  explicit Feed(transport::ConnWriterRef w) : writer(std::move(w)) {}

  const transport::ConnWriterRef writer;

  // Queues `events` (taken) behind what is waiting; `*queued` is then the count of events ever
  // queued, these included.
  Offer offer(std::deque<Event>& events, uint64_t* queued = nullptr) {
    {
      std::lock_guard l(m_);
      if (!running_ || !wanted_) return Offer::Gone;
      if (pending_.size() + events.size() > PRESENCE_BACKLOG) return Offer::Behind;
      queued_ += events.size();
      if (queued != nullptr) *queued = queued_;
      if (pending_.empty()) {
        pending_.swap(events);
      } else {
        std::move(events.begin(), events.end(), std::back_inserter(pending_));
      }
    }
    wake_.notify_one();
    return Offer::Queued;
  }

  // Wanted again after a retirement whose write has not ended yet: false when the thread has
  // finished, and a new feed is needed.
  bool revive() {
    std::lock_guard l(m_);
    if (!running_) return false;
    wanted_ = true;
    return true;
  }

  // The thread drops what is queued and stops after the write it is in.
  void stop() {
    {
      std::lock_guard l(m_);
      wanted_ = false;
      drop_pending_locked();
    }
    wake_.notify_one();
    settled_cv_.notify_all();
  }

  // Waits until the first `upto` events queued are settled, or the thread has ended; false when
  // `deadline` came first.
  bool wait_settled(uint64_t upto, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    return settled_cv_.wait_until(l, deadline, [&] { return settled_ >= upto || !running_; });
  }

  bool running() const {
    std::lock_guard l(m_);
    return running_;
  }
  bool live() const {
    std::lock_guard l(m_);
    return running_ && wanted_;
  }

  // The writer thread's body: every batch queued, as one write, until stopped or poisoned.
  static void run(const std::shared_ptr<Feed>& feed) {
    struct Finished {
      Feed& f;
      ~Finished() {
        {
          std::lock_guard l(f.m_);
          f.running_ = false;
          f.drop_pending_locked();
        }
        f.settled_cv_.notify_all();
      }
    } finished{*feed};
    std::deque<Event> batch;
    std::string frames;
    std::string one;
    for (;;) {
      {
        std::unique_lock l(feed->m_);
        feed->wake_.wait(l, [&] { return !feed->wanted_ || !feed->pending_.empty(); });
        if (!feed->wanted_) return;
        batch.swap(feed->pending_);
      }
      frames.clear();
      for (const Event& event : batch) {
        // A presence event always encodes: four small fields, far below the frame limit.
        fatal_unless(codec::encode_frame(one, msg::net_presence_event_frame(event)).has_value(),
                     "NetPresenceEvent encodes");
        frames += one;
      }
      const size_t taken = batch.size();
      batch.clear();
      // A client that has gone fails before any byte is taken: ignored, as for any subscriber.
      (void)feed->writer->send_encoded_bounded(frames);
      {
        std::lock_guard l(feed->m_);
        feed->settled_ += taken;
      }
      feed->settled_cv_.notify_all();
      if (frames.capacity() > kKeptBatchBytes) std::string().swap(frames);
      if (feed->writer->is_poisoned()) return;
    }
  }

 private:
  void drop_pending_locked() {
    settled_ += pending_.size();
    pending_.clear();
  }

  mutable std::mutex m_;
  std::condition_variable wake_;        // the thread's: more queued, or stopped
  std::condition_variable settled_cv_;  // the waiting subscribes': more settled, or ended
  std::deque<Event> pending_;
  uint64_t queued_ = 0;   // events ever queued
  uint64_t settled_ = 0;  // of those, written (or failed) or dropped
  bool wanted_ = true;    // false: stop after the current write
  bool running_ = true;   // false once the thread has ended
};

void PresenceLog::Replay::wait() const {
  if (!feed_) return;
  if (feed_->wait_settled(upto_, std::chrono::steady_clock::now() + PRESENCE_REPLAY_WAIT)) return;
  // Still not out: a reply written now could come first, so the client gets nothing more.
  feed_->writer->cut_off();
}

PresenceLog::PresenceLog(size_t capacity) : capacity_(capacity) {}

PresenceLog::~PresenceLog() {
  if (feed_) feed_->stop();
  for (const std::weak_ptr<Feed>& f : retired_) {
    if (FeedRef running = f.lock()) running->stop();
  }
}

void PresenceLog::record(std::string_view kind, uint64_t conn_id, std::string remote_id_hex) {
  fatal_unless(next_seq_ != std::numeric_limits<uint64_t>::max(),
               "presence sequence number overflow");
  Event event{next_seq_, std::string(kind), conn_id, std::move(remote_id_hex)};
  ++next_seq_;
  history_.push_back(event);
  while (history_.size() > capacity_) history_.pop_front();
  if (!feed_) return;
  std::deque<Event> one;
  one.push_back(std::move(event));
  if (Offer o = feed_->offer(one); o != Offer::Queued) drop_subscriber(o == Offer::Behind);
}

PresenceLog::Replay PresenceLog::subscribe(transport::ConnWriterRef writer, uint64_t from_seq) {
  std::deque<Event> replay;
  for (const Event& event : history_) {
    if (event.seq >= from_seq) replay.push_back(event);
  }

  // The same client's feed, if it still runs: one writer thread per client keeps its frames in
  // the order they were queued, so nothing of an earlier subscription lands after this replay.
  FeedRef feed;
  if (feed_ && feed_->writer == writer && feed_->live()) {
    feed = feed_;
  } else {
    for (auto it = retired_.begin(); writer && it != retired_.end(); ++it) {
      FeedRef f = it->lock();
      if (f && f->writer == writer && f->revive()) {
        feed = std::move(f);
        retired_.erase(it);
        break;
      }
    }
    if (feed_) retire(std::move(feed_));
    feed_.reset();
  }
  // A client that has been given up can receive nothing: no feed for it.
  if (!writer || (!feed && writer->is_poisoned())) return {};

  if (!feed) {
    feed = std::make_shared<Feed>(writer);
    try {
      spawn_detached("qor-presence", [feed] { Feed::run(feed); });
    } catch (const std::system_error&) {
      // No thread to feed it: the client learns it from the end of its connection.
      writer->cut_off();
      return {};
    }
  }
  feed_ = std::move(feed);
  uint64_t upto = 0;
  if (Offer o = feed_->offer(replay, &upto); o != Offer::Queued) {
    drop_subscriber(o == Offer::Behind);
    return {};
  }
  return Replay(feed_, upto);
}

void PresenceLog::unsubscribe_if(const transport::ConnWriterRef& writer) {
  if (feed_ && feed_->writer == writer) {
    retire(std::move(feed_));
    feed_.reset();
  }
}

transport::ConnWriterRef PresenceLog::subscriber() const {
  // Poisoned already, though its thread may not have seen it yet.
  if (!feed_ || !feed_->live() || feed_->writer->is_poisoned()) return nullptr;
  return feed_->writer;
}

void PresenceLog::retire(FeedRef feed) {
  feed->stop();
  std::erase_if(retired_, [](const std::weak_ptr<Feed>& f) {
    const FeedRef running = f.lock();
    return !running || !running->running();
  });
  retired_.push_back(feed);
  if (retired_.size() > PRESENCE_RETIRED_WRITERS) {
    if (FeedRef oldest = retired_.front().lock()) oldest->writer->cut_off();
    retired_.erase(retired_.begin());
  }
}

void PresenceLog::drop_subscriber(bool behind) {
  if (behind) feed_->writer->cut_off();
  retire(std::move(feed_));
  feed_.reset();
}

void subscribe_and_replay(Mutex<PresenceLog>& log, transport::ConnWriterRef writer,
                          uint64_t from_seq) {
  const PresenceLog::Replay replay = log.lock()->subscribe(std::move(writer), from_seq);
  replay.wait();
}

}  // namespace qor::nethost
