#include "proto/identity.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include "base/hex.h"

namespace qor::identity {
namespace {

SecretBytes secret_of(std::string_view hex) {
  SecretBytes s{};
  EXPECT_TRUE(from_hex_into(hex, s));
  return s;
}

std::array<uint8_t, 32> bytes_of(std::string_view hex) {
  std::array<uint8_t, 32> b{};
  EXPECT_TRUE(from_hex_into(hex, b)) << hex;
  return b;
}

TEST(Identity, Rfc8032KeyGenerationVectors) {
  struct Case {
    const char* secret;
    const char* pub;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
  };
  for (const auto& c : cases) {
    IdentityKey key = identity_from_secret(secret_of(c.secret));
    EXPECT_EQ(public_key_hex(identity_verifying_key(key)), c.pub);
    EXPECT_EQ(to_hex(identity_secret_bytes(key)), c.secret);
    // The derived key parses back to itself.
    auto parsed = parse_public_key(public_key_bytes(identity_verifying_key(key)));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, identity_verifying_key(key));
  }
}

TEST(Identity, SameSecretSameKeyAndGeneratedKeysDiffer) {
  SecretBytes s = secret_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(identity_from_secret(s), identity_from_secret(s));
  IdentityKey a = generate_identity();
  IdentityKey b = generate_identity();
  EXPECT_NE(a.secret(), b.secret());
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(identity_from_secret(identity_secret_bytes(a)), a);
}

TEST(Identity, DebugFormNeverShowsTheSecret) {
  SecretBytes s = secret_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string text = identity_from_secret(s).debug_string();
  EXPECT_EQ(text.find("9d61b19d"), std::string::npos);
  EXPECT_NE(text.find("d75a980182b10ab7"), std::string::npos);
  EXPECT_NE(text.find("redacted"), std::string::npos);
}

TEST(Identity, HexIsLowercaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0fa0ff");
  IdentityKey key = generate_identity();
  std::string hex = public_key_hex(key.public_key());
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Encodings that RFC 8032's strict decoding would refuse but a public key here accepts: points
// of small order, x = 0 with the sign bit set, and y values of p or more.
TEST(Identity, ParseAcceptsSmallOrderAndNonCanonicalPoints) {
  const char* accepted[] = {
      // identity (0, 1)
      "0100000000000000000000000000000000000000000000000000000000000000",
      // identity with the sign bit set: x = 0, sign 1
      "0100000000000000000000000000000000000000000000000000000000000080",
      // (0, -1), order 2
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 0, order 4, both signs
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      // y = p (taken as 0) and y = p + 1 (taken as 1)
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : accepted) {
    auto b = bytes_of(hex);
    auto key = parse_public_key(b);
    ASSERT_TRUE(key.has_value()) << hex;
    EXPECT_EQ(public_key_hex(*key), hex);
  }
}

TEST(Identity, ParseRefusesNonPointsAndWrongLengths) {
  const char* refused[] = {
      // y = 2 has no x on the curve
      "0200000000000000000000000000000000000000000000000000000000000000",
      // y = p + 2, which is 2 again
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 7
      "0700000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* hex : refused) {
    auto key = parse_public_key(bytes_of(hex));
    ASSERT_FALSE(key.has_value()) << hex;
    EXPECT_EQ(to_string(key.error()), "invalid ed25519 public key");
  }
  const uint8_t short_key[31] = {1};
  EXPECT_FALSE(parse_public_key(short_key).has_value());
}

// Differential check against libsodium on random encodings: every canonical point of large
// order that libsodium accepts must parse, and roughly half of all y values give a point.
TEST(Identity, ParseAgreesWithLibsodiumOnRandomEncodings) {
  ASSERT_GE(sodium_init(), 0);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::array<uint8_t, 32> b{};
    randombytes_buf(b.data(), b.size());
    bool ours = parse_public_key(b).has_value();
    if (crypto_core_ed25519_is_valid_point(b.data())) {
      EXPECT_TRUE(ours) << to_hex(b);
    }
    parsed += ours;
  }
  EXPECT_GT(parsed, 1700);
  EXPECT_LT(parsed, 2300);
}

}  // namespace
}  // namespace qor::identity
