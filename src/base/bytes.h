// Big-endian integers in byte buffers.
#pragma once

#include <cstdint>
#include <span>

namespace qor {

inline void put_u32_be(std::span<uint8_t, 4> out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_u32_be(std::span<const uint8_t, 4> in) {
  // Each byte is widened to uint32_t before its shift. A bare uint8_t would promote to signed int,
  // where 0x80 << 24 no longer fits.
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

inline void put_u64_be(std::span<uint8_t, 8> out, uint64_t v) {
  // The shift falls from 56 to 0, so out[0] receives the top byte and out[7] the lowest.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

inline uint64_t get_u64_be(std::span<const uint8_t, 8> in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

}  // namespace qor
