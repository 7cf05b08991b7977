// The strict JSON text reader: UTF-8, depth cap, number classes, duplicate keys, the bound on the
// tree a parse builds, and the literal scanners of the frame reader.

#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/json_scan.h"

namespace qor {

namespace {

using json_scan::skip_plain;
using json_scan::utf8_sequence;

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

}  // namespace qor
