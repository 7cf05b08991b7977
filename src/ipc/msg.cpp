// The message catalogue: kinds and the frame builders of replies and events.

#include "ipc/msg.h"

namespace qor::msg {

bool default_ack() { return true; }

AttachIntent default_intent() { return AttachIntent::Control; }

frame::Envelope size_frame(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return make_frame(SizeEvent{session_id, rows, cols});
}

frame::Envelope output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data) {
  return make_frame(OutputEvent{session_id, seq, b64_encode(data)});
}

frame::Envelope applied_frame(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return make_frame(AppliedEvent{session_id, op_id, applied_now});
}

frame::Envelope viewer_evicted_frame(uint64_t session_id) {
  return make_frame(ViewerEvictedEvent{session_id});
}

frame::Envelope displaced_frame(uint64_t session_id, std::string_view by) {
  return make_frame(DisplacedEvent{session_id, std::string(by)});
}

frame::Envelope net_dialed_frame(uint64_t conn_id, std::string remote_id_hex,
                                 std::optional<uint64_t> op_id, bool applied_now,
                                 Json remote_addr) {
  return make_frame(
      NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

frame::Envelope subscribed_frame(uint64_t session_id, SubscribeOutcome outcome) {
  return make_frame(SubscribedReply{session_id, std::move(outcome)});
}

frame::Envelope net_stream_eof_frame(uint64_t stream_id, uint64_t next_seq) {
  return make_frame(NetStreamEof{stream_id, next_seq});
}

frame::Envelope net_stream_data_frame(uint64_t stream_id, uint64_t seq,
                                      std::span<const uint8_t> data) {
  return make_frame(NetStreamData{stream_id, seq, b64_encode(data)});
}

frame::Envelope endpoint_injected_frame(std::string_view endpoint, bool delivered) {
  return make_frame(EndpointInjected{std::string(endpoint), delivered});
}

frame::Envelope net_presence_event_frame(const NetPresenceEvent& event) {
  return make_frame(event);
}

}  // namespace qor::msg
