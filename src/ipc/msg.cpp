// The message catalogue: kinds and the frame builders of replies and events.

#include "ipc/msg.h"

#include <charconv>
#include <cstring>

#include "base/bytes.h"
#include "ipc/codec.h"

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

namespace {

// The fixed text of a data event up to its first number: the envelope's keys in their order,
// the kind, and the payload's first key, as the record engine and the compact writer write them
// (neither the kind nor the keys need escaping).
std::string data_frame_head(std::string_view kind, std::string_view id_key) {
  return "{\"protocol_version\":" + std::to_string(frame::PROTOCOL_VERSION) + ",\"kind\":\"" +
         std::string(kind) + "\",\"payload\":{\"" + std::string(id_key) + "\":";
}

constexpr std::string_view kSeqKey = ",\"seq\":";
constexpr std::string_view kDataKey = ",\"data_b64\":\"";
constexpr std::string_view kTail = "\"}}";

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

Status encode_data_frame(std::string& frame, std::string_view head, uint64_t id, uint64_t seq,
                         std::span<const uint8_t> data) {
  char id_text[20], seq_text[20];
  const std::string_view id_digits(id_text,
                                   std::to_chars(id_text, id_text + sizeof id_text, id).ptr);
  const std::string_view seq_digits(
      seq_text, std::to_chars(seq_text, seq_text + sizeof seq_text, seq).ptr);
  const size_t text = b64_encoded_size(data.size());
  // A body that could never be sent is refused before its size is added up past the limit.
  if (text > codec::FRAME_MAX) return codec::too_large(text);
  const size_t body = head.size() + id_digits.size() + kSeqKey.size() + seq_digits.size() +
                      kDataKey.size() + text + kTail.size();
  if (body > codec::FRAME_MAX) return codec::too_large(body);
  // Every byte is written below, so the buffer is not zero-filled first (and the size given to
  // the callback is not used: g++ 12's library passes the grown capacity there).
  frame.resize_and_overwrite(4 + body, [&](char* out, size_t) {
    put_u32_be(std::span<uint8_t, 4>(reinterpret_cast<uint8_t*>(out), 4),
               static_cast<uint32_t>(body));
    char* p = put(out + 4, head);
    p = put(p, id_digits);
    p = put(p, kSeqKey);
    p = put(p, seq_digits);
    p = put(p, kDataKey);
    b64_encode_into(p, data);
    put(p + text, kTail);
    return 4 + body;
  });
  return {};
}

}  // namespace

Status encode_output_frame(std::string& frame, uint64_t session_id, uint64_t seq,
                           std::span<const uint8_t> data) {
  static const std::string head = data_frame_head(OutputEvent::kKind, "session_id");
  return encode_data_frame(frame, head, session_id, seq, data);
}

Status encode_net_stream_data_frame(std::string& frame, uint64_t stream_id, uint64_t seq,
                                    std::span<const uint8_t> data) {
  static const std::string head = data_frame_head(NetStreamData::kKind, "stream_id");
  return encode_data_frame(frame, head, stream_id, seq, data);
}

}  // namespace qor::msg
