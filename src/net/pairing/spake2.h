// SPAKE2 over the prime-order subgroup of the Ed25519 curve, with asymmetric sides A and B.
//
// Each side draws a fresh secret scalar x, sends x·G blinded by the password scalar w times its
// own blinding point (M for side A, N for side B), and computes the shared element by removing
// the peer's blinding and multiplying by x. M and N are fixed points whose discrete logarithms
// nobody knows (hashed onto the curve from fixed labels). The 32-byte key is
//   SHA-256(SHA-256(password) || SHA-256(identity A) || SHA-256(identity B) || T || S || K)
// with T and S the two blinded elements and K the shared element.
//
// A message is 33 bytes: the side byte (0x41 for A, 0x42 for B) and a compressed point. A peer
// message is refused with "invalid length", "bad side" (a message of our own side, a reflection
// included) or "corrupt message": a point that does not decode, whose encoding is not canonical,
// that lies outside the prime-order group, is of small order, or equals the peer's own blinding
// (which would make the shared element the identity). Only elements of the prime-order group
// take part in the key, so an attacker on the wire gains one password guess per exchange.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qor::spake2 {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t MSG_LEN = 33;
inline constexpr size_t KEY_LEN = 32;

enum class Side : uint8_t { A = 0x41, B = 0x42 };

// The 32-byte key of an exchange, wiped when destroyed.
class SharedKey {
 public:
  SharedKey() = default;
  explicit SharedKey(const std::array<uint8_t, KEY_LEN>& bytes) : bytes_(bytes) {}
  SharedKey(const SharedKey&) = default;
  SharedKey& operator=(const SharedKey&) = default;
  ~SharedKey();

  const std::array<uint8_t, KEY_LEN>& bytes() const { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  bool operator==(const SharedKey& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, KEY_LEN> bytes_{};
};

// One side of one exchange. Move-only and single-use: `finish` consumes it. The secret scalar
// and the password scalar are wiped when the state goes, finished or not.
class State {
 public:
  // Starts `side` with fresh randomness; returns the state and the outbound message.
  static std::pair<State, Bytes> start(Side side, std::span<const uint8_t> password,
                                       std::span<const uint8_t> identity_a,
                                       std::span<const uint8_t> identity_b);

  State(State&& o) noexcept;
  State& operator=(State&& o) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // The shared key, or the refusal's text. The state is spent either way.
  std::expected<SharedKey, std::string> finish(std::span<const uint8_t> peer_message) &&;

 private:
  State() = default;
  void wipe();

  Side side_ = Side::A;
  bool live_ = false;
  std::array<uint8_t, 32> x_{};         // secret scalar
  std::array<uint8_t, 32> w_{};         // password scalar
  std::array<uint8_t, 32> own_elem_{};  // our blinded element
  std::array<uint8_t, 32> pw_hash_{};
  std::array<uint8_t, 32> id_a_hash_{};
  std::array<uint8_t, 32> id_b_hash_{};
};

}  // namespace qor::spake2
