// The network host's presence log: every admission and every end of a peer connection, numbered
// in one sequence, with the most recent events kept for replay and at most one subscribed local
// client that receives each new event as it is recorded.
//
// The log has no lock of its own: it lives behind the host's presence lock (`NetShared::presence`)
// and every call below is made with that lock held. Holding it across a whole subscribe (replay
// included) and a whole record is what lets a subscriber see every event exactly once: the events
// numbered before its subscribe are replayed, the later ones are written live, and no live event
// lands between two replayed ones.
//
// Frames go straight onto the subscriber's `ConnWriter`, one whole frame per lock of the writer
// (the innermost lock), each within the writer's bound (`ConnWriter::send_bounded`): recording
// runs on the network host's runtime workers, which a client that stops reading must not hold.
// A failed write (a client that has gone) is ignored and does not unsubscribe the client. A
// subscriber whose writer ends up poisoned (it stalled past the bound and was cut off, or a
// thread stopped while holding it) can receive nothing more and is dropped; so is the rest of a
// replay to it. The event is kept before it is written, so a frame that was lost on a broken or
// stalled client is still replayed to the next subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "ipc/conn_writer.h"
#include "ipc/msg_net.h"

namespace qor::nethost {

// The number of events the host's presence log keeps.
inline constexpr size_t PRESENCE_CAPACITY = 4096;

class PresenceLog {
 public:
  explicit PresenceLog(size_t capacity);

  // Numbers a new event with `next_seq`, keeps it (dropping the oldest beyond the capacity) and
  // writes it to the subscriber, if any. A sequence number that cannot be advanced any further is
  // a fatal stop; nothing changes then.
  void record(std::string_view kind, uint64_t conn_id, std::string remote_id_hex);

  // Makes `writer` the subscriber (the earlier one is dropped without notice) and writes to it
  // every kept event whose seq is at least `from_seq`, oldest first. Nothing marks the end of
  // the replay. Live events have no such filter. A writer poisoned during the replay is dropped
  // and the replay ends.
  void subscribe(transport::ConnWriterRef writer, uint64_t from_seq);

  // Clears the subscriber only when it is this very writer object.
  void unsubscribe_if(const transport::ConnWriterRef& writer);

  uint64_t next_seq() const { return next_seq_; }
  size_t capacity() const { return capacity_; }
  const std::deque<msg::NetPresenceEvent>& history() const { return history_; }
  const transport::ConnWriterRef& subscriber() const { return subscriber_; }

  // Moves the sequence on without recording, for tests of the counter's end.
  void set_next_seq_for_test(uint64_t seq) { next_seq_ = seq; }

 private:
  std::deque<msg::NetPresenceEvent> history_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  transport::ConnWriterRef subscriber_;
};

}  // namespace qor::nethost
