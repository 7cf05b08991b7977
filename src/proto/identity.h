// Node identity: an Ed25519 key pair (RFC 8032). A node or peer is named by its 32-byte public
// key, written as 64 lowercase hexadecimal characters.
//
// The secret bytes are the 32-byte RFC 8032 private key (the seed that is hashed), never an
// expanded scalar. They are handed to the QUIC layer, which derives the same public key from
// them, so the endpoint id equals the node id. They are never printed: `IdentityKey` has no
// stream output and its `debug_string` is redacted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qor::identity {

using PublicKeyBytes = std::array<uint8_t, 32>;
using SecretBytes = std::array<uint8_t, 32>;

enum class IdentityError {
  InvalidPublicKey,
};

// "invalid ed25519 public key"
std::string_view to_string(IdentityError e);

// An Ed25519 public key: the 32-byte encoding exactly as it was given or derived. A value exists
// only by derivation from secret bytes or by a successful `parse_public_key`, so the bytes always
// decode to a curve point.
class IdentityPublicKey {
 public:
  const PublicKeyBytes& bytes() const { return bytes_; }
  bool operator==(const IdentityPublicKey&) const = default;
  auto operator<=>(const IdentityPublicKey&) const = default;

 private:
  friend std::expected<IdentityPublicKey, IdentityError> parse_public_key(
      std::span<const uint8_t> bytes);
  friend class IdentityKey;
  explicit IdentityPublicKey(const PublicKeyBytes& b) : bytes_(b) {}
  PublicKeyBytes bytes_;
};

// The node's Ed25519 signing key: the 32 secret bytes and the public key derived from them.
// A plain value; two keys made from the same bytes are equal. The secret is wiped when a value
// is destroyed.
class IdentityKey {
 public:
  explicit IdentityKey(const SecretBytes& secret);
  IdentityKey(const IdentityKey&) = default;
  IdentityKey& operator=(const IdentityKey&) = default;
  ~IdentityKey();

  const SecretBytes& secret() const { return secret_; }
  const IdentityPublicKey& public_key() const { return public_; }
  bool operator==(const IdentityKey& o) const;

  // "IdentityKey(<public key hex>, secret: redacted)": the only text form of a key.
  std::string debug_string() const;

 private:
  SecretBytes secret_;
  IdentityPublicKey public_;
};

// A new key from 32 bytes of the operating system's random source.
IdentityKey generate_identity();
IdentityKey identity_from_secret(const SecretBytes& secret);
IdentityPublicKey identity_verifying_key(const IdentityKey& key);
SecretBytes identity_secret_bytes(const IdentityKey& key);

// Decodes a compressed Edwards point (RFC 8032 section 5.1.3) without the three strict checks:
// a y of p or more is taken modulo p, x = 0 with the sign bit set is accepted, and points of
// small order are accepted. Anything but exactly 32 bytes, or a y with no x on the curve, is
// `IdentityError::InvalidPublicKey`. The input bytes are kept unchanged.
std::expected<IdentityPublicKey, IdentityError> parse_public_key(std::span<const uint8_t> bytes);

PublicKeyBytes public_key_bytes(const IdentityPublicKey& key);
std::string public_key_hex(const IdentityPublicKey& key);

// Lowercase hexadecimal text, two characters per byte, high four bits first.
std::string hex_encode(std::span<const uint8_t> bytes);

}  // namespace qor::identity
