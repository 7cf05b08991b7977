// Transcript encodings and confirmation tags.
#include "net/pairing/transcript.h"

#include "net/pairing/bin.h"
#include "net/pairing/labels.h"
#include "net/pairing/mac.h"

namespace qor::transcript {

std::string_view role_name(TranscriptRole role) {
  return role == TranscriptRole::Joiner ? labels::kRoleJoiner : labels::kRoleResponder;
}

Bytes spake_identity(const Transcript& t, TranscriptRole role) {
  Bytes out;
  out.reserve(135 + t.subnet.size());
  bin::Writer w(out);
  w.raw(labels::kSpakeIdentity);
  w.lp(role_name(role));
  w.lp(t.subnet);
  // The epoch and the step are written as plain integers, so their length prefix of 8 is put in by
  // hand to give them the same shape as the lp fields.
  w.u32(8);
  w.u64(t.epoch);
  w.u32(8);
  w.u64(t.step);
  w.lp(t.joiner_key.bytes());
  w.lp(t.responder_key.bytes());
  return out;
}

Tag confirm_tag(const Transcript& t, std::span<const uint8_t> shared_key, TranscriptRole role,
                std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b) {
  mac::Hmac256 h(shared_key);
  // Both role names have the same length, so the bare role has a fixed end. Message A, message B
  // and the subnet vary in length, and their prefixes keep "ab", "c" apart from "a", "bc". Both
  // sides must feed the fields in this order or matching transcripts give different tags.
  h.update(labels::kConfirmTag)
      .update(role_name(role))
      .update_lp(msg_a)
      .update_lp(msg_b)
      .update_lp(t.subnet)
      .update_u64(t.epoch)
      .update_u64(t.step)
      .update(t.joiner_key.bytes())
      .update(t.responder_key.bytes());
  return h.finish();
}

bool verify_confirm_tag(const Transcript& t, std::span<const uint8_t> shared_key,
                        TranscriptRole role, std::span<const uint8_t> msg_a,
                        std::span<const uint8_t> msg_b, std::span<const uint8_t> received) {
  // `role` is that of the side that made the received tag: the joiner passes Responder here.
  return mac::tags_equal(confirm_tag(t, shared_key, role, msg_a, msg_b), received);
}

}  // namespace qor::transcript
