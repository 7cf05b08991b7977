// The wide scanning kernels of the JSON text modules, and the processor's features that choose
// between them.

#include "base/json_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor::json_scan {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x20);
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Signed: bytes from 0x80 up are negative, so "below space" also catches them.
    const __m256i hits =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote),
                                                        _mm256_cmpeq_epi8(a, backslash)),
                                        _mm256_cmpgt_epi8(below_space, a)),
                        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote),
                                                        _mm256_cmpeq_epi8(b, backslash)),
                                        _mm256_cmpgt_epi8(below_space, b)));
    if (!_mm256_testz_si256(hits, hits)) break;
    p += 64;
  }
  return p;
}

namespace {

// The bytes of the 64 at `p` that need attention inside a string literal, one bit each.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t special64_avx512(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  // Signed: bytes from 0x80 up are negative, so "below space" also catches them.
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
         _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x20));
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) const char* skip_plain_avx512(const char* p,
                                                                         const char* end) {
  while (end - p >= 128) {
    const uint64_t a = special64_avx512(p);
    const uint64_t b = special64_avx512(p + 64);
    if ((a | b) != 0) return a != 0 ? p + __builtin_ctzll(a) : p + 64 + __builtin_ctzll(b);
    p += 128;
  }
  if (end - p >= 64) {
    if (const uint64_t a = special64_avx512(p); a != 0) return p + __builtin_ctzll(a);
    p += 64;
  }
  return p;
}

// The processor's features are read first, as this runs among the static constructors.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool kHaveAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512f") != 0;
}();
#endif

}  // namespace qor::json_scan
