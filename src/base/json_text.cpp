// The strict JSON text reader (UTF-8, depth cap, number classes, duplicate keys) and the compact
// writer.

#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor {

namespace {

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

// The bytes of the 64 at `p` that need attention inside a string literal, one bit each.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t special64_avx512(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  // Signed: bytes from 0x80 up are negative, so "below space" also catches them.
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
         _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x20));
}

// The same with AVX-512BW: 128 bytes per step, the comparisons straight into bit masks, so the
// exact position comes back. About twice the AVX2 rate on the payload text that large frames are.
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

// Asked once, at start-up; the processor's features are read first, as this runs among the
// static constructors.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool kHaveAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512f") != 0;
}();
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
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects with more keys than this get a hash index while they are parsed, so that a huge
// object does not cost a quadratic number of key comparisons.
constexpr size_t kLinearKeyLookup = 16;

// What the tree costs, value by value, as a parse charges it against its `JsonLimits`: upper
// bounds of what the library and the C allocator take (a heap block carries a header and is
// rounded up to 16 bytes). A slot is counted three times over: a vector that grows keeps up to
// as much room again, and while it grows the old block and the new one (twice as large) are
// both held.
constexpr size_t kArraySlotCost = 3 * sizeof(Json);
constexpr size_t kMemberSlotCost = 3 * sizeof(Json::object_t::value_type);
// The block of an array's or object's vector, and of a string value's text object.
constexpr size_t kContainerCost = 32;
constexpr size_t kStringCost = 48;
// A text longer than the library keeps inline takes a block of its own: its bytes, the final
// zero and the block's header and rounding.
constexpr size_t kInlineText = 15;
constexpr size_t kTextBlockSlack = 24;
// An entry of the key index of a large object (node, copied key object, hash, bucket).
constexpr size_t kIndexEntryCost = 96;

constexpr std::string_view kTooManyValues = "too many values: more than ";

class Parser {
 public:
  Parser(std::string_view text, JsonDuplicates* dups, JsonAdoptedText adopted = {},
         JsonLimits limits = {})
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        dups_(dups),
        adopted_(adopted.text),
        adopted_at_(adopted.text != nullptr ? begin_ + adopted.at : nullptr),
        adopted_size_(adopted.text != nullptr ? adopted.text->size() : 0),
        limit_(limits.max_tree_bytes),
        left_(limits.max_tree_bytes) {}

  // One value at the very start of the text, nested `depth` levels deep in the text around it;
  // `consumed` gets where it ends.
  std::expected<Json, std::string> run_prefix(size_t depth, size_t& consumed) {
    Json value;
    if (!parse_value(value, depth)) return std::unexpected(std::move(error_));
    consumed = static_cast<size_t>(p_ - begin_);
    return value;
  }

  // Whether the adopted text was taken into the value.
  bool adopted() const { return adopted_taken_; }

  std::expected<Json, std::string> run() {
    Json value;
    skip_ws();
    if (!parse_value(value, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail_at("trailing characters", p_);
      return std::unexpected(std::move(error_));
    }
    return value;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail_at(std::string_view what, const char* at) {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    size_t column = static_cast<size_t>(at - line_start) + (at < end_ ? 1 : 0);
    // Past the empty literal that stands for an adopted text on its line: the text was there.
    if (adopted_at_ != nullptr && line_start <= adopted_at_ && at >= adopted_at_ + 2) {
      column += adopted_size_;
    }
    error_.assign(what);
    error_ += " at line ";
    error_ += std::to_string(line);
    error_ += " column ";
    error_ += std::to_string(column);
    return false;
  }
  bool fail_eof(std::string_view what) { return fail_at(what, end_); }

  // Takes `cost` bytes of the tree's budget; past it the parse fails where it stands.
  bool charge(size_t cost) {
    if (cost <= left_) {
      left_ -= cost;
      return true;
    }
    std::string what(kTooManyValues);
    what += std::to_string(limit_);
    what += " bytes of parsed values";
    return fail_at(what, p_);
  }
  bool charge_text(const std::string& text) {
    return text.size() <= kInlineText || charge(text.size() + kTextBlockSlack);
  }

  bool parse_value(Json& out, size_t depth) {
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        if (!charge(kStringCost)) return false;
        out = Json(Json::value_t::string);
        auto& text = *out.get_ptr<std::string*>();
        const bool adopting = p_ == adopted_at_ && !adopted_taken_;
        return parse_string(text) && (adopting || charge_text(text));
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail_at("expected value", p_);
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != c) return fail_at("expected ident", p_);
      ++p_;
    }
    return true;
  }

  bool parse_array(Json& out, size_t depth) {
    if (depth > kJsonMaxDepth) return fail_at("recursion limit exceeded", p_);
    if (!charge(kContainerCost)) return false;
    ++p_;
    out = Json::array();
    auto& arr = *out.get_ptr<Json::array_t*>();
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!charge(kArraySlotCost)) return false;
      Json& slot = arr.emplace_back();
      if (!parse_value(slot, depth)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return fail_at("trailing comma", p_);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail_at("expected `,` or `]`", p_);
    }
  }

  bool parse_object(Json& out, size_t depth) {
    if (depth > kJsonMaxDepth) return fail_at("recursion limit exceeded", p_);
    if (!charge(kContainerCost)) return false;
    ++p_;
    out = Json::object();
    auto& obj = *out.get_ptr<Json::object_t*>();
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::unordered_map<std::string, size_t> index;  // filled once the object grows large
    std::string key;
    for (;;) {
      if (*p_ != '"') return fail_at("key must be a string", p_);
      key.clear();
      if (!parse_string(key)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ != ':') return fail_at("expected `:`", p_);
      ++p_;
      skip_ws();

      Json* slot = nullptr;
      if (obj.size() <= kLinearKeyLookup) {
        for (auto& entry : obj) {
          if (entry.first == key) {
            slot = &entry.second;
            break;
          }
        }
      } else {
        if (index.empty()) {
          if (!charge(obj.size() * kIndexEntryCost)) return false;
          for (size_t i = 0; i < obj.size(); ++i) index.emplace((obj.begin() + i)->first, i);
        }
        if (auto it = index.find(key); it != index.end())
          slot = &(obj.begin() + it->second)->second;
      }
      if (slot != nullptr) {
        if (dups_ != nullptr) {
          dups_->add(&obj, key);
          dups_->forget(*slot);
        }
        *slot = Json();
      } else {
        // The key's text is charged twice when the index holds a copy of it.
        if (!charge(kMemberSlotCost) || !charge_text(key)) return false;
        if (!index.empty() && (!charge(kIndexEntryCost) || !charge_text(key))) return false;
        if (!index.empty()) index.emplace(key, obj.size());
        obj.emplace_back(std::move(key), nullptr);
        slot = &obj.back().second;
        key = std::string();
      }
      if (!parse_value(*slot, depth)) return false;

      skip_ws();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ == '}') return fail_at("trailing comma", p_);
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail_at("expected `,` or `}`", p_);
    }
  }

  // At the opening quote; leaves `p_` after the closing one. A literal without escapes is one
  // append; at the first escape the rest of the literal is measured and reserved, since the
  // text it stands for is never longer than its literal: the value grows once, not append by
  // append.
  bool parse_string(std::string& out) {
    if (p_ == adopted_at_ && !adopted_taken_) {
      out = std::move(*adopted_);
      adopted_taken_ = true;
      p_ += 2;
      return true;
    }
    ++p_;
    const char* run = p_;
    bool reserved = false;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!reserved) {
          reserved = true;
          out.reserve(out.size() + static_cast<size_t>(literal_end(p_) - run));
        }
        out.append(run, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
      }
      if (c >= 0x80) {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return fail_at("invalid unicode code point", p_);
        p_ += n;
        continue;
      }
      ++p_;
    }
  }

  // Where the literal that `p` is inside of ends (its closing quote), or the end of the text.
  const char* literal_end(const char* p) const {
    for (;;) {
      p = skip_plain(p, end_);
      if (p == end_ || *p == '"') return p;
      p += (*p == '\\' && end_ - p >= 2) ? 2 : 1;
    }
  }

  bool parse_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      int v = hex_value(*p_);
      if (v < 0) return fail_at("invalid escape", p_);
      out = out << 4 | static_cast<uint32_t>(v);
      ++p_;
    }
    return true;
  }

  // After the backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    char c = *p_;
    const char* at = p_;
    ++p_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_at("invalid escape", at);
    }
    uint32_t cp;
    if (!parse_hex4(cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail_at("invalid unicode code point", at);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return fail_at("lone leading surrogate in hex escape", at);
      }
      p_ += 2;
      uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail_at("lone leading surrogate in hex escape", at);
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool parse_number(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_at("invalid number", p_);
    uint64_t mantissa = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_at("invalid number", p_);
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        auto d = static_cast<uint64_t>(*p_ - '0');
        if (mantissa > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) mantissa = mantissa * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out = static_cast<Json::number_unsigned_t>(mantissa);
        return true;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (mantissa != 0 && mantissa <= kMinMagnitude) {
        out = mantissa == kMinMagnitude
                  ? std::numeric_limits<int64_t>::min()
                  : -static_cast<Json::number_integer_t>(mantissa);
        return true;
      }
      // "-0" and integers below the signed range are floating point.
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      // Too large is an error; too small rounds to zero as the grammar's value does.
      std::string copy(start, p_);
      value = std::strtod(copy.c_str(), nullptr);
      if (value == HUGE_VAL || value == -HUGE_VAL) return fail_at("number out of range", start);
    } else if (ec != std::errc() || ptr != p_) {
      return fail_at("invalid number", start);
    }
    out = value;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  JsonDuplicates* dups_;
  std::string* adopted_;
  const char* adopted_at_;
  size_t adopted_size_;
  bool adopted_taken_ = false;
  size_t limit_;
  size_t left_;
  std::string error_;
};

// Whether `text` is written between its quotes exactly as it is: valid UTF-8 with nothing to
// escape. 1 when it is, 0 when something needs an escape, -1 for invalid UTF-8.
int verbatim_text(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) return 1;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                               reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return -1;
      p += n;
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20) return 0;
    ++p;
  }
}

// With `refs`, long verbatim strings are referenced rather than copied (the gathered writer).
bool dump_value(std::string& out, const Json& v, std::vector<JsonTextRef>* refs) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += *v.get_ptr<const bool*>() ? "true" : "false";
      return true;
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const Json::number_unsigned_t*>());
      out.append(buf, r.ptr);
      return true;
    }
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const Json::number_integer_t*>());
      out.append(buf, r.ptr);
      return true;
    }
    case Json::value_t::string: {
      const std::string& text = *v.get_ptr<const std::string*>();
      if (refs != nullptr && text.size() >= kJsonReferencedText) {
        const int verbatim = verbatim_text(text);
        if (verbatim < 0) return false;
        if (verbatim > 0) {
          out.push_back('"');
          refs->push_back({out.size(), text});
          out.push_back('"');
          return true;
        }
      }
      return dump_json_string_to(out, text);
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : *v.get_ptr<const Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!dump_value(out, element, refs)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : *v.get_ptr<const Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!dump_json_string_to(out, key)) return false;
        out.push_back(':');
        if (!dump_value(out, value, refs)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Rare here; the library's own rendering is the reference for these.
      out += v.dump();
      return true;
  }
  return true;
}

// The size of [`p`, `end`) written inside a JSON string literal: each byte as it is, except the
// ones written as an escape (two bytes, or six for \u00XX).
size_t escaped_size(const char* p, const char* end) {
  size_t n = static_cast<size_t>(end - p);
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) return n;
    auto c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
}

// A close upper estimate of the compact size when nothing needs escaping, so that the output
// grows once: a buffer that doubles past the allocator's large-block threshold costs a fresh
// mapping (and its page faults) on every frame.
// With `gathered`, the texts the gathered writer references count their quotes only.
size_t decimal_digits(uint64_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

size_t size_estimate(const Json& v, bool gathered) {
  switch (v.type()) {
    case Json::value_t::string: {
      const size_t n = v.get_ptr<const std::string*>()->size();
      return (gathered && n >= kJsonReferencedText ? 0 : n) + 2;
    }
    case Json::value_t::array: {
      size_t n = 2;
      for (const auto& element : *v.get_ptr<const Json::array_t*>()) {
        n += size_estimate(element, gathered) + 1;
      }
      return n;
    }
    case Json::value_t::object: {
      size_t n = 2;
      for (const auto& [key, value] : *v.get_ptr<const Json::object_t*>()) {
        n += key.size() + 4 + size_estimate(value, gathered);
      }
      return n;
    }
    case Json::value_t::number_unsigned:
      return decimal_digits(*v.get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_integer: {
      const int64_t n = *v.get_ptr<const Json::number_integer_t*>();
      return n < 0 ? 1 + decimal_digits(0 - static_cast<uint64_t>(n))
                   : decimal_digits(static_cast<uint64_t>(n));
    }
    case Json::value_t::boolean:
      return 5;
    case Json::value_t::null:
      return 4;
    default:
      return 24;
  }
}

}  // namespace

void JsonDuplicates::add(const Json::object_t* object, std::string key) {
  // A set beside the list keeps this linear when an object repeats very many keys.
  auto& entry = by_object_[object];
  if (entry.seen.insert(key).second) entry.keys.push_back(std::move(key));
}

void JsonDuplicates::forget(const Json& value) {
  if (by_object_.empty() || !value.is_structured()) return;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      const auto* object = v->get_ptr<const Json::object_t*>();
      by_object_.erase(object);
      for (const auto& entry : *object) {
        if (entry.second.is_structured()) pending.push_back(&entry.second);
      }
    } else if (v->is_array()) {
      for (const Json& element : *v->get_ptr<const Json::array_t*>()) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
}

size_t json_depth(const Json& value, size_t limit) {
  if (!value.is_structured()) return 0;
  // Each entry: a container and the depth at which it stands.
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  size_t deepest = 0;
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return limit + 1;
    deepest = std::max(deepest, depth);
    if (v->is_object()) {
      for (const auto& entry : *v->get_ptr<const Json::object_t*>()) {
        if (entry.second.is_structured()) pending.emplace_back(&entry.second, depth + 1);
      }
    } else {
      for (const Json& element : *v->get_ptr<const Json::array_t*>()) {
        if (element.is_structured()) pending.emplace_back(&element, depth + 1);
      }
    }
  }
  return deepest;
}

std::span<const std::string> JsonDuplicates::keys_of(const Json& object) const {
  if (by_object_.empty() || !object.is_object()) return {};
  auto it = by_object_.find(object.get_ptr<const Json::object_t*>());
  if (it == by_object_.end()) return {};
  return it->second.keys;
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  return Parser(text, nullptr).run();
}

std::expected<Json, std::string> parse_json(std::string_view text, JsonDuplicates& duplicates,
                                            JsonLimits limits) {
  return Parser(text, &duplicates, {}, limits).run();
}

std::expected<Json, std::string> parse_json(std::string_view text, JsonDuplicates& duplicates,
                                            JsonAdoptedText adopted, JsonLimits limits) {
  Parser parser(text, &duplicates, adopted, limits);
  auto value = parser.run();
  if (value && !parser.adopted()) {
    return std::unexpected("the adopted text's place holds no string literal");
  }
  return value;
}

std::expected<Json, std::string> parse_json_prefix(std::string_view text, size_t depth,
                                                   size_t& consumed, JsonLimits limits) {
  return Parser(text, nullptr, {}, limits).run_prefix(depth, consumed);
}

bool json_too_many_values(std::string_view error) { return error.starts_with(kTooManyValues); }

size_t json_open_literal(std::string_view head) {
  const char* p = head.data();
  const char* const end = p + head.size();
  const char* open = nullptr;
  bool escaped = false;
  for (;;) {
    // Outside a literal: only a quote matters.
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (p == nullptr) return std::string_view::npos;
    open = p++;
    escaped = false;
    // Inside: to its closing quote, stepping over escapes.
    for (;;) {
      p = skip_plain(p, end);
      if (p >= end)
        return escaped ? std::string_view::npos : static_cast<size_t>(open - head.data());
      if (*p == '"') break;
      if (*p == '\\') {
        if (end - p < 2) return std::string_view::npos;
        escaped = true;
        p += 2;
      } else {
        ++p;
      }
    }
    ++p;
  }
}

size_t json_plain_literal_step(std::string_view text, size_t& scanned) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + scanned;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return static_cast<size_t>(p - begin);
    if (c >= 0x80) {
      // A character that may be cut by the end of what has arrived waits for the rest of it.
      const size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      if (c >= 0xc2 && c <= 0xf4 && static_cast<size_t>(end - p) < need) break;
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                               reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return std::string_view::npos;
      p += n;
      continue;
    }
    if (c == '\\' || c < 0x20) return std::string_view::npos;
    ++p;
  }
  scanned = static_cast<size_t>(p - begin);
  return kJsonLiteralOpen;
}

size_t json_plain_literal_size(std::string_view text) {
  size_t scanned = 0;
  const size_t size = json_plain_literal_step(text, scanned);
  return size == kJsonLiteralOpen ? std::string_view::npos : size;
}

bool dump_json_string_to(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  bool reserved = false;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                               reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return false;
      p += n;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++p;
      continue;
    }
    if (!reserved) {
      // The first escape: what is left is measured once, so the output grows once.
      reserved = true;
      out.reserve(out.size() + static_cast<size_t>(p - run) + escaped_size(p, end) + 1);
    }
    out.append(run, p);
    if (escape != nullptr) {
      out += escape;
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(u, sizeof u);
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

size_t compact_size_estimate(const Json& value) { return size_estimate(value, false); }

size_t compact_size_estimate_gathered(const Json& value) { return size_estimate(value, true); }

namespace {

// Room for `value` and a few bytes of whatever the caller writes after it, taken only when `out`
// lacks it: a caller that reserved for a larger text around the value has it already, and asking
// again would double the string (the library grows a string to at least twice its capacity).
void reserve_for(std::string& out, const Json& value, bool gathered) {
  const size_t need = size_estimate(value, gathered) + kJsonWriteSlack;
  if (out.capacity() - out.size() < need) out.reserve(out.size() + need);
}

}  // namespace

bool dump_json_to(std::string& out, const Json& value) {
  reserve_for(out, value, false);
  return dump_value(out, value, nullptr);
}

bool dump_json_to(std::string& out, const Json& value, std::vector<JsonTextRef>& refs) {
  reserve_for(out, value, true);
  return dump_value(out, value, &refs);
}

}  // namespace qor
