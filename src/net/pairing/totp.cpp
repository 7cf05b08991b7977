// Time-based six-digit pairing codes.

#include "net/pairing/totp.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>

#include "base/bytes.h"
#include "base/fatal.h"

namespace qor::totp {

uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, uint32_t digits) {
  std::array<uint8_t, 8> counter{};
  put_u64_be(counter, step);
  std::array<uint8_t, 20> mac{};
  // HMAC takes a key of any length, so this can only fail if the library itself is broken.
  int rc = gnutls_hmac_fast(GNUTLS_MAC_SHA1, seed.data(), seed.size(), counter.data(),
                            counter.size(), mac.data());
  if (rc < 0) fatal(std::string("HMAC-SHA1 failed: ") + gnutls_strerror(rc));

  const std::size_t offset = mac[19] & 0x0F;
  const uint32_t value =
      get_u32_be(std::span<const uint8_t, 4>(mac.data() + offset, 4)) & 0x7FFFFFFFu;
  if (digits >= 10) return value;
  uint32_t modulus = 1;
  for (uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return value % modulus;
}

std::string code_string(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step) {
  std::string digits = std::to_string(code(seed, step, TOTP_DIGITS));
  if (digits.size() < TOTP_DIGITS) digits.insert(0, TOTP_DIGITS - digits.size(), '0');
  return digits;
}

}  // namespace qor::totp
