// The byte scanning that the JSON reader and writer share: finding the next byte of a string's
// text that needs attention (a quote, a backslash, a control character, anything outside ASCII)
// eight, sixteen, 64 or 128 bytes at a time, and measuring a well-formed UTF-8 sequence. Inside
// the JSON text modules only; the rest of the system reads and writes JSON through
// `json_reader.h` and `json_writer.h`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::json_scan {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t has_zero_byte(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// True when none of the 8 bytes needs attention inside a string literal: no quote, no
// backslash, no control character and nothing outside ASCII.
inline bool plain8(uint64_t v) {
  uint64_t hit = has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) |
                 ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh);
  return hit == 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// 64 bytes per step with AVX2, where the processor has it (checked once); the caller goes on
// from the step that holds the first byte needing attention.
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end);
// The same with AVX-512BW: 128 bytes per step, the comparisons straight into bit masks, so the
// exact position comes back. About twice the AVX2 rate on the payload text that large frames are.
__attribute__((target("avx512f,avx512bw"))) const char* skip_plain_avx512(const char* p,
                                                                         const char* end);
// Whether the processor has them, asked once at start-up. Both read false until then (a JSON text
// read or written by another file's static constructor): the plain path, with the same result.
extern const bool kHaveAvx2;
extern const bool kHaveAvx512;
#endif

// The first byte at or after `p` that may need attention inside a string literal (quote,
// backslash, control character, anything outside ASCII), or a position shortly before it;
// `end` when there is none.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Long plain runs (payload text) are where the time goes; short ones stay on the path below.
  if (end - p >= 64) {
    if (kHaveAvx512) {
      p = skip_plain_avx512(p, end);
      if (end - p >= 64) return p;
    } else if (kHaveAvx2) {
      p = skip_plain_avx2(p, end);
    }
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up are negative, so "below space" also catches them.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8 && plain8(load64(p))) p += 8;
  return p;
}

// Length of the well-formed UTF-8 sequence that starts at `p` (its first byte is >= 0x80), or 0.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace qor::json_scan
