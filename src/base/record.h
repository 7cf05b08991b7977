// The record-mapping engine: every record of the system declares its JSON form once, as a table
// of keys, and gets from it both a reader and a writer with one set of rules and error texts.
//
//   struct KillReq {
//     uint64_t session_id = 0;
//     static constexpr auto json_def() {
//       return qor::record<KillReq>("KillReq", qor::required("session_id", &KillReq::session_id));
//     }
//   };
//   Decoded<KillReq> r = qor::read_json<KillReq>(payload);   // or the error's one line of text
//   Json j = qor::write_json(KillReq{7});                    // {"session_id":7}
//
// A type gets its definition from a static member `json_def()` or, for types that cannot carry
// one (enumerations, foreign structs), from a function `json_def(std::type_identity<T>)` found
// by argument-dependent lookup. Definitions:
//   record<T>(name, keys...)        a JSON object (or array by position) of the keys below
//     required(key, &T::m)          missing: "missing field `key`"
//     defaulted(key, &T::m)         missing: the member's initial value; null is a type error
//     optional(key, &T::m)          std::optional member; missing or null: none
//     .omit_if_empty()              (on a key) written only when the value is not empty
//     flatten(&T::m)                the member's keys stand in this object, beside the others
//     .absent_as_null()             (on the record) absent optional values are written as null
//                                   instead of being left out
//   string_enum<E>(name, "a", "b")  unit variants as strings, E{0} = "a", E{1} = "b", ...
//   tagged<T>(name, "tag", "a", "b") internally tagged: T is a std::variant (or derives from
//                                   one) of records, chosen by the string (or index) under "tag"
//   untagged<T>(name)               T a std::variant: the first alternative that reads wins
//
// Reading rules for records: a record is a JSON object or an array; object keys are taken in
// payload order, unknown keys are skipped, each known value is converted at once and the first
// failure wins; then missing keys are filled in declaration order (required: error, default:
// default, optional: none). In the array form the elements are the keys by position; a short
// array fills the rest likewise, but a missing required key is "invalid length {i}, expected
// struct X with N elements", and an array longer than the record is "invalid length {len},
// expected fewer elements in array" after the record has been read. A record with a flattened
// member is read from an object only. Writing keeps declaration order.
//
// Strict reading (`read_json_strict`) parses the text itself and refuses a declared key that an
// object names twice ("duplicate field `x`"); otherwise a repeated key counts once, with its
// last value, as the parsed value holds it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace qor {

// A read record, or the reading error's one line of text.
template <class T>
using Decoded = std::expected<T, std::string>;

// How reading errors show a value: "null", "boolean `true`", "integer `5`", "floating point
// `24.0`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);
// The shortest decimal form that reads back as `value`, without exponent, ".0" added to a whole
// number ("24.0", "0.0000001", "18446744073709552000.0").
std::string describe_float(double value);

// The state of one reading: the first error's text and, when reading strictly, the keys the
// text repeated.
class JsonReadCtx {
 public:
  JsonReadCtx() = default;
  explicit JsonReadCtx(const JsonDuplicates* duplicates) : duplicates_(duplicates) {}

  // Each sets the error and returns false, so that readers can `return ctx.missing_field(k);`.
  bool fail(std::string message);
  bool invalid_type(const Json& value, std::string_view expected);
  bool invalid_value(const Json& value, std::string_view expected);
  bool invalid_length(size_t length, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> names);

  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }
  const JsonDuplicates* duplicates() const { return duplicates_; }
  // The keys `object` named more than once in the text (strict reading only).
  std::span<const std::string> repeated_keys(const Json& object) const {
    return duplicates_ == nullptr ? std::span<const std::string>() : duplicates_->keys_of(object);
  }

 private:
  std::string error_;
  const JsonDuplicates* duplicates_ = nullptr;
};

// Conversion of one C++ type: `static bool read(const Json&, T& out, JsonReadCtx&)` (with `out`
// default-constructed) and `static Json write(const T&)`. Specialised below for the scalar
// types, containers, `Json` itself and every type with a definition.
template <class T>
struct JsonCodec;

// ---------------------------------------------------------------------------------------------
// Definitions.

enum class Presence : uint8_t { Required, Default, Optional };
enum class AbsentAs : uint8_t { Omitted, Null };

template <class T, class M>
struct FieldDef {
  using Owner = T;
  using Member = M;
  static constexpr bool kFlatten = false;
  std::string_view key;
  M T::*member;
  Presence presence;
  bool omit_empty = false;

  constexpr FieldDef omit_if_empty() const {
    FieldDef f = *this;
    f.omit_empty = true;
    return f;
  }
};

template <class T, class M>
struct FlattenDef {
  using Owner = T;
  using Member = M;
  static constexpr bool kFlatten = true;
  std::string_view key;  // always empty: a flattened member has no key of its own
  M T::*member;
};

template <class T, class... F>
struct RecordDef {
  using Type = T;
  std::string_view name;
  std::tuple<F...> fields;
  AbsentAs absent = AbsentAs::Omitted;

  static constexpr size_t kSize = sizeof...(F);
  static constexpr bool kHasFlatten = (F::kFlatten || ...);

  constexpr RecordDef absent_as_null() const {
    RecordDef r = *this;
    r.absent = AbsentAs::Null;
    return r;
  }
};

template <class E, size_t N>
struct EnumDef {
  using Type = E;
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <class T, size_t N>
struct TaggedDef {
  using Type = T;
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> names;
};

template <class T>
struct UntaggedDef {
  using Type = T;
  std::string_view name;
};

namespace detail {
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
template <class T, class M>
constexpr FieldDef<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Default};
}
template <class T, class M>
constexpr FieldDef<T, M> optional(std::string_view key, M T::*member) {
  static_assert(detail::is_std_optional<M>::value, "an optional key needs a std::optional member");
  return {key, member, Presence::Optional};
}
template <class T, class M>
constexpr FlattenDef<T, M> flatten(M T::*member) {
  return {{}, member};
}

template <class T, class... F>
constexpr RecordDef<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, T> && ...), "keys of another record");
  return {name, std::tuple<F...>(fields...), AbsentAs::Omitted};
}

template <class E, class... Names>
constexpr EnumDef<E, sizeof...(Names)> string_enum(std::string_view name, Names... names) {
  static_assert(std::is_enum_v<E>);
  return {name, {std::string_view(names)...}};
}

template <class T, class... Names>
constexpr TaggedDef<T, sizeof...(Names)> tagged(std::string_view name, std::string_view tag,
                                               Names... names) {
  return {name, tag, {std::string_view(names)...}};
}

template <class T>
constexpr UntaggedDef<T> untagged(std::string_view name) {
  return {name};
}

// ---------------------------------------------------------------------------------------------
// Finding a type's definition.

namespace detail {

void json_def() = delete;  // only argument-dependent lookup finds the real ones

template <class T>
concept HasMemberDef = requires { T::json_def(); };
template <class T>
concept HasAdlDef = requires { json_def(std::type_identity<T>{}); };

template <class T>
constexpr auto def_of() {
  if constexpr (HasMemberDef<T>) {
    return T::json_def();
  } else {
    return json_def(std::type_identity<T>{});
  }
}

template <class D>
struct def_kind {
  static constexpr int value = 0;
};
template <class T, class... F>
struct def_kind<RecordDef<T, F...>> {
  static constexpr int value = 1;
};
template <class E, size_t N>
struct def_kind<EnumDef<E, N>> {
  static constexpr int value = 2;
};
template <class T, size_t N>
struct def_kind<TaggedDef<T, N>> {
  static constexpr int value = 3;
};
template <class T>
struct def_kind<UntaggedDef<T>> {
  static constexpr int value = 4;
};

template <class T>
constexpr int kind_of() {
  if constexpr (HasMemberDef<T> || HasAdlDef<T>) {
    return def_kind<std::remove_cvref_t<decltype(def_of<T>())>>::value;
  } else {
    return 0;
  }
}

// The std::variant a tagged or untagged type is (or derives from).
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_of = decltype(variant_base(std::declval<const T&>()));

// Calls f(std::integral_constant<size_t, I>) for the I equal to `i` (i < N); false otherwise.
template <size_t N, class F>
bool with_index(size_t i, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((i == I ? (result = f(std::integral_constant<size_t, I>{}), true) : false) || ...);
    return result;
  }(std::make_index_sequence<N>{});
}

// "struct X with N elements" / "... with 1 element".
std::string struct_expectation(std::string_view name, size_t count);
// The unsigned value of an integer JSON number that is not negative.
bool as_variant_index(const Json& value, uint64_t& index);

bool read_unsigned(const Json& value, uint64_t max, std::string_view name, uint64_t& out,
                   JsonReadCtx& ctx);
bool read_signed(const Json& value, int64_t min, int64_t max, std::string_view name,
                 int64_t& out, JsonReadCtx& ctx);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else if constexpr (is_std_optional<M>::value) {
    return !m.has_value();
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
inline constexpr auto kJsonDef = detail::def_of<T>();

// ---------------------------------------------------------------------------------------------
// Scalars and containers.

template <>
struct JsonCodec<bool> {
  static bool read(const Json& v, bool& out, JsonReadCtx& ctx) {
    if (!v.is_boolean()) return ctx.invalid_type(v, "a boolean");
    out = *v.get_ptr<const bool*>();
    return true;
  }
  static Json write(bool v) { return Json(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct JsonCodec<I> {
  static bool read(const Json& v, I& out, JsonReadCtx& ctx) {
    if constexpr (std::is_unsigned_v<I>) {
      uint64_t x;
      if (!detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>(), x,
                                 ctx)) {
        return false;
      }
      out = static_cast<I>(x);
    } else {
      int64_t x;
      if (!detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>(), x, ctx)) {
        return false;
      }
      out = static_cast<I>(x);
    }
    return true;
  }
  static Json write(I v) {
    if constexpr (std::is_unsigned_v<I>) {
      return Json(static_cast<Json::number_unsigned_t>(v));
    } else {
      return Json(static_cast<Json::number_integer_t>(v));
    }
  }
};

template <>
struct JsonCodec<std::string> {
  static bool read(const Json& v, std::string& out, JsonReadCtx& ctx) {
    if (!v.is_string()) return ctx.invalid_type(v, "a string");
    out = *v.get_ptr<const std::string*>();
    return true;
  }
  static Json write(const std::string& v) { return Json(v); }
  static Json write(std::string&& v) { return Json(std::move(v)); }
};

// Any JSON value, carried unchanged.
template <>
struct JsonCodec<Json> {
  static bool read(const Json& v, Json& out, JsonReadCtx&) {
    out = v;
    return true;
  }
  static Json write(const Json& v) { return v; }
  static Json write(Json&& v) { return std::move(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static bool read(const Json& v, std::optional<T>& out, JsonReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!JsonCodec<T>::read(v, value, ctx)) return false;
    out = std::move(value);
    return true;
  }
  static Json write(const std::optional<T>& v) {
    return v.has_value() ? JsonCodec<T>::write(*v) : Json(nullptr);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static bool read(const Json& v, std::vector<T>& out, JsonReadCtx& ctx) {
    if (!v.is_array()) return ctx.invalid_type(v, "a sequence");
    const auto& array = *v.get_ptr<const Json::array_t*>();
    out.clear();
    out.reserve(array.size());
    for (const auto& element : array) {
      if (!JsonCodec<T>::read(element, out.emplace_back(), ctx)) return false;
    }
    return true;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    auto& array = *out.get_ptr<Json::array_t*>();
    array.reserve(v.size());
    for (const auto& element : v) array.push_back(JsonCodec<T>::write(element));
    return out;
  }
};

// A map from text keys, held ordered by key (byte-wise); a key the text repeats keeps its last
// value.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static bool read(const Json& v, std::map<std::string, T>& out, JsonReadCtx& ctx) {
    if (!v.is_object()) return ctx.invalid_type(v, "a map");
    out.clear();
    for (const auto& [key, value] : *v.get_ptr<const Json::object_t*>()) {
      T element{};
      if (!JsonCodec<T>::read(value, element, ctx)) return false;
      out.insert_or_assign(key, std::move(element));
    }
    return true;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    auto& object = *out.get_ptr<Json::object_t*>();
    object.reserve(v.size());
    for (const auto& [key, value] : v) object.emplace_back(key, JsonCodec<T>::write(value));
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

namespace detail {

template <class T>
struct RecordCodec {
  static constexpr auto& def = kJsonDef<T>;
  using Def = std::remove_cvref_t<decltype(def)>;
  static constexpr size_t N = Def::kSize;

  template <size_t I>
  using FieldAt = std::tuple_element_t<I, decltype(Def::fields)>;

  static constexpr std::array<std::string_view, N> keys = [] {
    std::array<std::string_view, N> k{};
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((k[I] = std::get<I>(def.fields).key), ...);
    }(std::make_index_sequence<N>{});
    return k;
  }();

  static std::string expectation() { return "struct " + std::string(def.name); }

  template <size_t I>
  static bool read_at(const Json& v, T& out, JsonReadCtx& ctx) {
    const auto& f = std::get<I>(def.fields);
    using M = typename FieldAt<I>::Member;
    return JsonCodec<M>::read(v, out.*(f.member), ctx);
  }

  // Fills key I when the payload did not give it; false for a missing required key.
  template <size_t I>
  static bool fill_missing(T& out) {
    constexpr auto f = std::get<I>(def.fields);
    if constexpr (!FieldAt<I>::kFlatten) {
      if constexpr (f.presence == Presence::Required) return false;
      if constexpr (f.presence == Presence::Optional) (out.*(f.member)).reset();
    }
    (void)out;
    return true;
  }

  static size_t find_key(std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
      if (!keys[i].empty() && keys[i] == key) return i;
    }
    return N;
  }

  // Object form. With flattened members, the keys not declared here are handed to them.
  static bool read_object(const Json& v, T& out, JsonReadCtx& ctx) {
    std::array<bool, N> seen{};
    auto repeated = ctx.repeated_keys(v);
    [[maybe_unused]] Json held;
    if constexpr (Def::kHasFlatten) held = Json::object();
    for (const auto& entry : *v.get_ptr<const Json::object_t*>()) {
      const std::string& key = entry.first;
      const Json& value = entry.second;
      size_t i = find_key(key);
      if (i == N) {
        if constexpr (Def::kHasFlatten) {
          held.get_ptr<Json::object_t*>()->emplace_back(key, value);
        }
        continue;
      }
      for (const auto& r : repeated) {
        if (r == key) return ctx.duplicate_field(key);
      }
      seen[i] = true;
      if (!with_index<N>(i, [&](auto I) { return read_at<decltype(I)::value>(value, out, ctx); })) {
        return false;
      }
    }
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      size_t missing = N;
      (void)((seen[I] || fill_missing<I>(out) ? false : (missing = I, true)) || ...);
      if (missing == N) return true;
      return ctx.missing_field(keys[missing]);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if constexpr (Def::kHasFlatten) {
      return [&]<size_t... I>(std::index_sequence<I...>) {
        return (read_flat_at<I>(held, out, ctx) && ...);
      }(std::make_index_sequence<N>{});
    }
    return true;
  }

  template <size_t I>
  static bool read_flat_at(const Json& held, T& out, JsonReadCtx& ctx) {
    if constexpr (FieldAt<I>::kFlatten) {
      using M = typename FieldAt<I>::Member;
      return JsonCodec<M>::read_flat(held, out.*(std::get<I>(def.fields).member), ctx);
    } else {
      (void)held, (void)out, (void)ctx;
      return true;
    }
  }

  static bool read_array(const Json& v, T& out, JsonReadCtx& ctx) {
    const auto& array = *v.get_ptr<const Json::array_t*>();
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        if (I < array.size()) return read_at<I>(array[I], out, ctx);
        if (fill_missing<I>(out)) return true;
        return ctx.invalid_length(I, struct_expectation(def.name, N));
      }() && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (array.size() > N) return ctx.invalid_length(array.size(), "fewer elements in array");
    return true;
  }

  static bool read(const Json& v, T& out, JsonReadCtx& ctx) {
    if (v.is_object()) return read_object(v, out, ctx);
    if constexpr (!Def::kHasFlatten) {
      if (v.is_array()) return read_array(v, out, ctx);
    }
    return ctx.invalid_type(v, expectation());
  }

  static bool read_flat(const Json& held, T& out, JsonReadCtx& ctx) {
    return read_object(held, out, ctx);
  }

  // `Self` is `const T&` or `T`: a record handed over whole gives up its texts and values
  // instead of copying them.
  template <size_t I, class Self>
  static void write_at(Self&& v, Json::object_t& object) {
    constexpr auto f = std::get<I>(def.fields);
    using M = typename FieldAt<I>::Member;
    auto&& m = std::forward<Self>(v).*(f.member);
    if constexpr (FieldAt<I>::kFlatten) {
      JsonCodec<M>::write_flat(m, object);
    } else {
      if constexpr (f.presence == Presence::Optional && !f.omit_empty) {
        if (!m.has_value()) {
          if constexpr (def.absent == AbsentAs::Null) object.emplace_back(f.key, nullptr);
          return;
        }
      }
      if constexpr (f.omit_empty) {
        if (is_empty_value(m)) return;
      }
      object.emplace_back(f.key, JsonCodec<M>::write(std::forward<decltype(m)>(m)));
    }
  }

  template <class Self>
  static void write_fields(Self&& v, Json::object_t& object) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (write_at<I>(std::forward<Self>(v), object), ...);
    }(std::make_index_sequence<N>{});
  }

  static void write_flat(const T& v, Json::object_t& object) { write_fields(v, object); }

  template <class Self>
  static Json write_object(Self&& v) {
    Json out = Json::object();
    auto& object = *out.get_ptr<Json::object_t*>();
    object.reserve(N);
    write_fields(std::forward<Self>(v), object);
    return out;
  }
  static Json write(const T& v) { return write_object(v); }
  static Json write(T&& v) { return write_object(std::move(v)); }
};

template <class E>
struct EnumCodec {
  static constexpr auto& def = kJsonDef<E>;
  static constexpr size_t N = std::tuple_size_v<decltype(def.names)>;

  static bool find(std::string_view name, E& out, JsonReadCtx& ctx) {
    for (size_t i = 0; i < N; ++i) {
      if (def.names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return ctx.unknown_variant(name, def.names);
  }

  // The bare name, or an object of one key, the name, holding null.
  static bool read(const Json& v, E& out, JsonReadCtx& ctx) {
    if (v.is_string()) return find(*v.get_ptr<const std::string*>(), out, ctx);
    if (v.is_object()) {
      const auto& object = *v.get_ptr<const Json::object_t*>();
      if (object.size() != 1) return ctx.invalid_value(v, "map with a single key");
      if (!find(object.front().first, out, ctx)) return false;
      if (!object.front().second.is_null()) {
        return ctx.invalid_type(object.front().second, "unit");
      }
      return true;
    }
    return ctx.invalid_type(v, "string or map");
  }

  static Json write(E v) {
    auto i = static_cast<size_t>(v);
    return Json(std::string(i < N ? def.names[i] : std::string_view()));
  }
};

// A variant alternative without a definition of its own is a unit: no keys.
template <class A>
struct UnitCodec {
  static bool read(const Json& v, A&, JsonReadCtx& ctx) {
    if (v.is_object()) return true;
    return ctx.invalid_type(v, "unit");
  }
  static bool read_flat(const Json&, A&, JsonReadCtx&) { return true; }
  static void write_flat(const A&, Json::object_t&) {}
  static Json write(const A&) { return Json::object(); }
};

template <class A>
using AlternativeCodec =
    std::conditional_t<kind_of<A>() == 0 && std::is_empty_v<A>, UnitCodec<A>, JsonCodec<A>>;

template <class T>
struct TaggedCodec {
  static constexpr auto& def = kJsonDef<T>;
  using V = variant_of<T>;
  static constexpr size_t N = std::variant_size_v<V>;
  static_assert(N == std::tuple_size_v<decltype(def.names)>, "one name per alternative");

  static std::string expectation() {
    return "internally tagged enum " + std::string(def.name);
  }

  static bool read(const Json& v, T& out, JsonReadCtx& ctx) {
    if (!v.is_object()) return ctx.invalid_type(v, expectation());
    return read_flat(v, out, ctx);
  }

  // From the keys of an object: the tag names the alternative, which reads the other keys.
  static bool read_flat(const Json& held, T& out, JsonReadCtx& ctx) {
    const Json* tag = nullptr;
    for (const auto& [key, value] : *held.get_ptr<const Json::object_t*>()) {
      if (key == def.tag) tag = &value;
    }
    if (tag == nullptr) return ctx.missing_field(def.tag);
    size_t index = N;
    if (tag->is_string()) {
      const auto& name = *tag->get_ptr<const std::string*>();
      for (size_t i = 0; i < N; ++i) {
        if (def.names[i] == name) index = i;
      }
      if (index == N) return ctx.unknown_variant(name, def.names);
    } else if (uint64_t i; as_variant_index(*tag, i)) {
      if (i >= N) {
        return ctx.invalid_value(*tag, "variant index 0 <= i < " + std::to_string(N));
      }
      index = static_cast<size_t>(i);
    } else {
      return ctx.invalid_type(*tag, "variant identifier");
    }
    return with_index<N>(index, [&](auto I) {
      using A = std::variant_alternative_t<decltype(I)::value, V>;
      A alternative{};
      if (!AlternativeCodec<A>::read_flat(held, alternative, ctx)) return false;
      static_cast<V&>(out).template emplace<decltype(I)::value>(std::move(alternative));
      return true;
    });
  }

  static void write_flat(const T& v, Json::object_t& object) {
    const V& variant = static_cast<const V&>(v);
    object.emplace_back(def.tag, std::string(def.names[variant.index()]));
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          AlternativeCodec<A>::write_flat(alternative, object);
        },
        variant);
  }

  static Json write(const T& v) {
    Json out = Json::object();
    write_flat(v, *out.get_ptr<Json::object_t*>());
    return out;
  }
};

template <class T>
struct UntaggedCodec {
  static constexpr auto& def = kJsonDef<T>;
  using V = variant_of<T>;
  static constexpr size_t N = std::variant_size_v<V>;

  static bool read(const Json& v, T& out, JsonReadCtx& ctx) {
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        using A = std::variant_alternative_t<I, V>;
        JsonReadCtx attempt(ctx.duplicates());
        A alternative{};
        if (!JsonCodec<A>::read(v, alternative, attempt)) return false;
        static_cast<V&>(out).template emplace<I>(std::move(alternative));
        return true;
      }() || ...);
    }(std::make_index_sequence<N>{});
    if (ok) return true;
    return ctx.fail("data did not match any variant of untagged enum " + std::string(def.name));
  }

  static Json write(const T& v) {
    return std::visit(
        [](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          return JsonCodec<A>::write(alternative);
        },
        static_cast<const V&>(v));
  }
};

}  // namespace detail

template <class T>
  requires(detail::kind_of<T>() == 1)
struct JsonCodec<T> : detail::RecordCodec<T> {};

template <class T>
  requires(detail::kind_of<T>() == 2)
struct JsonCodec<T> : detail::EnumCodec<T> {};

template <class T>
  requires(detail::kind_of<T>() == 3)
struct JsonCodec<T> : detail::TaggedCodec<T> {};

template <class T>
  requires(detail::kind_of<T>() == 4)
struct JsonCodec<T> : detail::UntaggedCodec<T> {};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a `T` from a JSON value (a received payload, say).
template <class T>
Decoded<T> read_json(const Json& value) {
  T out{};
  JsonReadCtx ctx;
  if (!JsonCodec<T>::read(value, out, ctx)) return std::unexpected(ctx.take_error());
  return out;
}

// Parses `text` (a repeated key counts once, with its last value) and reads a `T` from it.
template <class T>
Decoded<T> read_json_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_json<T>(*value);
}

// Parses `text` and reads a `T` from it, refusing a declared key that one object names twice.
template <class T>
Decoded<T> read_json_strict(std::string_view text) {
  JsonDuplicates duplicates;
  auto value = parse_json(text, duplicates);
  if (!value) return std::unexpected(std::move(value.error()));
  T out{};
  JsonReadCtx ctx(&duplicates);
  if (!JsonCodec<T>::read(*value, out, ctx)) return std::unexpected(ctx.take_error());
  return out;
}

// The JSON value of `value`, keys in declaration order. A value handed over whole (an rvalue)
// moves its texts and JSON values into the result.
template <class T>
Json write_json(const T& value) {
  return JsonCodec<T>::write(value);
}
template <class T>
  requires(!std::is_reference_v<T>)
Json write_json(T&& value) {
  return JsonCodec<T>::write(std::move(value));
}

}  // namespace qor
