// Seed proofs: how a node shows, on one node-to-node connection, that it holds a subnet's seed
// without sending it. From the seed, the subnet name and the epoch comes the mesh key; a proof
// is an HMAC under the mesh key over a context that names the subnet, the epoch, both nodes'
// keys and the two nonces of this connection, and the prover's role, so a proof is good for one
// connection and one direction only.
//
//   MeshKey k = seedproof::derive_mesh_key(seed, "home", epoch);
//   ProofTag t = seedproof::proof_tag(ctx, k, SeedRole::Dialer);
//   bool ok = seedproof::verify_proof(ctx, k, SeedRole::Dialer, received);   // constant time
//
// Mesh key: HKDF-SHA256, no salt, the seed as input keying material, info = the mesh-key label,
// the name's length (u32 big-endian) and bytes, the epoch (u64 big-endian). Proof: HMAC-SHA256
// over the seed-proof label, the role name, the name length-prefixed, the epoch, the dialer's
// and the acceptor's keys, the dialer's and the acceptor's nonces.
//
// Messages (`SeedProofMsg`), one tag byte then the fields, integers big-endian:
//   0 Nonce   [32]
//   1 Proof   [32]
//   2 Offer   nonce [32], count u32, count names (u32 length + UTF-8)
//   3 Proofs  count u32 (at most 2), count pairs of epoch u64 + tag [32]
// Decoding refuses anything else, short or trailing bytes included, with the one error
// `Malformed`, and reserves at most 64 names whatever a count says.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/identity.h"

namespace qor::seedproof {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t MK_LEN = 32;
inline constexpr size_t PROOF_TAG_LEN = 32;
inline constexpr size_t NONCE_LEN = 32;
// The most (epoch, tag) pairs a Proofs message may carry: the current and the previous seed.
inline constexpr uint32_t MAX_PROOFS = 2;

using MeshKey = std::array<uint8_t, MK_LEN>;
using ProofTag = std::array<uint8_t, PROOF_TAG_LEN>;
using Nonce = std::array<uint8_t, NONCE_LEN>;

enum class SeedRole : uint8_t { Dialer = 0, Acceptor = 1 };

// The role's fixed name: 6 bytes for the dialer, 8 for the acceptor.
std::string_view role_name(SeedRole role);

// What a proof binds; both sides of a connection build the same one.
struct ProofContext {
  std::string subnet;
  uint64_t epoch = 0;
  identity::IdentityPublicKey dialer_key;
  identity::IdentityPublicKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

MeshKey derive_mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);

ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, SeedRole prover);

// True when `received` equals `proof_tag` of the same inputs; constant time, and a tag of any
// length but 32 never matches.
bool verify_proof(const ProofContext& ctx, const MeshKey& key, SeedRole prover,
                  std::span<const uint8_t> received);

// The fields of each seed-proof message (named SeedProofMsg::Nonce, ... below).
struct NonceMsg {
  Nonce nonce{};
  bool operator==(const NonceMsg&) const = default;
};
struct ProofMsg {
  ProofTag tag{};
  bool operator==(const ProofMsg&) const = default;
};
struct OfferMsg {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const OfferMsg&) const = default;
};
struct ProofsMsg {
  std::vector<std::pair<uint64_t, ProofTag>> proofs;  // (epoch, tag)
  bool operator==(const ProofsMsg&) const = default;
};

struct SeedProofMsg {
  using Nonce = NonceMsg;
  using Proof = ProofMsg;
  using Offer = OfferMsg;
  using Proofs = ProofsMsg;

  enum class DecodeError { Malformed };

  // Alternatives in tag order: `body.index()` is the tag.
  std::variant<Nonce, Proof, Offer, Proofs> body;

  Bytes encode() const;
  static std::expected<SeedProofMsg, DecodeError> decode(std::span<const uint8_t> body);

  bool operator==(const SeedProofMsg&) const = default;
};

}  // namespace qor::seedproof
