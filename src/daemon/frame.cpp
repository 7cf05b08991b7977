#include "daemon/frame.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qor::frame {

namespace {

// --- the JSON reader's error texts ---
//
// The texts follow the reading rules every record of the system shares ("missing field `x`",
// "invalid type: null, expected struct Hello", ...). Envelope and hello are read by hand here;
// the helpers below are the small part of those rules that they need.

// "24.0", "1.5", "1e20", "1e-7": the shortest form that reads back, ".0" on whole numbers.
std::string float_text(double v) {
  std::string s = Json(v).dump();
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

// The text between double quotes, with the escapes of a debug-printed string.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// How an error text names the value it could not use.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "value";
  }
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

using Read = std::expected<void, std::string>;
template <class T>
using ReadResult = std::expected<T, std::string>;

ReadResult<uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else {
    return std::unexpected(invalid_type(v, "u32"));
  }
  return std::unexpected("invalid value: " + describe(v) + ", expected u32");
}

ReadResult<std::string> read_string(Json&& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::move(v.get_ref<std::string&>());
}

std::optional<Role> role_named(std::string_view s) {
  if (s == "broker") return Role::Broker;
  if (s == "brain") return Role::Brain;
  return std::nullopt;
}

std::string unknown_role(const std::string& name) {
  return "unknown variant `" + name + "`, expected `broker` or `brain`";
}

// A role is its name as a string, or an object with that name as its only key and null under it.
ReadResult<Role> read_role(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto r = role_named(s)) return *r;
    return std::unexpected(unknown_role(s));
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto r = role_named(it.key());
    if (!r) return std::unexpected(unknown_role(it.key()));
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
    return *r;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// --- reading an envelope off the frame body ---

// Nesting deeper than this is refused: nothing the system sends comes close, and every later
// step (copies, comparisons, output) walks a value recursively.
constexpr size_t kMaxDepth = 128;

// Keys of one object up to this count are looked up by a linear scan; beyond it an index is
// built, so that an object of many keys is read in linear time.
constexpr size_t kIndexAfter = 16;

// Builds the envelope from the parser's events. The top-level object is watched key by key: the
// three envelope keys may each appear once, other keys are skipped unread. The payload is built
// as a JSON value in which a repeated key keeps its last value at its first position.
class EnvelopeReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Json()); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(size_t) { return start(Json::object()); }
  bool start_array(size_t) { return start(Json::array()); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(string_t& k) {
    if (depth_ == 1) return top_key(k);
    if (skipping_) return true;
    Level& level = stack_.back();
    // ordered_map hides the vector's indexing behind its key lookup; index the vector itself.
    auto& obj = static_cast<Json::object_t::Container&>(level.value->get_ref<Json::object_t&>());
    std::optional<size_t> at;
    if (level.index) {
      if (auto it = level.index->find(k); it != level.index->end()) at = it->second;
    } else {
      for (size_t i = 0; i < obj.size(); ++i) {
        if (obj[i].first == k) {
          at = i;
          break;
        }
      }
    }
    if (at) {
      level.slot = &obj[*at].second;  // the later value replaces the earlier one in place
      return true;
    }
    if (level.index) level.index->emplace(k, obj.size());
    obj.emplace_back(std::move(k), Json());
    level.slot = &obj.back().second;
    if (!level.index && obj.size() > kIndexAfter) {
      level.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < obj.size(); ++i) level.index->emplace(obj[i].first, i);
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's texts start with an identifier in brackets that says nothing to a reader.
    std::string what = ex.what();
    if (!what.empty() && what[0] == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return fail(std::move(what));
  }

  // After a successful parse: the envelope, or what is missing.
  Result<Envelope> finish() {
    if (!pv_) return io_error(ErrorKind::InvalidData, missing_field("protocol_version"));
    if (!kind_) return io_error(ErrorKind::InvalidData, missing_field("kind"));
    return Envelope{*pv_, std::move(*kind_), std::move(payload_)};
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Field { None, ProtocolVersion, Kind, Payload, Skip };

  struct Level {
    Json* value;
    Json* slot = nullptr;  // objects: where the value of the last key goes
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  bool top_key(const std::string& k) {
    Field f = k == "protocol_version" ? Field::ProtocolVersion
              : k == "kind"           ? Field::Kind
              : k == "payload"        ? Field::Payload
                                      : Field::Skip;
    if (f != Field::Skip) {
      bool& seen = f == Field::ProtocolVersion ? seen_pv_
                   : f == Field::Kind          ? seen_kind_
                                               : seen_payload_;
      if (seen) return fail("duplicate field `" + k + "`");
      seen = true;
    }
    field_ = f;
    return true;
  }

  // Where the next value of the payload goes.
  Json* target() {
    if (stack_.empty()) return &payload_;
    Level& level = stack_.back();
    if (level.value->is_array()) {
      auto& arr = level.value->get_ref<Json::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    return level.slot;
  }

  bool scalar(Json v) {
    if (depth_ == 0) return fail(invalid_type(v, "struct Envelope"));
    if (depth_ == 1) return top_value(std::move(v));
    if (skipping_) return true;
    *target() = std::move(v);
    return true;
  }

  bool top_value(Json v) {
    switch (field_) {
      case Field::ProtocolVersion: {
        auto n = read_u32(v);
        if (!n) return fail(std::move(n.error()));
        pv_ = *n;
        return true;
      }
      case Field::Kind: {
        auto s = read_string(std::move(v));
        if (!s) return fail(std::move(s.error()));
        kind_ = std::move(*s);
        return true;
      }
      case Field::Payload: payload_ = std::move(v); return true;
      case Field::Skip:
      case Field::None: return true;
    }
    return true;
  }

  bool start(Json empty) {
    if (depth_ + 1 > kMaxDepth) return fail("recursion limit exceeded");
    if (depth_ == 0) {
      if (!empty.is_object()) return fail(invalid_type(empty, "struct Envelope"));
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (field_ == Field::ProtocolVersion) return fail(invalid_type(empty, "u32"));
      if (field_ == Field::Kind) return fail(invalid_type(empty, "a string"));
      if (field_ == Field::Skip) skipping_ = true;
    }
    ++depth_;
    if (skipping_) return true;
    Json* slot = target();
    *slot = std::move(empty);
    stack_.push_back(Level{slot, nullptr, nullptr});
    return true;
  }

  bool end() {
    --depth_;
    if (depth_ == 0) return true;  // the envelope object itself
    if (skipping_) {
      if (depth_ == 1) skipping_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  size_t depth_ = 0;  // open containers, the envelope object included
  Field field_ = Field::None;
  bool skipping_ = false;  // inside the value of a key the envelope does not declare
  bool seen_pv_ = false, seen_kind_ = false, seen_payload_ = false;
  std::optional<uint32_t> pv_;
  std::optional<std::string> kind_;
  Json payload_;
  std::vector<Level> stack_;  // the open containers of the payload
  std::optional<std::string> error_;
};

}  // namespace

Json to_json(const Envelope& env) {
  Json j = Json::object();
  j["protocol_version"] = env.protocol_version;
  j["kind"] = env.kind;
  j["payload"] = env.payload;
  return j;
}

Result<Envelope> parse_envelope(std::string_view body) {
  // The body is the JSON text alone; a byte-order mark is not part of it.
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    return io_error(ErrorKind::InvalidData, "expected value at line 1 column 1");
  }
  // The library's reader takes a NUL byte for the end of the input, which would let anything
  // after one pass unseen. No JSON text holds a raw NUL (inside strings it must be escaped).
  if (auto nul = body.find('\0'); nul != std::string_view::npos) {
    return io_error(ErrorKind::InvalidData,
                    "unexpected NUL byte at offset " + std::to_string(nul));
  }
  EnvelopeReader reader;
  bool ok = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || reader.error()) {
    return io_error(ErrorKind::InvalidData, reader.error().value_or("invalid JSON"));
  }
  return reader.finish();
}

std::string_view role_json(Role role) { return role == Role::Broker ? "broker" : "brain"; }

std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

std::string FrameError::display() const {
  if (auto* v = std::get_if<IncompatibleVersion>(&value)) {
    return "peer protocol version " + std::to_string(v->peer) + " below minimum supported " +
           std::to_string(v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(value);
  return "expected peer role " + std::string(role_display(r.expected)) + ", got " +
         std::string(role_display(r.got));
}

std::expected<void, FrameError> check(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_PROTOCOL_VERSION) {
    return std::unexpected(
        FrameError{IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION}});
  }
  if (hello.role != expected) {
    return std::unexpected(FrameError{UnexpectedRole{expected, hello.role}});
  }
  return {};
}

Json to_json(const Hello& hello) {
  Json j = Json::object();
  j["protocol_version"] = hello.protocol_version;
  j["role"] = std::string(role_json(hello.role));
  return j;
}

Result<Hello> hello_from_json(const Json& payload) {
  auto bad = [](std::string text) { return io_error(ErrorKind::InvalidData, std::move(text)); };
  Hello hello;
  if (payload.is_array()) {
    // By position, in declaration order.
    const size_t n = payload.size();
    if (n < 1) return bad("invalid length 0, expected struct Hello with 2 elements");
    auto pv = read_u32(payload[0]);
    if (!pv) return bad(std::move(pv.error()));
    if (n < 2) return bad("invalid length 1, expected struct Hello with 2 elements");
    auto role = read_role(payload[1]);
    if (!role) return bad(std::move(role.error()));
    if (n > 2) {
      return bad("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return Hello{*pv, *role};
  }
  if (!payload.is_object()) return bad(invalid_type(payload, "struct Hello"));
  std::optional<uint32_t> pv;
  std::optional<Role> role;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() == "protocol_version") {
      auto v = read_u32(it.value());
      if (!v) return bad(std::move(v.error()));
      pv = *v;
    } else if (it.key() == "role") {
      auto v = read_role(it.value());
      if (!v) return bad(std::move(v.error()));
      role = *v;
    }
  }
  if (!pv) return bad(missing_field("protocol_version"));
  if (!role) return bad(missing_field("role"));
  hello.protocol_version = *pv;
  hello.role = *role;
  return hello;
}

}  // namespace qor::frame
