// SPAKE2 on libsodium's Ed25519 group operations.
#include "net/pairing/spake2.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "base/fatal.h"

namespace qor::spake2 {
namespace {

using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// A point of the prime-order group with unknown discrete logarithm: the label's digest mapped
// onto the curve (Elligator 2, cofactor cleared).
Point hash_to_group(std::string_view label) {
  const auto digest =
      sha256({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  Point p{};
  crypto_core_ed25519_from_uniform(p.data(), digest.data());
  fatal_unless(crypto_core_ed25519_is_valid_point(p.data()) == 1,
               "SPAKE2 blinding point outside the prime-order group");
  return p;
}

struct Constants {
  Point m;
  Point n;
};

const Constants& constants() {
  static const Constants c = [] {
    fatal_unless(sodium_init() >= 0, "libsodium failed to initialise");
    return Constants{hash_to_group("qor-core/spake2/ed25519/M"),
                     hash_to_group("qor-core/spake2/ed25519/N")};
  }();
  return c;
}

const Point& blinding_of(Side side) {
  return side == Side::A ? constants().m : constants().n;
}

// The password scalar: a wide hash reduced modulo the group order.
Scalar password_scalar(std::span<const uint8_t> password) {
  static constexpr std::string_view kLabel = "qor-core/spake2/password";
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size());
  crypto_hash_sha512_update(&st, password.data(), password.size());
  uint8_t wide[64];
  crypto_hash_sha512_final(&st, wide);
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(&st, sizeof st);
  return w;
}

// `scalar`·`point` for points known to be in the prime-order group; anything else is a bug.
Point mul_known(const Scalar& scalar, const Point& point) {
  Point out{};
  fatal_unless(crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) == 0,
               "SPAKE2 multiplication of a group element failed");
  return out;
}

// Encodings whose y is not reduced below 2^255 - 19.
bool is_canonical(const Point& p) {
  if ((p[31] & 0x7f) != 0x7f) return true;
  for (size_t i = 1; i < 31; ++i) {
    if (p[i] != 0xff) return true;
  }
  return p[0] < 0xed;
}

// The neutral element (y = 1, x = 0), with either sign bit.
bool is_identity(const Point& p) {
  if (p[0] != 1 || (p[31] & 0x7f) != 0) return false;
  for (size_t i = 1; i < 31; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

SharedKey::~SharedKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::pair<State, Bytes> State::start(Side side, std::span<const uint8_t> password,
                                     std::span<const uint8_t> identity_a,
                                     std::span<const uint8_t> identity_b) {
  const Constants& c = constants();
  State s;
  s.side_ = side;
  s.live_ = true;
  s.w_ = password_scalar(password);
  crypto_core_ed25519_scalar_random(s.x_.data());
  Point x_pub{};
  fatal_unless(crypto_scalarmult_ed25519_base_noclamp(x_pub.data(), s.x_.data()) == 0,
               "SPAKE2 base multiplication failed");
  const Point blind = mul_known(s.w_, side == Side::A ? c.m : c.n);
  fatal_unless(crypto_core_ed25519_add(s.own_elem_.data(), x_pub.data(), blind.data()) == 0,
               "SPAKE2 point addition failed");
  s.pw_hash_ = sha256(password);
  s.id_a_hash_ = sha256(identity_a);
  s.id_b_hash_ = sha256(identity_b);

  Bytes message;
  message.reserve(MSG_LEN);
  message.push_back(static_cast<uint8_t>(side));
  message.insert(message.end(), s.own_elem_.begin(), s.own_elem_.end());
  return {std::move(s), std::move(message)};
}

State::State(State&& o) noexcept { *this = std::move(o); }

State& State::operator=(State&& o) noexcept {
  if (this != &o) {
    side_ = o.side_;
    live_ = o.live_;
    x_ = o.x_;
    w_ = o.w_;
    own_elem_ = o.own_elem_;
    pw_hash_ = o.pw_hash_;
    id_a_hash_ = o.id_a_hash_;
    id_b_hash_ = o.id_b_hash_;
    o.wipe();
  }
  return *this;
}

State::~State() { wipe(); }

void State::wipe() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
  live_ = false;
}

std::expected<SharedKey, std::string> State::finish(std::span<const uint8_t> peer_message) && {
  // Spent however this ends.
  struct Spend {
    State& s;
    ~Spend() { s.wipe(); }
  } spend{*this};
  fatal_unless(live_, "SPAKE2 state used twice");

  if (peer_message.size() != MSG_LEN) return std::unexpected("invalid length");
  const Side peer_side = side_ == Side::A ? Side::B : Side::A;
  if (peer_message[0] != static_cast<uint8_t>(peer_side)) return std::unexpected("bad side");
  Point peer{};
  std::memcpy(peer.data(), peer_message.data() + 1, peer.size());

  // Remove the peer's blinding: sub fails when the bytes are not a curve point at all.
  const Point unblind = mul_known(w_, blinding_of(peer_side));
  Point peer_x{};
  if (crypto_core_ed25519_sub(peer_x.data(), peer.data(), unblind.data()) != 0) {
    return std::unexpected("corrupt message");
  }
  // The multiplication refuses an input outside the prime-order group or of small order, so
  // it admits exactly the peer elements whose unblinded part is a proper group element. Since
  // the blinding lies in the group, that also puts the peer's own element in it; within the
  // group only the identity is of small order.
  Point k{};
  if (!is_canonical(peer) || is_identity(peer) ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), peer_x.data()) != 0) {
    return std::unexpected("corrupt message");
  }

  const Point& t = side_ == Side::A ? own_elem_ : peer;
  const Point& s = side_ == Side::A ? peer : own_elem_;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, pw_hash_.data(), pw_hash_.size());
  crypto_hash_sha256_update(&st, id_a_hash_.data(), id_a_hash_.size());
  crypto_hash_sha256_update(&st, id_b_hash_.data(), id_b_hash_.size());
  crypto_hash_sha256_update(&st, t.data(), t.size());
  crypto_hash_sha256_update(&st, s.data(), s.size());
  crypto_hash_sha256_update(&st, k.data(), k.size());
  std::array<uint8_t, KEY_LEN> key{};
  crypto_hash_sha256_final(&st, key.data());
  SharedKey out(key);
  sodium_memzero(key.data(), key.size());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace qor::spake2
