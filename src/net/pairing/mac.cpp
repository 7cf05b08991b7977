// HMAC-SHA256, HKDF-SHA256 and tag comparison on libsodium.
#include "net/pairing/mac.h"

#include "base/bytes.h"
#include "base/fatal.h"

namespace qor::mac {

Hmac256::Hmac256(std::span<const uint8_t> key) {
  if (crypto_auth_hmacsha256_init(&state_, key.data(), key.size()) != 0) {
    fatal("HMAC accepts any key length");
  }
}

// The state derives from the key, so it is wiped, also for the temporaries in hkdf_sha256.
Hmac256::~Hmac256() { sodium_memzero(&state_, sizeof state_); }

Hmac256& Hmac256::update(std::span<const uint8_t> bytes) {
  crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Hmac256& Hmac256::update_u32(uint32_t v) {
  uint8_t b[4];
  put_u32_be(b, v);
  return update(b);
}

Hmac256& Hmac256::update_u64(uint64_t v) {
  uint8_t b[8];
  put_u64_be(b, v);
  return update(b);
}

// The length prefix keeps field boundaries distinct: "ab" then "c" would otherwise hash like "a"
// then "bc". Lengths must fit in 32 bits.
Hmac256& Hmac256::update_lp(std::span<const uint8_t> bytes) {
  update_u32(static_cast<uint32_t>(bytes.size()));
  return update(bytes);
}

// Call once, last: finalising consumes the state.
Mac Hmac256::finish() {
  Mac out{};
  crypto_auth_hmacsha256_final(&state_, out.data());
  return out;
}

Mac hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  // Extract: PRK = HMAC(salt, IKM), the absent salt being HashLen zero bytes.
  const std::array<uint8_t, MAC_LEN> zero_salt{};
  Mac prk = Hmac256(zero_salt).update(ikm).finish();
  // Expand: one block suffices for 32 bytes, T(1) = HMAC(PRK, info || 0x01).
  const uint8_t counter = 1;
  Mac okm = Hmac256(prk).update(info).update(std::span<const uint8_t>(&counter, 1)).finish();
  // The intermediate key is wiped here because Mac is plain storage; the result is the caller's to
  // wipe.
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

bool tags_equal(const Mac& expected, std::span<const uint8_t> received) {
  // Checked first because crypto_verify_32 reads 32 bytes whatever the span holds.
  if (received.size() != MAC_LEN) return false;
  // Compares in constant time, so timing does not show where the tags differ.
  return crypto_verify_32(expected.data(), received.data()) == 0;
}

}  // namespace qor::mac
