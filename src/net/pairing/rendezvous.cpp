// Derivation of the rendezvous secrets.
#include "net/pairing/rendezvous.h"

#include <sodium.h>

#include "base/bytes.h"
#include "base/fatal.h"
#include "net/pairing/labels.h"

namespace qor::rendezvous {

Secret secret(std::string_view name, uint64_t window) {
  // The length is hashed as 32 bits, so a longer name would have its length silently cut by the
  // cast below.
  fatal_unless(name.size() <= UINT32_MAX, "rendezvous name longer than 4 GiB");
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(labels::kRendezvousSecret.data()),
                            labels::kRendezvousSecret.size());
  // The length goes in before the name, which fixes where the name ends and the window begins in
  // the hashed bytes.
  std::array<uint8_t, 4> len{};
  put_u32_be(std::span<uint8_t, 4>(len), static_cast<uint32_t>(name.size()));
  crypto_hash_sha256_update(&st, len.data(), len.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  std::array<uint8_t, 8> w{};
  put_u64_be(std::span<uint8_t, 8>(w), window);
  crypto_hash_sha256_update(&st, w.data(), w.size());
  Secret out{};
  crypto_hash_sha256_final(&st, out.data());
  // The hash state is derived from the inputs of a secret, so it is wiped before the stack is
  // reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::array<Secret, 3> window_secrets(std::string_view name, uint64_t window) {
  // At the largest window, window + 1 would wrap to 0 and yield the secret of an unrelated window.
  fatal_unless(window < UINT64_MAX, "rendezvous window at the end of time");
  return {secret(name, window == 0 ? 0 : window - 1), secret(name, window),
          secret(name, window + 1)};
}

}  // namespace qor::rendezvous
