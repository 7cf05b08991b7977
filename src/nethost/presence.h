// The network host's presence log: every admission and every end of a peer connection, numbered
// in one sequence, with the most recent events kept for replay and at most one subscribed local
// client that receives each new event as it is recorded.
//
// The log has no lock of its own: it lives behind the host's presence lock (`NetShared::presence`)
// and every call of `PresenceLog` is made with that lock held (`Replay::wait` and
// `subscribe_and_replay` excepted). The lock is held for bookkeeping only, never while a client
// is written to or waited for: both runtime workers take it to record admissions and ends, and
// no client, however slow, may hold them up.
//
// Each subscription has a feed (`feed::Feed`): a queue of the events that subscriber still has to
// get, and a writer thread of its own that takes everything queued, writes it to the subscriber's
// `ConnWriter` as one bounded gathered write and waits for more. Each event is encoded once, when
// it is recorded, and the kept frame is what every replay shares. A
// subscribe queues its whole replay in one step under the lock, and each record queues its event
// under the same lock, so a subscriber sees every event exactly once and in order: the events
// numbered before its subscribe as the replay, the later ones live behind it, with no gap and
// nothing twice.
//
// The replay also comes before anything the subscriber's connection writes after the subscribe:
// a client may send its next request at once and rely on every replayed event arriving before
// that request's reply. So the host's subscribe (`subscribe_and_replay`) queues the replay under
// the lock, releases the lock, and then waits until the feed has written it, on the subscribing
// connection's own thread, which serves that client alone. The wait is bounded by the feed's own
// bounded writes, and a client that has not taken its replay within `PRESENCE_REPLAY_WAIT` is cut
// off, so no later reply can overtake it.
//
// Bounds, all per subscriber:
// - the whole replay (4,096 events at most, with whatever live events queued behind it) leaves in
//   one write that must be taken within `transport::SEND_BOUND`, not a bound per frame: a client
//   that cannot take it in time is cut off (its writer poisoned, its connection ended), alone;
// - a subscriber with more than `PRESENCE_BACKLOG` events waiting cannot keep up and is cut off;
// - a replaced or unsubscribed subscriber's writer thread stops after the write it is in (at most
//   the bound); at most `PRESENCE_RETIRED_WRITERS` of them may still be finishing, beyond which
//   the oldest is cut off, so that clients subscribing in turn cannot pile up threads and
//   buffers.
// A failed write that sent nothing (a client that has gone) is ignored and does not unsubscribe
// the client. A subscriber whose writer ends up poisoned can receive nothing more and is dropped.
// The event is kept before it is queued, so a frame that was lost on a broken or stalled client
// is still replayed to the next subscriber.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "ipc/feed.h"
#include "ipc/msg_net.h"

namespace qor::nethost {

// The number of events the host's presence log keeps.
inline constexpr size_t PRESENCE_CAPACITY = 4096;

// The most events that may wait for one subscriber's writer: a whole replay with a full log's
// worth of live events behind it. A subscriber further behind cannot keep up.
inline constexpr size_t PRESENCE_BACKLOG = 2 * PRESENCE_CAPACITY;

// Writer threads of replaced or unsubscribed subscribers that may still be finishing their last
// write; a further one cuts the oldest off.
inline constexpr size_t PRESENCE_RETIRED_WRITERS = 16;

// The longest a subscribe waits for its replay to be written: the write its feed may be in (a
// resubscribing client's), then the replay's own, each within `transport::SEND_BOUND`, with room
// for a loaded machine's scheduling.
inline constexpr std::chrono::milliseconds PRESENCE_REPLAY_WAIT = 3 * transport::SEND_BOUND;

class PresenceLog {
 public:
  // What a subscribe queued for its client, to be waited for once the presence lock is released.
  class Replay {
   public:
    Replay() = default;
    // Returns once the subscriber's feed has written everything it had queued up to the end of
    // the replay, or can write no more (its client given up, its subscription replaced or ended
    // and the write it was in finished). A client whose replay is not out within
    // `PRESENCE_REPLAY_WAIT` is cut off. Called without the presence lock: holding it here would
    // make every recording wait on this one client.
    void wait() const;

   private:
    friend class PresenceLog;
    Replay(feed::FeedRef feed, uint64_t upto) : feed_(std::move(feed)), upto_(upto) {}
    feed::FeedRef feed_;  // nothing: nothing to wait for
    uint64_t upto_ = 0;           // the feed's count of events queued, the replay included
  };

  // The first event is numbered `first_seq` (the host's start at 0).
  explicit PresenceLog(size_t capacity, uint64_t first_seq = 0);
  // Every feed's writer thread stops after the write it is in.
  ~PresenceLog();
  PresenceLog(const PresenceLog&) = delete;
  PresenceLog& operator=(const PresenceLog&) = delete;

  // Numbers a new event with `next_seq`, keeps it (dropping the oldest beyond the capacity) and
  // queues it for the subscriber, if any. Never waits on a client. A sequence number that cannot
  // be advanced any further is a fatal stop; nothing changes then.
  void record(std::string_view kind, uint64_t conn_id, std::string remote_id_hex);

  // Makes `writer` the subscriber (the earlier one is dropped without notice) and queues for it
  // every kept event whose seq is at least `from_seq`, oldest first; returns without waiting for
  // the client, with what to wait on, after the lock is released, for the replay to be out.
  // Nothing marks the end of the replay. Live events have no such filter. When `writer` is the
  // subscriber already, or a replaced subscriber whose writer is still finishing, its feed goes
  // on and the replay follows what it has queued.
  Replay subscribe(transport::ConnWriterRef writer, uint64_t from_seq);

  // Clears the subscriber only when it is this very writer object.
  void unsubscribe_if(const transport::ConnWriterRef& writer);

  uint64_t next_seq() const { return next_seq_; }
  size_t capacity() const { return capacity_; }
  const std::deque<msg::NetPresenceEvent>& history() const { return history_; }
  // The subscriber while its feed runs: nothing once its writer has been poisoned or cut off.
  transport::ConnWriterRef subscriber() const;

 private:
  using FeedRef = feed::FeedRef;

  // Stops `feed` after the write it is in and keeps it among the retired.
  void retire(FeedRef feed);
  // Drops the subscriber whose feed refused an event; cuts it off when it fell behind.
  void drop_subscriber(bool behind);

  std::deque<msg::NetPresenceEvent> history_;
  // The frame of each event of `history_`, in step with it.
  std::deque<codec::SharedFrame> frames_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  FeedRef feed_;  // the subscriber's
  // Oldest first; held only by their threads, so that a finished one lets its client's writer go.
  std::vector<std::weak_ptr<feed::Feed>> retired_;
};

// The host's subscribe: `PresenceLog::subscribe` under `log`'s lock, then, with the lock
// released, the wait for the replay, so that on return every replayed event is ahead of
// whatever the connection writes next.
void subscribe_and_replay(Mutex<PresenceLog>& log, transport::ConnWriterRef writer,
                          uint64_t from_seq);

}  // namespace qor::nethost
