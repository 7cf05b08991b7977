// Node identity: Ed25519 keys, their hex forms and the public-key check.

#include "proto/identity.h"

#include <sodium.h>

#include "base/fatal.h"
#include "base/hex.h"

namespace qor::identity {

namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, just enough to decide whether a
// compressed point decompresses. libsodium's own check also refuses small-order points and
// non-canonical encodings, which a public key here must accept, so it cannot be used.
using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

void carry(Fe& h) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask;
  }
}

Fe fe_from_bytes(const uint8_t* s) {
  auto load = [&](int off) {
    u64 r = 0;
    for (int i = 7; i >= 0; --i) r = r << 8 | s[off + i];
    return r;
  };
  u64 w0 = load(0), w1 = load(8), w2 = load(16), w3 = load(24) & ~(u64{1} << 63);
  Fe h{{w0 & kMask, (w0 >> 51 | w1 << 13) & kMask, (w1 >> 38 | w2 << 26) & kMask,
        (w2 >> 25 | w3 << 39) & kMask, w3 >> 12}};
  return h;
}

// The unique representative in [0, p), as 32 little-endian bytes.
std::array<uint8_t, 32> fe_to_bytes(Fe h) {
  carry(h);
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  u64 w[4] = {h.v[0] | h.v[1] << 51, h.v[1] >> 13 | h.v[2] << 38, h.v[2] >> 26 | h.v[3] << 25,
              h.v[3] >> 39 | h.v[4] << 12};
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  carry(h);
  return h;
}

// a - b computed as a + 4p - b, so that no limb goes negative for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19), k4pi = 4 * ((u64{1} << 51) - 1);
  Fe h;
  h.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + k4pi - b.v[i];
  carry(h);
  return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const u64* x = a.v;
  const u64* y = b.v;
  u128 r[5];
  for (int i = 0; i < 5; ++i) {
    r[i] = 0;
    for (int j = 0; j < 5; ++j) {
      int k = i - j;
      if (k >= 0) {
        r[i] += static_cast<u128>(x[j]) * y[k];
      } else {
        r[i] += static_cast<u128>(x[j]) * (19 * y[k + 5]);
      }
    }
  }
  Fe h;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += c;
    h.v[i] = static_cast<u64>(r[i]) & kMask;
    c = r[i] >> 51;
  }
  h.v[0] += static_cast<u64>(c) * 19;
  carry(h);
  return h;
}

Fe fe_pow(const Fe& base, const std::array<uint8_t, 32>& exp_le) {
  Fe result{{1, 0, 0, 0, 0}};
  for (int bit = 255; bit >= 0; --bit) {
    result = fe_mul(result, result);
    if (exp_le[bit / 8] >> (bit % 8) & 1) result = fe_mul(result, base);
  }
  return result;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

Fe fe_const(const char* hex_le) {
  std::array<uint8_t, 32> b{};
  fatal_unless(from_hex_into(hex_le, b), "field constant is 64 hex digits");
  return fe_from_bytes(b.data());
}

// Whether the low 255 bits of `s`, taken modulo p, are the y of a point of the curve
// -x^2 + y^2 = 1 + d x^2 y^2, i.e. whether (y^2 - 1) / (d y^2 + 1) is a square.
bool decompresses(const uint8_t* s) {
  static const Fe d = fe_const("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  // (p - 5) / 8 = 2^252 - 3.
  static const std::array<uint8_t, 32> exp = [] {
    std::array<uint8_t, 32> e{};
    e.fill(0xff);
    e[0] = 0xfd;
    e[31] = 0x0f;
    return e;
  }();
  const Fe one{{1, 0, 0, 0, 0}};
  Fe y = fe_from_bytes(s);
  Fe y2 = fe_mul(y, y);
  Fe u = fe_sub(y2, one);
  Fe v = fe_add(fe_mul(d, y2), one);
  Fe v3 = fe_mul(fe_mul(v, v), v);
  Fe v7 = fe_mul(fe_mul(v3, v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), exp));
  Fe vx2 = fe_mul(v, fe_mul(x, x));
  if (fe_equal(vx2, u)) return true;
  const Fe zero{{0, 0, 0, 0, 0}};
  // v x^2 = -u: x times sqrt(-1) is the root.
  return fe_equal(vx2, fe_sub(zero, u));
}

PublicKeyBytes derive_public(const SecretBytes& secret) {
  PublicKeyBytes pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  fatal_unless(crypto_sign_seed_keypair(pk.data(), sk, secret.data()) == 0,
               "ed25519 key derivation cannot fail");
  sodium_memzero(sk, sizeof sk);
  return pk;
}

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  fatal_unless(ok, "libsodium failed to initialise");
}

}  // namespace

std::string_view to_string(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  return "invalid ed25519 public key";
}

IdentityKey::IdentityKey(const SecretBytes& secret)
    : secret_(secret), public_(derive_public(secret)) {}

IdentityKey::~IdentityKey() { sodium_memzero(secret_.data(), secret_.size()); }

bool IdentityKey::operator==(const IdentityKey& o) const {
  return sodium_memcmp(secret_.data(), o.secret_.data(), secret_.size()) == 0;
}

std::string IdentityKey::debug_string() const {
  return "IdentityKey(" + public_key_hex(public_) + ", secret: redacted)";
}

IdentityKey generate_identity() {
  ensure_sodium();
  SecretBytes secret{};
  randombytes_buf(secret.data(), secret.size());
  IdentityKey key(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

IdentityKey identity_from_secret(const SecretBytes& secret) { return IdentityKey(secret); }

IdentityPublicKey identity_verifying_key(const IdentityKey& key) { return key.public_key(); }

SecretBytes identity_secret_bytes(const IdentityKey& key) { return key.secret(); }

std::expected<IdentityPublicKey, IdentityError> parse_public_key(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32 || !decompresses(bytes.data())) {
    return std::unexpected(IdentityError::InvalidPublicKey);
  }
  PublicKeyBytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return IdentityPublicKey(b);
}

PublicKeyBytes public_key_bytes(const IdentityPublicKey& key) { return key.bytes(); }

std::string public_key_hex(const IdentityPublicKey& key) { return hex_encode(key.bytes()); }

std::string hex_encode(std::span<const uint8_t> bytes) { return to_hex(bytes); }

}  // namespace qor::identity
