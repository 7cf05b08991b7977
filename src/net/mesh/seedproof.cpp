// Mesh keys, seed proofs and the seed-proof message codec.
#include "net/mesh/seedproof.h"

#include <algorithm>

#include "base/utf8.h"
#include "net/pairing/bin.h"
#include "net/pairing/labels.h"
#include "net/pairing/mac.h"

namespace qor::seedproof {
namespace {

// Limits only the memory set aside before any name is read. A longer list still decodes, with the
// vector growing as names arrive; a count of 2^32-1 with no names behind it reserves 64 slots and
// then fails on the first missing length.
constexpr size_t kReserveNamesMax = 64;

// The caller must pass at least N bytes, as copy_n does not check. decode meets this by testing
// the length first or by taking exactly N.
template <size_t N>
std::array<uint8_t, N> array_of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

std::unexpected<SeedProofMsg::DecodeError> malformed() {
  return std::unexpected(SeedProofMsg::DecodeError::Malformed);
}

}  // namespace

// The name goes into the HMAC input, so changing it changes the tags and breaks agreement with
// peers that use the old one.
std::string_view role_name(SeedRole role) {
  return role == SeedRole::Dialer ? labels::kRoleDialer : labels::kRoleAcceptor;
}

MeshKey derive_mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  // The name is length-prefixed, so no two (name, epoch) pairs share an info string.
  bin::Bytes info;
  // The 4 is the length prefix and the 8 the epoch: for "home" the info is the label plus 4 + 4 +
  // 8 = 16 bytes.
  info.reserve(labels::kMeshKey.size() + 4 + subnet.size() + 8);
  bin::Writer w(info);
  w.raw(labels::kMeshKey);
  w.lp(subnet);
  w.u64(epoch);
  return mac::hkdf_sha256(seed, info);
}

// `prover` is the side whose proof this is, not the side doing the computing. Both ends must feed
// the same fields in this same order, or their tags differ.
ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, SeedRole prover) {
  mac::Hmac256 h(key);
  h.update(labels::kSeedProof)
      .update(role_name(prover))
      .update_lp(ctx.subnet)
      .update_u64(ctx.epoch)
      .update(ctx.dialer_key.bytes())
      .update(ctx.acceptor_key.bytes())
      .update(ctx.dialer_nonce)
      .update(ctx.acceptor_nonce);
  return h.finish();
}

// Nothing is read out of the received tag: the expected one is computed afresh, with the sender's
// role as `prover`, and the two are compared.
bool verify_proof(const ProofContext& ctx, const MeshKey& key, SeedRole prover,
                  std::span<const uint8_t> received) {
  return mac::tags_equal(proof_tag(ctx, key, prover), received);
}

Bytes SeedProofMsg::encode() const {
  Bytes out;
  bin::Writer w(out);
  // Reordering the variant's alternatives would change the wire format, and the case numbers in
  // decode would no longer match.
  w.u8(static_cast<uint8_t>(body.index()));
  std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Nonce>) {
          w.raw(m.nonce);
        } else if constexpr (std::is_same_v<M, Proof>) {
          w.raw(m.tag);
        } else if constexpr (std::is_same_v<M, Offer>) {
          w.raw(m.nonce);
          w.u32(static_cast<uint32_t>(m.names.size()));
          for (const auto& name : m.names) w.lp(name);
        } else {
          w.u32(static_cast<uint32_t>(m.proofs.size()));
          for (const auto& [epoch, tag] : m.proofs) {
            w.u64(epoch);
            w.raw(tag);
          }
        }
      },
      body);
  return out;
}

std::expected<SeedProofMsg, SeedProofMsg::DecodeError> SeedProofMsg::decode(
    std::span<const uint8_t> bytes) {
  if (bytes.empty()) return malformed();
  const uint8_t tag = bytes[0];
  bin::Reader r(bytes.subspan(1));
  SeedProofMsg out;
  switch (tag) {
    case 0:
    case 1: {
      // Both bodies are exactly 32 bytes, so one test refuses short and trailing input and also
      // makes the unchecked take below valid.
      if (r.remaining() != 32) return malformed();
      auto raw = *r.take(32);
      if (tag == 0) {
        out.body = Nonce{array_of<NONCE_LEN>(raw)};
      } else {
        out.body = Proof{array_of<PROOF_TAG_LEN>(raw)};
      }
      return out;
    }
    case 2: {
      // 36 is the 32-byte nonce plus the 4-byte count, so neither of the two dereferenced reads
      // below can fail.
      if (r.remaining() < 36) return malformed();
      Offer offer;
      offer.nonce = array_of<NONCE_LEN>(*r.take(NONCE_LEN));
      const uint32_t count = *r.u32();
      offer.names.reserve(std::min<size_t>(count, kReserveNamesMax));
      for (uint32_t i = 0; i < count; ++i) {
        auto len = r.u32();
        if (!len) return malformed();
        // The length comes from the sender and is checked against what is left: a length of 4 with
        // two bytes remaining gives nothing, and the message is refused.
        auto name = r.take(*len);
        if (!name) return malformed();
        std::string text(reinterpret_cast<const char*>(name->data()), name->size());
        if (!is_valid_utf8(text)) return malformed();
        offer.names.push_back(std::move(text));
      }
      if (r.remaining() != 0) return malformed();
      out.body = std::move(offer);
      return out;
    }
    case 3: {
      auto count = r.u32();
      // Checked before the loop, so the count is never trusted to drive more than two rounds.
      if (!count || *count > MAX_PROOFS) return malformed();
      Proofs proofs;
      for (uint32_t i = 0; i < *count; ++i) {
        auto epoch = r.u64();
        auto tag_bytes = r.take(PROOF_TAG_LEN);
        // Both reads are tested together, since either may fail. With 39 bytes for one pair, the
        // epoch takes 8 and the tag finds only 31.
        if (!epoch || !tag_bytes) return malformed();
        proofs.proofs.emplace_back(*epoch, array_of<PROOF_TAG_LEN>(*tag_bytes));
      }
      if (r.remaining() != 0) return malformed();
      out.body = std::move(proofs);
      return out;
    }
    default:
      return malformed();
  }
}

}  // namespace qor::seedproof
