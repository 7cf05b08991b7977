// The fixed byte strings mixed into the pairing and mesh proofs: domain-separation labels and
// role names. Every node must use exactly these bytes, so they live in one place, and each
// length is part of the wire contract and checked when this header is compiled.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::labels {

// Head of every SPAKE2 identity of the pairing transcript.
inline constexpr std::string_view kSpakeIdentity = "qor-core/pair/spake-id";
// Head of every key-confirmation tag's MAC input.
inline constexpr std::string_view kConfirmTag = "qor-core/pair/confirm-tag/1";
// The two pairing roles, mixed into the identities and the confirmation tags.
inline constexpr std::string_view kRoleJoiner = "joiner-v1";
inline constexpr std::string_view kRoleResponder = "responder";

// Head of the mesh-key derivation's info string.
inline constexpr std::string_view kMeshKey = "qor-core/mesh-key/1";
// Head of every seed proof's MAC input.
inline constexpr std::string_view kSeedProof = "qor-core/mesh/seed-proof/1";
// The two sides of a node-to-node connection, mixed into the seed proofs.
inline constexpr std::string_view kRoleDialer = "dialer";
inline constexpr std::string_view kRoleAcceptor = "acceptor";

// Heads of the two rendezvous hashes: the secret of a (name, window) and, from it, the key of
// the rendezvous endpoint.
inline constexpr std::string_view kRendezvousSecret = "qor-core/pair-meet/secret/v1.0";
inline constexpr std::string_view kRendezvousId = "qor-core/pair-meet/endpoint-id/v1";

static_assert(kSpakeIdentity.size() == 22);
static_assert(kConfirmTag.size() == 27);
static_assert(kRoleJoiner.size() == 9 && kRoleResponder.size() == 9);
static_assert(kRoleJoiner != kRoleResponder);
static_assert(kMeshKey.size() == 19);
static_assert(kSeedProof.size() == 26);
static_assert(kRendezvousSecret.size() == 30);
static_assert(kRendezvousId.size() == 33);
static_assert(kRoleDialer.size() == 6 && kRoleAcceptor.size() == 8);

}  // namespace qor::labels
