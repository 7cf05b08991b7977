// Byte payloads as text: standard base64 (RFC 4648 alphabet, "=" padding), written padded and
// without line breaks, read back only in that canonical form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace qor::msg {

// Why a text is not canonical base64; the first fault met wins.
struct B64Error {
  enum class Kind : uint8_t {
    InvalidSymbol,      // a byte outside the alphabet, or a misplaced "="
    InvalidLength,      // a last group of one character
    InvalidPadding,     // a last group not completed to 4 by exactly its "="
    InvalidLastSymbol,  // unused low bits of the last character set
  };
  Kind kind = Kind::InvalidSymbol;
  uint8_t symbol = 0;  // the offending byte (symbol kinds)
  size_t offset = 0;   // its position from 0 (symbol kinds), or the text's length (length kind)

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding",
  // "Invalid last symbol {}, offset {}.".
  std::string display() const;
  bool operator==(const B64Error&) const = default;
};

// The padded standard base64 text of `bytes`; 4 characters per started group of 3 bytes.
std::string b64_encode(std::span<const uint8_t> bytes);
// As above, appended to `out`.
void b64_encode_to(std::string& out, std::span<const uint8_t> bytes);
// The length of the text of `n` bytes.
constexpr size_t b64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }
// As above, written to `out`, which has room for `b64_encoded_size(bytes.size())` characters.
void b64_encode_into(char* out, std::span<const uint8_t> bytes);

// The bytes of a canonical base64 text; nothing is decoded in part.
std::expected<Bytes, B64Error> b64_decode(std::string_view text);

}  // namespace qor::msg
