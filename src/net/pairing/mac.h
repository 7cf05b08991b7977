// HMAC-SHA256 with a streaming input, HKDF-SHA256 on top of it, and the constant-time
// comparison of 32-byte tags: the keyed primitives of the pairing transcript and the seed proofs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <sodium.h>

namespace qor::mac {

inline constexpr size_t MAC_LEN = 32;
using Mac = std::array<uint8_t, MAC_LEN>;

// One HMAC-SHA256 computation. The state holds key material and is wiped when it goes.
class Hmac256 {
 public:
  // Any key length is accepted; a refusal by the library is a broken invariant.
  explicit Hmac256(std::span<const uint8_t> key);
  ~Hmac256();
  Hmac256(const Hmac256&) = delete;
  Hmac256& operator=(const Hmac256&) = delete;

  Hmac256& update(std::span<const uint8_t> bytes);
  Hmac256& update(std::string_view text) {
    return update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  Hmac256& update_u32(uint32_t v);
  Hmac256& update_u64(uint64_t v);
  // Length as u32 big-endian, then the bytes.
  Hmac256& update_lp(std::span<const uint8_t> bytes);
  Hmac256& update_lp(std::string_view text) {
    return update_lp({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  Mac finish();

 private:
  crypto_auth_hmacsha256_state state_;
};

// HKDF-SHA256 (RFC 5869) without salt (a salt of 32 zero bytes), output of 32 bytes.
Mac hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> info);

// True when `received` is exactly 32 bytes equal to `expected`; the time taken does not depend
// on where the first difference lies.
bool tags_equal(const Mac& expected, std::span<const uint8_t> received);

}  // namespace qor::mac
