// Standard base64 with canonical padding for byte payloads.

#include "ipc/msg_b64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor::msg {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

// Two characters for every 12 bits, so that 3 bytes take two look-ups.
constexpr std::array<uint16_t, 4096> kPairs = [] {
  std::array<uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    auto hi = static_cast<uint8_t>(kAlphabet[i >> 6]);
    auto lo = static_cast<uint8_t>(kAlphabet[i & 63]);
    t[i] = static_cast<uint16_t>(hi | lo << 8);  // memory order: hi then lo
  }
  return t;
}();

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}();

inline void put_pair(char* out, unsigned twelve_bits) {
  uint16_t pair = kPairs[twelve_bits];
  out[0] = static_cast<char>(pair & 0xff);
  out[1] = static_cast<char>(pair >> 8);
}

B64Error symbol_error(B64Error::Kind kind, uint8_t symbol, size_t offset) {
  return B64Error{kind, symbol, offset};
}

}  // namespace

std::string B64Error::display() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " +
             std::to_string(offset) + ".";
  }
  return "Invalid padding";
}

void b64_encode_to(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  const size_t n = b64_encoded_size(bytes.size());
  // Every character of the grown part is written below, so it is not zero-filled first. The
  // size handed to the callback is not used: g++ 12's library passes the grown capacity there.
  out.resize_and_overwrite(start + n, [&](char* text, size_t) {
    b64_encode_into(text + start, bytes);
    return start + n;
  });
}

#if defined(__x86_64__)
namespace {

// 24 bytes into 32 characters per step, with AVX2 (W. Mula's method): each 128-bit lane takes
// 12 bytes, spreads every 3 of them over 4 bytes, moves each 6-bit group into a byte of its own
// with two masked multiplies, and turns the groups into characters with one table look-up of
// the offset of each group's range. Returns the number of bytes encoded, a multiple of 24; a
// step reads 4 bytes past its 24, so the last ones are left to the caller.
__attribute__((target("avx2"))) size_t encode_avx2(char* out, const uint8_t* in, size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; done + 28 <= n; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // Per 32 bits, b0 b1 | b1 b2 as two big-endian halves: the groups are bits 15-10 and 9-4
    // of the first, 11-6 and 5-0 of the second.
    const __m256i first_third = _mm256_mulhi_epu16(
        _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth = _mm256_mullo_epi16(
        _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i groups = _mm256_or_si256(first_third, second_fourth);
    // The range of each group as a table index: 13 for A-Z, 0 for a-z, 1-10 for the digits,
    // 11 for '+', 12 for '/'.
    __m256i range = _mm256_subs_epu8(groups, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), groups);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(groups, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return done;
}

// Asked once, on first use; the detection is run explicitly, since a static initializer may run
// before the compiler's own.
bool have_avx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

}  // namespace
#endif

void b64_encode_into(char* o, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (have_avx2()) {
    const size_t done = encode_avx2(o, bytes.data(), bytes.size());
    o += done / 3 * 4;
    bytes = bytes.subspan(done);
  }
#endif
  size_t full = bytes.size() / 3;
  const uint8_t* p = bytes.data();
  size_t i = 0;
  // 6 bytes at a time, written as one 8-character store (the pairs are laid out for it).
  for (; std::endian::native == std::endian::little && i + 2 <= full; i += 2, p += 6, o += 8) {
    uint64_t v = uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 |
                 uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16;
    uint64_t chars = uint64_t{kPairs[v >> 52]} | uint64_t{kPairs[v >> 40 & 0xfff]} << 16 |
                     uint64_t{kPairs[v >> 28 & 0xfff]} << 32 |
                     uint64_t{kPairs[v >> 16 & 0xfff]} << 48;
    std::memcpy(o, &chars, sizeof chars);
  }
  for (; i < full; ++i, p += 3, o += 4) {
    unsigned v = unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xfff);
  }
  switch (bytes.size() - full * 3) {
    case 1: {
      unsigned v = unsigned{p[0]} << 16;
      put_pair(o, v >> 12);
      o[2] = '=';
      o[3] = '=';
      break;
    }
    case 2: {
      unsigned v = unsigned{p[0]} << 16 | unsigned{p[1]} << 8;
      put_pair(o, v >> 12);
      o[2] = kAlphabet[v >> 6 & 63];
      o[3] = '=';
      break;
    }
    default:
      break;
  }
}

std::string b64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  b64_encode_to(out, bytes);
  return out;
}

std::expected<Bytes, B64Error> b64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;

  // A stray last character (a trailing line break, say) is named before anything else.
  if (rem == 1 && in[n - 1] != '=' && kValues[in[n - 1]] == kInvalid) {
    return std::unexpected(symbol_error(B64Error::Kind::InvalidSymbol, in[n - 1], n - 1));
  }
  // Every group but the last, which may hold padding.
  size_t body = n - rem;
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

  Bytes out((n + 3) / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < body; i += 4, o += 3) {
    uint8_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
            d = kValues[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) {
      for (size_t k = i; k < i + 4; ++k) {
        if (kValues[in[k]] == kInvalid) {
          return std::unexpected(symbol_error(B64Error::Kind::InvalidSymbol, in[k], k));
        }
      }
    }
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }

  // The last group: 2 to 4 characters of the alphabet completed to 4 by "=".
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < n; ++k) {
    uint8_t ch = in[k];
    if (ch == '=') {
      if (k - body < 2) return std::unexpected(symbol_error(B64Error::Kind::InvalidSymbol, ch, k));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) {
      return std::unexpected(symbol_error(B64Error::Kind::InvalidSymbol, '=', first_pad));
    }
    uint8_t v = kValues[ch];
    if (v == kInvalid) return std::unexpected(symbol_error(B64Error::Kind::InvalidSymbol, ch, k));
    morsels[count++] = v;
    last_symbol = ch;
  }
  if (n != 0 && count < 2) {
    return std::unexpected(B64Error{B64Error::Kind::InvalidLength, 0, body + count});
  }
  if ((pads + count) % 4 != 0) return std::unexpected(B64Error{B64Error::Kind::InvalidPadding});

  size_t tail = count * 6 / 8;
  uint32_t bits = uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 |
                  uint32_t{morsels[2]} << 14 | uint32_t{morsels[3]} << 8;
  uint32_t unused = tail == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail * 8);
  if ((bits & unused) != 0) {
    return std::unexpected(
        symbol_error(B64Error::Kind::InvalidLastSymbol, last_symbol, body + count - 1));
  }
  for (size_t i = 0; i < tail; ++i) o[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
  out.resize(static_cast<size_t>(o - out.data()) + tail);
  return out;
}

}  // namespace qor::msg
