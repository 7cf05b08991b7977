// The pairing transcript: everything the joiner and the responder agreed on in the clear (the
// subnet name, its epoch, the code's TOTP step and both node keys), bound into the two SPAKE2
// identities and into each key-confirmation tag, so that any disagreement ends the ceremony.
//
//   Transcript t{"home", epoch, step, joiner_key, responder_key};
//   Bytes id_a = transcript::spake_identity(t, TranscriptRole::Joiner);
//   Tag tag = transcript::confirm_tag(t, key, TranscriptRole::Responder, msg_a, msg_b);
//   bool ok = transcript::verify_confirm_tag(t, key, TranscriptRole::Responder, msg_a, msg_b,
//                                            received);      // constant time
//
// Identity bytes: the identity label (bare), then length-prefixed (u32 big-endian) the role
// name, the subnet, the epoch and the step (8 bytes big-endian each), the joiner key and the
// responder key: 135 bytes plus the subnet's length. Tag: HMAC-SHA256 keyed with the shared key
// over the confirmation label and the role name (bare), message A, message B and the subnet
// (length-prefixed), the epoch, the step and both keys (bare).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/identity.h"

namespace qor::transcript {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t TAG_LEN = 32;
using Tag = std::array<uint8_t, TAG_LEN>;

enum class TranscriptRole { Joiner, Responder };

// The role's fixed 9-byte name.
std::string_view role_name(TranscriptRole role);

struct Transcript {
  std::string subnet;
  uint64_t epoch = 0;
  uint64_t step = 0;
  identity::IdentityPublicKey joiner_key;
  identity::IdentityPublicKey responder_key;
};

Bytes spake_identity(const Transcript& t, TranscriptRole role);

Tag confirm_tag(const Transcript& t, std::span<const uint8_t> shared_key, TranscriptRole role,
                std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b);

// True when `received` equals `confirm_tag` of the same inputs; all 32 bytes are compared in
// constant time, and a tag of any other length never matches.
bool verify_confirm_tag(const Transcript& t, std::span<const uint8_t> shared_key,
                        TranscriptRole role, std::span<const uint8_t> msg_a,
                        std::span<const uint8_t> msg_b, std::span<const uint8_t> received);

}  // namespace qor::transcript
