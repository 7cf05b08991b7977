/*
 * Checks the mesh key derivation, the proof tags and the message codec. Derived keys are compared
 * with a known answer and with one another; a proof is rebuilt from its byte layout and then tried
 * against contexts changed in one respect each. The codec tests first send messages through encode
 * and decode, then give decode bodies put together by msg from small part makers, so that a length
 * can be wrong by a single byte.
 */
#include "net/mesh/seedproof.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "base/hex.h"
#include "net/pairing/bin.h"
#include "net/pairing/mac.h"

namespace qor::seedproof {
namespace {

// Dereferenced unchecked, so the text must be valid hex.
Bytes hex(std::string_view text) { return *from_hex(text); }

TEST(SeedProofTest, HkdfMatchesThePublishedVectorWithoutSaltOrInfo) {
  // RFC 5869 test case 3: 22 bytes of 0x0b, no salt, no info.
  const Bytes okm = hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // Pins the HKDF primitive on its own, so a failure here points to it and not to the way the info
  // string is built.
  const auto got = mac::hkdf_sha256(Bytes(22, 0x0b), {});
  EXPECT_EQ(Bytes(got.begin(), got.end()), okm);
}

TEST(SeedProofTest, MeshKeyDependsOnSeedNameAndEpochWithoutCollisions) {
  const Bytes seed(20, 7);
  const MeshKey k = derive_mesh_key(seed, "home", 1);
  EXPECT_EQ(derive_mesh_key(seed, "home", 1), k);
  EXPECT_NE(derive_mesh_key(seed, "home", 2), k);
  EXPECT_NE(derive_mesh_key(seed, "homf", 1), k);
  EXPECT_NE(derive_mesh_key(Bytes(20, 8), "home", 1), k);
  // Names that are prefixes of one another, and the empty seed and name, all give their own key.
  std::set<MeshKey> keys;
  // 0x63 is the letter c, so "ab" with this epoch would read as "abc" and seven zero bytes if the
  // name had no length prefix, a mere prefix of "abc" with epoch 0. The length written first sets
  // the two apart from the start.
  keys.insert(derive_mesh_key(seed, "ab", 0x6300000000000000));
  keys.insert(derive_mesh_key(seed, "abc", 0));
  keys.insert(derive_mesh_key(seed, "", 0));
  keys.insert(derive_mesh_key(Bytes{}, "", 0));
  EXPECT_EQ(keys.size(), 4u);
}

// Each call makes new identities, so a test must keep one context and copy it rather than call
// this twice. The nonces get different fill values so that exchanging them is a real change.
ProofContext context() {
  ProofContext c{"home", 3, identity::generate_identity().public_key(),
                 identity::generate_identity().public_key(), {}, {}};
  c.dialer_nonce.fill(1);
  c.acceptor_nonce.fill(2);
  return c;
}

TEST(SeedProofTest, ProofFollowsItsLayout) {
  const ProofContext c = context();
  const MeshKey key = derive_mesh_key(Bytes(20, 1), c.subnet, c.epoch);
  // The input is built by hand, with the label spelled out, so a changed label, field order or
  // length prefix in proof_tag shows up here. It also shows that feeding the HMAC in pieces or in
  // one go gives the same tag.
  Bytes input;
  bin::Writer w(input);
  w.raw("qor-core/mesh/seed-proof/1");
  w.raw(role_name(SeedRole::Acceptor));
  w.lp(c.subnet);
  w.u64(c.epoch);
  w.raw(c.dialer_key.bytes());
  w.raw(c.acceptor_key.bytes());
  w.raw(c.dialer_nonce);
  w.raw(c.acceptor_nonce);
  EXPECT_EQ(proof_tag(c, key, SeedRole::Acceptor), mac::Hmac256(key).update(input).finish());
  EXPECT_EQ(role_name(SeedRole::Dialer).size(), 6u);
  EXPECT_EQ(role_name(SeedRole::Acceptor).size(), 8u);
}

TEST(SeedProofTest, VerifyAcceptsOnlyTheSameContextKeyAndRole) {
  const ProofContext c = context();
  const MeshKey key = derive_mesh_key(Bytes(20, 1), c.subnet, c.epoch);
  const ProofTag tag = proof_tag(c, key, SeedRole::Dialer);
  EXPECT_TRUE(verify_proof(c, key, SeedRole::Dialer, tag));
  EXPECT_FALSE(verify_proof(c, key, SeedRole::Acceptor, tag));
  EXPECT_NE(proof_tag(c, key, SeedRole::Acceptor), tag);
  EXPECT_FALSE(verify_proof(c, derive_mesh_key(Bytes(20, 2), c.subnet, c.epoch),
                            SeedRole::Dialer, tag));
  // The first 32 bytes are the right tag, so only the length can make this fail; the 31-byte
  // prefix below tests the other side.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_proof(c, key, SeedRole::Dialer, longer));
  EXPECT_FALSE(verify_proof(c, key, SeedRole::Dialer, std::span(tag).first(31)));

  const auto other = identity::generate_identity().public_key();
  // The key stays the one derived for the original name and epoch. A changed subnet or epoch must
  // therefore be caught by the HMAC input itself, not by a different key.
  const std::function<void(ProofContext&)> changes[] = {
      [](ProofContext& x) { x.subnet = "homf"; },
      [](ProofContext& x) { x.epoch += 1; },
      [&](ProofContext& x) { x.dialer_key = other; },
      [&](ProofContext& x) { x.acceptor_key = other; },
      [](ProofContext& x) { x.dialer_nonce[31] ^= 1; },
      [](ProofContext& x) { x.acceptor_nonce[0] ^= 1; },
      // The two keys or the two nonces exchanged: a proof is bound to its direction.
      [](ProofContext& x) { std::swap(x.dialer_key, x.acceptor_key); },
      [](ProofContext& x) { std::swap(x.dialer_nonce, x.acceptor_nonce); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy each round keeps the changes from adding up, so every one of them is shown to
    // matter alone.
    ProofContext changed = c;
    changes[i](changed);
    EXPECT_FALSE(verify_proof(changed, key, SeedRole::Dialer, tag)) << i;
  }
}

TEST(SeedProofMsgTest, EveryMessageRoundTrips) {
  Nonce n{};
  n.fill(0x5a);
  ProofTag t{};
  t.fill(0xa5);
  // The offers include an empty name and one whose four letters take five UTF-8 bytes, as lengths
  // count bytes. The second proof reuses the nonce as its tag, which works because both are
  // 32-byte arrays.
  const SeedProofMsg msgs[] = {
      {SeedProofMsg::Nonce{n}},
      {SeedProofMsg::Proof{t}},
      {SeedProofMsg::Offer{n, {}}},
      {SeedProofMsg::Offer{n, {"home", "", "wörk"}}},
      {SeedProofMsg::Proofs{}},
      {SeedProofMsg::Proofs{{{1, t}, {std::numeric_limits<uint64_t>::max(), n}}}},
  };
  for (const auto& m : msgs) {
    const Bytes body = m.encode();
    // The first byte on the wire must equal the variant index, which a round trip alone would not
    // prove.
    EXPECT_EQ(body[0], m.body.index());
    auto back = SeedProofMsg::decode(body);
    ASSERT_TRUE(back) << to_hex(body);
    EXPECT_EQ(*back, m);
  }
  const SeedProofMsg offer{SeedProofMsg::Offer{n, {"ab"}}};
  // Tag byte, nonce, name count, name length and the two letters: 43 bytes.
  EXPECT_EQ(offer.encode().size(), 1u + 32 + 4 + 4 + 2);
  const SeedProofMsg one_proof{SeedProofMsg::Proofs{{{1, t}}}};
  // Each pair is an 8-byte epoch and a 32-byte tag, hence 40.
  EXPECT_EQ(one_proof.encode().size(), 1u + 4 + 40);
}

// The writer appends behind the tag byte already in the list, and the parts follow in the order
// given. Nothing checks that they form a valid message, which is what the table below needs.
Bytes msg(uint8_t tag, std::initializer_list<std::function<void(bin::Writer&)>> parts) {
  Bytes b{tag};
  bin::Writer w(b);
  for (const auto& p : parts) p(w);
  return b;
}

auto zeros(size_t n) {
  return [n](bin::Writer& w) { w.raw(Bytes(n, 0)); };
}
auto u32(uint32_t v) {
  return [v](bin::Writer& w) { w.u32(v); };
}
// The bytes are captured by copy, since the returned writer runs after the argument is gone.
auto raw(Bytes bytes) {
  return [bytes](bin::Writer& w) { w.raw(bytes); };
}

TEST(SeedProofMsgTest, DecodeLengthTables) {
  struct Case {
    const char* what;
    Bytes body;
    bool ok;
  };
  // Most limits are tried just below, at and just above the valid length. The last row is
  // complete, 3 pairs of 40 bytes, so only the limit on the count can refuse it. The row with a
  // count of 2^32-1 must fail on the missing first name, without memory being set aside for the
  // claimed number.
  const Case cases[] = {
      {"empty", {}, false},
      {"tag 4", msg(4, {zeros(32)}), false},
      {"tag 255", msg(255, {zeros(32)}), false},
      {"nonce 31", msg(0, {zeros(31)}), false},
      {"nonce 32", msg(0, {zeros(32)}), true},
      {"nonce 33", msg(0, {zeros(33)}), false},
      {"proof 31", msg(1, {zeros(31)}), false},
      {"proof 32", msg(1, {zeros(32)}), true},
      {"proof 33", msg(1, {zeros(33)}), false},
      {"offer 35", msg(2, {zeros(35)}), false},
      {"offer 36, no names", msg(2, {zeros(32), u32(0)}), true},
      {"offer name cut short", msg(2, {zeros(32), u32(1), u32(4), raw({'h', 'o'})}), false},
      {"offer length missing", msg(2, {zeros(32), u32(1)}), false},
      {"offer length cut", msg(2, {zeros(32), u32(1), raw({0, 0})}), false},
      {"offer name not utf-8", msg(2, {zeros(32), u32(1), u32(1), raw({0xff})}), false},
      {"offer one name", msg(2, {zeros(32), u32(1), u32(1), raw({'h'})}), true},
      {"offer trailing byte", msg(2, {zeros(32), u32(1), u32(1), raw({'h', 0})}), false},
      {"offer count 2^32-1, no names", msg(2, {zeros(32), u32(0xffffffff)}), false},
      {"proofs short count", msg(3, {zeros(3)}), false},
      {"proofs 0", msg(3, {u32(0)}), true},
      {"proofs 0 trailing", msg(3, {u32(0), zeros(1)}), false},
      {"proofs 1", msg(3, {u32(1), zeros(40)}), true},
      {"proofs 1 short", msg(3, {u32(1), zeros(39)}), false},
      {"proofs 2", msg(3, {u32(2), zeros(80)}), true},
      {"proofs 2 trailing", msg(3, {u32(2), zeros(81)}), false},
      {"proofs 3 with all pairs", msg(3, {u32(3), zeros(120)}), false},
  };
  for (const Case& c : cases) {
    auto m = SeedProofMsg::decode(c.body);
    // The row's name is printed on failure, as the loop carries on past a bad row.
    EXPECT_EQ(m.has_value(), c.ok) << c.what;
    if (!m) {
      EXPECT_EQ(m.error(), SeedProofMsg::DecodeError::Malformed) << c.what;
    }
  }
}

}  // namespace
}  // namespace qor::seedproof
