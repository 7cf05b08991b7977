// The compact JSON text writer, byte for byte `dump()`, with one reservation for the whole text and
// a gathered form that leaves long texts where they are.

#include "base/json_writer.h"

#include <charconv>
#include <cstdint>

#include "base/json_scan.h"

namespace qor {

namespace {

using json_scan::skip_plain;
using json_scan::utf8_sequence;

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
