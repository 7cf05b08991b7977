// The presence log: bounded history, one subscriber and replay from a cursor.

#include "nethost/presence.h"

#include <limits>

#include "base/fatal.h"
#include "ipc/msg.h"

namespace qor::nethost {

namespace {

// One whole frame, bounded in time: the recorder may be a runtime worker, which must never wait
// long on one client. A write error (a client that has gone) is dropped here. False when the
// writer is poisoned afterwards (it stalled past the bound, or a thread stopped holding it):
// no frame can reach that client any more.
bool write_event(transport::ConnWriter& writer, const msg::NetPresenceEvent& event) {
  (void)writer.send_bounded(msg::net_presence_event_frame(event));
  return !writer.is_poisoned();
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
  if (subscriber_ && !write_event(*subscriber_, event)) subscriber_.reset();
}

void PresenceLog::subscribe(transport::ConnWriterRef writer, uint64_t from_seq) {
  subscriber_ = std::move(writer);
  if (!subscriber_) return;
  for (const auto& event : history_) {
    if (event.seq >= from_seq && !write_event(*subscriber_, event)) {
      subscriber_.reset();
      return;
    }
  }
}

void PresenceLog::unsubscribe_if(const transport::ConnWriterRef& writer) {
  if (subscriber_ && subscriber_ == writer) subscriber_.reset();
}

}  // namespace qor::nethost
