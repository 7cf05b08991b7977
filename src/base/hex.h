// Lower-case hexadecimal text of bytes, and its strict inverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

using Bytes = std::vector<uint8_t>;

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

// The bytes of an even-length text of hexadecimal digits (either case); nothing for any other
// text.
std::optional<Bytes> from_hex(std::string_view text);

// As `from_hex`, into a buffer of exactly `out.size()` bytes; false when the text is not exactly
// twice that many hexadecimal digits.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);

}  // namespace qor
