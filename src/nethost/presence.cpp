// The presence log: bounded history, one subscriber and replay from a cursor.

#include "nethost/presence.h"

#include <limits>

#include "base/fatal.h"
#include "ipc/msg.h"

namespace qor::nethost {

namespace {

// One whole frame under the writer's lock. A write error (a client that has gone) is dropped
// here, and so is the frame of a poisoned writer: neither concerns the recorder.
void write_event(transport::ConnWriter& writer, const msg::NetPresenceEvent& event) {
  (void)writer.send(msg::net_presence_event_frame(event));
}

}  // namespace

PresenceLog::PresenceLog(size_t capacity) : capacity_(capacity) {}

void PresenceLog::record(std::string_view kind, uint64_t conn_id, std::string remote_id_hex) {
  fatal_unless(next_seq_ != std::numeric_limits<uint64_t>::max(),
               "presence sequence number overflow");
  msg::NetPresenceEvent event{next_seq_, std::string(kind), conn_id, std::move(remote_id_hex)};
  ++next_seq_;
  history_.push_back(event);
  while (history_.size() > capacity_) history_.pop_front();
  if (subscriber_) write_event(*subscriber_, event);
}

void PresenceLog::subscribe(transport::ConnWriterRef writer, uint64_t from_seq) {
  subscriber_ = std::move(writer);
  if (!subscriber_) return;
  for (const auto& event : history_) {
    if (event.seq >= from_seq) write_event(*subscriber_, event);
  }
}

void PresenceLog::unsubscribe_if(const transport::ConnWriterRef& writer) {
  if (subscriber_ && subscriber_ == writer) subscriber_.reset();
}

}  // namespace qor::nethost
