// The ceremony's SPAKE2 steps on the transcript.
#include "net/pairing/spake.h"

namespace qor::spake {
namespace {

// The span borrows the text, so the text has to outlive the call it is passed to. Nothing is
// trimmed or normalised: "123456 " with its trailing space is a different password from "123456".
std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

using transcript::TranscriptRole;

}  // namespace

// The friend through which the functions below reach the private members. state() gives a mutable
// reference because State::finish consumes and wipes the object it is called on.
struct JoinerAccess {
  static spake2::State& state(JoinerSpake& j) { return j.state_; }
  static const Transcript& transcript(const JoinerSpake& j) { return j.transcript_; }
  static const Bytes& msg_a(const JoinerSpake& j) { return j.msg_a_; }
};

struct ResponderAccess {
  static ResponderSpake make(Transcript t, SharedKey k, Bytes a, Bytes b) {
    return ResponderSpake(std::move(t), k, std::move(a), std::move(b));
  }
  static const Transcript& transcript(const ResponderSpake& r) { return r.transcript_; }
  static const SharedKey& key(const ResponderSpake& r) { return r.key_; }
  static const Bytes& msg_a(const ResponderSpake& r) { return r.msg_a_; }
  static const Bytes& msg_b(const ResponderSpake& r) { return r.msg_b_; }
};

std::string SpakeError::display() const {
  if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + text;
  return "key confirmation failed — pairing aborted";
}

// Both identities are read from t before t is moved into the state. Side A passes them in the same
// order as side B does in respond, since each is hashed into its own place in the key.
std::pair<JoinerSpake, Bytes> start_joiner(Transcript t, std::string_view code) {
  const Bytes id_a = transcript::spake_identity(t, TranscriptRole::Joiner);
  const Bytes id_b = transcript::spake_identity(t, TranscriptRole::Responder);
  auto [state, msg_a] = spake2::State::start(spake2::Side::A, text_bytes(code), id_a, id_b);
  // The message is needed twice: the caller sends one copy, and the state keeps the other for the
  // tags in finish_joiner.
  Bytes copy = msg_a;
  return {JoinerSpake(std::move(state), std::move(t), std::move(msg_a)), std::move(copy)};
}

std::expected<Responded, SpakeError> respond(Transcript t, std::string_view code,
                                             std::span<const uint8_t> msg_a) {
  const Bytes id_a = transcript::spake_identity(t, TranscriptRole::Joiner);
  const Bytes id_b = transcript::spake_identity(t, TranscriptRole::Responder);
  auto [state, msg_b] = spake2::State::start(spake2::Side::B, text_bytes(code), id_a, id_b);
  // This fails on a malformed message. A wrong code still gives a key here, just a different one,
  // and shows up later in the tag check.
  auto key = std::move(state).finish(msg_a);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  // The tag reads t and msg_b, so it has to be made before both are moved into the state below.
  Tag tag = transcript::confirm_tag(t, key->span(), TranscriptRole::Responder, msg_a, msg_b);
  Bytes b_copy = msg_b;
  return Responded{ResponderAccess::make(std::move(t), *key, Bytes(msg_a.begin(), msg_a.end()),
                                         std::move(msg_b)),
                   std::move(b_copy), tag};
}

std::expected<JoinerFinished, SpakeError> finish_joiner(JoinerSpake state,
                                                        std::span<const uint8_t> msg_b,
                                                        std::span<const uint8_t> responder_tag) {
  // Only the inner SPAKE2 state is spent here; the transcript and message A in the same object
  // stay readable for the tags.
  auto key = std::move(JoinerAccess::state(state)).finish(msg_b);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  const Transcript& t = JoinerAccess::transcript(state);
  const Bytes& msg_a = JoinerAccess::msg_a(state);
  if (!transcript::verify_confirm_tag(t, key->span(), TranscriptRole::Responder, msg_a, msg_b,
                                      responder_tag)) {
    return std::unexpected(SpakeError::confirmation_failed());
  }
  Tag tag = transcript::confirm_tag(t, key->span(), TranscriptRole::Joiner, msg_a, msg_b);
  // The responder's key comes from the joiner's own transcript, which the verified tag has just
  // covered.
  return JoinerFinished{*key, t.responder_key, tag};
}

std::expected<ResponderFinished, SpakeError> verify_joiner(ResponderSpake state,
                                                           std::span<const uint8_t> joiner_tag) {
  // These references point into the by-value parameter and last until the return, which copies the
  // key out.
  const Transcript& t = ResponderAccess::transcript(state);
  const SharedKey& key = ResponderAccess::key(state);
  // The check uses the Joiner role, so the responder's own tag sent back to it does not pass.
  if (!transcript::verify_confirm_tag(t, key.span(), TranscriptRole::Joiner,
                                      ResponderAccess::msg_a(state),
                                      ResponderAccess::msg_b(state), joiner_tag)) {
    return std::unexpected(SpakeError::confirmation_failed());
  }
  return ResponderFinished{key, t.joiner_key};
}

}  // namespace qor::spake
