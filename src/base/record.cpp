// The record engine's shared reading steps and its error texts.

#include "base/record.h"

#include <charconv>
#include <cmath>

namespace qor {

namespace {

// A text as error messages quote it: in double quotes, with quote, backslash and control
// characters escaped (\t \r \n \0, the other C0 and C1 controls and DEL as \u{hex}).
std::string quote_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto unicode_escape = [&](unsigned cp) {
    out += "\\u{";
    if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xf]);
    out.push_back('}');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Each `continue` here moves on to the next byte of the for loop, so only bytes without a
    // short escape reach the tests below the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      unicode_escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      unicode_escape(static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`.
std::string quoted_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    return out;
  }
  if (names.size() > 2) out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Takes the shortest digits that read back to the same double and lays them out without an
// exponent, always with a decimal point, so that a float never looks like an integer: 1.0 gives
// 1.0 and negative zero gives -0.0.
std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest scientific form of a double needs at most 24 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus; with the plus left in, the parse would fail
  // and `exponent` would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The decimal point stands after `point` digits.
  long point = static_cast<long>(exponent) + 1;
  auto count = static_cast<long>(digits.size());
  // Three layouts: 1.5e-07 has digits 15 and point -6, giving 0.00000015; 1e+20 has point 21
  // against one digit, so 20 zeros and .0 follow; 1.25e+01 has point 2 and is split into 12.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Scalars are named with their value, while arrays, objects and binary give only their kind, which
// keeps messages short for large input.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return *value.get_ptr<const bool*>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(*value.get_ptr<const Json::number_unsigned_t*>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(*value.get_ptr<const Json::number_integer_t*>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + describe_float(*value.get_ptr<const double*>()) + "`";
    case Json::value_t::string:
      return "string " + quote_text(*value.get_ptr<const std::string*>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

// Returns false so that a reader can record the error and give up in one return statement. A later
// call replaces the earlier message.
bool JsonReadCtx::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

// For a value of the wrong kind, such as a string where an integer is due; a value of the right
// kind but out of range goes to invalid_value.
bool JsonReadCtx::invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

bool JsonReadCtx::invalid_value(const Json& value, std::string_view expected) {
  return fail("invalid value: " + describe_json(value) + ", expected " + std::string(expected));
}

bool JsonReadCtx::invalid_length(size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool JsonReadCtx::missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

bool JsonReadCtx::duplicate_field(std::string_view key) {
  return fail("duplicate field `" + std::string(key) + "`");
}

bool JsonReadCtx::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  // Handled apart because the text for an empty list does not read on from "expected".
  if (names.empty())
    return fail("unknown variant `" + std::string(name) + "`, there are no variants");
  return fail("unknown variant `" + std::string(name) + "`, expected " + quoted_names(names));
}

namespace detail {

std::string struct_expectation(std::string_view name, size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// Accepts only non-negative integers; `index` is left untouched on false. The unsigned test comes
// first because is_number_integer() is true for unsigned values too, and one above the int64_t
// range would read as negative.
bool as_variant_index(const Json& value, uint64_t& index) {
  if (value.is_number_unsigned()) {
    index = *value.get_ptr<const Json::number_unsigned_t*>();
    return true;
  }
  if (value.is_number_integer() && *value.get_ptr<const Json::number_integer_t*>() >= 0) {
    index = static_cast<uint64_t>(*value.get_ptr<const Json::number_integer_t*>());
    return true;
  }
  return false;
}

// Stores into `out` only on success. Integers outside 0..max fail as an invalid value, everything
// else as an invalid type, including a float such as 1.0.
bool read_unsigned(const Json& value, uint64_t max, std::string_view name, uint64_t& out,
                   JsonReadCtx& ctx) {
  if (value.is_number_unsigned()) {
    uint64_t x = *value.get_ptr<const Json::number_unsigned_t*>();
    if (x > max) return ctx.invalid_value(value, name);
    out = x;
    return true;
  }
  if (value.is_number_integer()) {
    int64_t x = *value.get_ptr<const Json::number_integer_t*>();
    // The sign is tested before the cast: -1 would turn into 2^64-1 and pass when `max` is the
    // full uint64_t range.
    if (x < 0 || static_cast<uint64_t>(x) > max) return ctx.invalid_value(value, name);
    out = static_cast<uint64_t>(x);
    return true;
  }
  return ctx.invalid_type(value, name);
}

bool read_signed(const Json& value, int64_t min, int64_t max, std::string_view name,
                 int64_t& out, JsonReadCtx& ctx) {
  if (value.is_number_unsigned()) {
    uint64_t x = *value.get_ptr<const Json::number_unsigned_t*>();
    // The cast relies on `max` not being negative. `min` is not compared here, which holds as long
    // as callers pass a `min` of zero or less.
    if (x > static_cast<uint64_t>(max)) return ctx.invalid_value(value, name);
    out = static_cast<int64_t>(x);
    return true;
  }
  if (value.is_number_integer()) {
    int64_t x = *value.get_ptr<const Json::number_integer_t*>();
    if (x < min || x > max) return ctx.invalid_value(value, name);
    out = x;
    return true;
  }
  return ctx.invalid_type(value, name);
}

}  // namespace detail

}  // namespace qor
