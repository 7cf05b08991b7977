// The SPAKE2 exchange of a pairing ceremony with key confirmation. The joiner plays side A, the
// responder side B; the code text is the password and the transcript gives both identities, so
// a wrong code or any disagreement on the transcript yields different keys and a failed tag.
//
//   joiner                                   responder
//   auto [js, a] = start_joiner(t, code);    ──a──▶
//                                            auto r = respond(t, code, a);   // state, b, tag_b
//   ◀──b, tag_b──
//   auto j = finish_joiner(std::move(js), b, tag_b);   // checks tag_b first
//   ──tag_a──▶                               auto v = verify_joiner(std::move(r->state), tag_a);
//
// The joiner makes its own tag only after the responder's tag verified, so a joiner with a
// wrong code never produces one. States are single-use (taken by value) and carry their
// secrets only until they are consumed or dropped.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/pairing/spake2.h"
#include "net/pairing/transcript.h"
#include "proto/identity.h"

namespace qor::spake {

using transcript::Bytes;
using transcript::Tag;
using transcript::Transcript;
using SharedKey = spake2::SharedKey;

struct SpakeError {
  enum class Kind { Handshake, ConfirmationFailed };

  Kind kind = Kind::ConfirmationFailed;
  std::string text;  // the SPAKE2 refusal, for Handshake

  static SpakeError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static SpakeError confirmation_failed() { return {Kind::ConfirmationFailed, {}}; }

  // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
  std::string display() const;

  bool operator==(const SpakeError&) const = default;
};

// The joiner between sending message A and receiving message B.
class JoinerSpake {
 public:
  JoinerSpake(JoinerSpake&&) noexcept = default;
  JoinerSpake& operator=(JoinerSpake&&) noexcept = default;

 private:
  friend std::pair<JoinerSpake, Bytes> start_joiner(Transcript, std::string_view);
  friend struct JoinerAccess;
  JoinerSpake(spake2::State s, Transcript t, Bytes a)
      : state_(std::move(s)), transcript_(std::move(t)), msg_a_(std::move(a)) {}
  spake2::State state_;
  Transcript transcript_;
  Bytes msg_a_;
};

// The responder between sending message B and receiving the joiner's tag.
class ResponderSpake {
 public:
  ResponderSpake(ResponderSpake&&) noexcept = default;
  ResponderSpake& operator=(ResponderSpake&&) noexcept = default;

 private:
  friend struct ResponderAccess;
  ResponderSpake(Transcript t, SharedKey k, Bytes a, Bytes b)
      : transcript_(std::move(t)), key_(k), msg_a_(std::move(a)), msg_b_(std::move(b)) {}
  Transcript transcript_;
  SharedKey key_;
  Bytes msg_a_;
  Bytes msg_b_;
};

struct Responded {
  ResponderSpake state;
  Bytes msg_b;
  Tag tag;  // the responder's
};

struct JoinerFinished {
  SharedKey key;
  identity::IdentityPublicKey responder_key;
  Tag tag;  // the joiner's
};

struct ResponderFinished {
  SharedKey key;
  identity::IdentityPublicKey joiner_key;
};

std::pair<JoinerSpake, Bytes> start_joiner(Transcript t, std::string_view code);

std::expected<Responded, SpakeError> respond(Transcript t, std::string_view code,
                                             std::span<const uint8_t> msg_a);

std::expected<JoinerFinished, SpakeError> finish_joiner(JoinerSpake state,
                                                        std::span<const uint8_t> msg_b,
                                                        std::span<const uint8_t> responder_tag);

std::expected<ResponderFinished, SpakeError> verify_joiner(ResponderSpake state,
                                                           std::span<const uint8_t> joiner_tag);

}  // namespace qor::spake
