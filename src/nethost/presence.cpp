// The presence log: bounded history, one subscriber fed by a writer thread of its own, replay
// from a cursor.

#include "nethost/presence.h"

#include <limits>
#include <utility>

#include "base/fatal.h"
#include "ipc/msg.h"

namespace qor::nethost {

namespace {

using Event = msg::NetPresenceEvent;

// One subscriber's feed: everything queued leaves in one bounded write, however much; a write
// that found the client gone is ignored, and the feed ends once the writer is poisoned.
constexpr feed::Limits kFeedLimits = feed::Limits::subscriber(PRESENCE_BACKLOG);

}  // namespace

void PresenceLog::Replay::wait() const {
  if (!feed_) return;
  if (feed_->wait_settled(upto_, std::chrono::steady_clock::now() + PRESENCE_REPLAY_WAIT)) return;
  // Still not out: a reply written now could come first, so the client gets nothing more.
  feed_->writer()->cut_off();
}

PresenceLog::PresenceLog(size_t capacity, uint64_t first_seq)
    : next_seq_(first_seq), capacity_(capacity) {}

PresenceLog::~PresenceLog() {
  if (feed_) feed_->stop();
  for (const std::weak_ptr<feed::Feed>& f : retired_) {
    if (FeedRef running = f.lock()) running->stop();
  }
}

void PresenceLog::record(std::string_view kind, uint64_t conn_id, std::string remote_id_hex) {
  fatal_unless(next_seq_ != std::numeric_limits<uint64_t>::max(),
               "presence sequence number overflow");
  Event event{next_seq_, std::string(kind), conn_id, std::move(remote_id_hex)};
  // A presence event always encodes: four small fields, far below the frame limit.
  auto frame = codec::encode_shared(msg::net_presence_event_frame(event));
  fatal_unless(frame.has_value(), "NetPresenceEvent encodes");
  ++next_seq_;
  history_.push_back(std::move(event));
  frames_.push_back(std::move(*frame));
  while (history_.size() > capacity_) {
    history_.pop_front();
    frames_.pop_front();
  }
  if (!feed_) return;
  if (feed::Offer o = feed_->offer(frames_.back()); o != feed::Offer::Queued) {
    drop_subscriber(o == feed::Offer::Full);
  }
}

PresenceLog::Replay PresenceLog::subscribe(transport::ConnWriterRef writer, uint64_t from_seq) {
  std::vector<codec::SharedFrame> replay;
  for (size_t i = 0; i < history_.size(); ++i) {
    if (history_[i].seq >= from_seq) replay.push_back(frames_[i]);
  }

  // The same client's feed, if it still runs: one writer thread per client keeps its frames in
  // the order they were queued, so nothing of an earlier subscription lands after this replay.
  FeedRef feed;
  if (feed_ && feed_->writer() == writer && feed_->live()) {
    feed = feed_;
  } else {
    for (auto it = retired_.begin(); writer && it != retired_.end(); ++it) {
      FeedRef f = it->lock();
      if (f && f->writer() == writer && f->revive()) {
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
    auto started = feed::Feed::start("qor-presence", writer, kFeedLimits);
    if (!started) {
      // No thread to feed it: the client learns it from the end of its connection.
      writer->cut_off();
      return {};
    }
    feed = std::move(*started);
  }
  feed_ = std::move(feed);
  uint64_t upto = 0;
  if (feed::Offer o = feed_->offer_all(replay, &upto); o != feed::Offer::Queued) {
    drop_subscriber(o == feed::Offer::Full);
    return {};
  }
  return Replay(feed_, upto);
}

void PresenceLog::unsubscribe_if(const transport::ConnWriterRef& writer) {
  if (feed_ && feed_->writer() == writer) {
    retire(std::move(feed_));
    feed_.reset();
  }
}

transport::ConnWriterRef PresenceLog::subscriber() const {
  // Poisoned already, though its thread may not have seen it yet.
  if (!feed_ || !feed_->live() || feed_->writer()->is_poisoned()) return nullptr;
  return feed_->writer();
}

void PresenceLog::retire(FeedRef feed) {
  feed->stop();
  std::erase_if(retired_, [](const std::weak_ptr<feed::Feed>& f) {
    const FeedRef running = f.lock();
    return !running || !running->running();
  });
  retired_.push_back(feed);
  if (retired_.size() > PRESENCE_RETIRED_WRITERS) {
    if (FeedRef oldest = retired_.front().lock()) oldest->writer()->cut_off();
    retired_.erase(retired_.begin());
  }
}

void PresenceLog::drop_subscriber(bool behind) {
  if (behind) feed_->writer()->cut_off();
  retire(std::move(feed_));
  feed_.reset();
}

void subscribe_and_replay(Mutex<PresenceLog>& log, transport::ConnWriterRef writer,
                          uint64_t from_seq) {
  const PresenceLog::Replay replay = log.lock()->subscribe(std::move(writer), from_seq);
  replay.wait();
}

}  // namespace qor::nethost
