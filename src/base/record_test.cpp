/*
 * Exercises the JSON record engine through small sample types, checking converted values, exact
 * error texts and the exact order of written keys. The types between them use records, string
 * enumerations, and untagged and tagged variants, so a change to a definition's key order or
 * defaults also changes the expected strings in the tests. Lenient tests parse the text first and
 * hand the value to `read_json`, while the strict test gives the raw text to `read_json_strict`,
 * since repeated keys can only be seen while parsing. The last test covers the wording of numbers
 * and strings in error texts.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qor {
namespace {

enum class Shade { Light, Dark };
// The engine finds this overload by argument-dependent lookup, as an enumeration can hold no
// static member. Names pair with enumerators by position (`Light` is 0 and "light", `Dark` is 1
// and "dark"), so the enumerators must stay contiguous from 0 and both lists must change together.
constexpr auto json_def(std::type_identity<Shade>) {
  return string_enum<Shade>("Shade", "light", "dark");
}

struct Part {
  // Being required and first, `width` makes an empty array fail at position 0, while `[3]` reads
  // because `label` falls back to its initial value.
  uint16_t width = 0;
  std::string label;
  static constexpr auto json_def() {
    return record<Part>("Part", required("width", &Part::width), defaulted("label", &Part::label));
  }
};

// One key of every kind the engine offers.
struct Sample {
  std::string name;
  std::vector<std::string> tags;
  uint16_t small = 0;
  std::optional<uint64_t> big;
  // The initial values of `code`, `flag` and `shade` are deliberately distinguishable from zero,
  // so a defaulted key that was wrongly reset instead of left alone would show up.
  int32_t code = -1;
  bool flag = true;
  Json any;
  // Unlike `any`, which carries a null as a JSON value, this member turns a null payload into no
  // value, because the optional codec handles null before the inner codec is asked.
  std::optional<Json> maybe;
  std::map<std::string, std::string> env;
  Shade shade = Shade::Dark;
  std::vector<Part> parts;

  // The order here is the array form's positions as well as the written order: `name` is 0, `tags`
  // 1, `small` 2 and so on up to `parts` at 10. Adding, removing or moving a key alters the "11
  // elements" and "invalid length" texts and the array payloads below.
  static constexpr auto json_def() {
    return record<Sample>("Sample", required("name", &Sample::name),
                          defaulted("tags", &Sample::tags), required("small", &Sample::small),
                          optional("big", &Sample::big), defaulted("code", &Sample::code),
                          defaulted("flag", &Sample::flag), defaulted("any", &Sample::any),
                          optional("maybe", &Sample::maybe), defaulted("env", &Sample::env),
                          defaulted("shade", &Sample::shade),
                          defaulted("parts", &Sample::parts).omit_if_empty());
  }
};

Json parsed(std::string_view text) {
  auto v = parse_json(text);
  // The streamed `v.error()` is evaluated only when the check fails, which is the only time an
  // error exists. The check does not stop the test, so the next line must still yield something, a
  // default `Json`.
  EXPECT_TRUE(v) << text << ": " << v.error();
  return v ? *v : Json();
}

std::string read_error(std::string_view text) {
  auto r = read_json<Sample>(parsed(text));
  return r ? std::string("ok") : r.error();
}

// Keys are converted while the object is walked, and absent ones are looked for afterwards. In the
// array form `["n"]` takes `name`, fills `tags` by default, and stops at `small`, position 2,
// hence "invalid length 2". The limits are probed on both sides: 65536 is one above the u16
// maximum and 2147483648 one above that of i32, while -2147483648 still fits. 18446744073709551616
// is one above the u64 maximum and arrives as a floating point number, so it is a type error and
// not a range error.
TEST(Record, ReadingErrorsFollowTheRules) {
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"name":"n","small":1})", "ok"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Sample"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `small`"},
      // A bad present value wins over an absent required key.
      {R"({"small":"x"})", "invalid type: string \"x\", expected u16"},
      {R"({"name":"n","small":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n","small":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","small":24.0})", "invalid type: floating point `24.0`, expected u16"},
      {R"({"name":"n","small":1e2})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"name":"n","small":-0})", "invalid type: floating point `-0.0`, expected u16"},
      {R"({"name":"n","small":1,"big":18446744073709551615})", "ok"},
      {R"({"name":"n","small":1,"big":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"name":"n","small":1,"big":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"name":"n","small":1,"big":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"name":"n","small":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"n","small":1,"code":-2147483648})", "ok"},
      {R"({"name":"n","small":1,"big":null,"maybe":null})", "ok"},
      {R"({"name":"n","small":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","small":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","small":1,"env":null})", "invalid type: null, expected a map"},
      {R"({"name":"n","small":1,"env":{"A":true}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"name":"n","small":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","small":1,"flag":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"name":null,"small":1})", "invalid type: null, expected a string"},
      {R"({"name":"n","small":1,"any":null})", "ok"},
      {R"({"name":"n","small":1,"shade":"Dark"})",
       "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"name":"n","small":1,"shade":null})", "invalid type: null, expected string or map"},
      {R"({"name":"n","small":1,"shade":{"dark":null}})", "ok"},
      {R"({"name":"n","small":1,"shade":{"dark":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"n","small":1,"shade":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","small":1,"shade":{"a":null,"b":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","small":1,"parts":[{"label":"x"}]})", "missing field `width`"},
      {R"({"name":"n","small":1,"parts":[[]]})",
       "invalid length 0, expected struct Part with 2 elements"},
      {R"({"name":"n","small":1,"parts":[[3,"x",4]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"n","small":1,"unknown":{"deep":[1,2,{}]}})", "ok"},
      // Array form: by position; a short array fills defaults until a required key is missing.
      {R"(["n"])", "invalid length 2, expected struct Sample with 11 elements"},
      {R"(["n",[],3])", "ok"},
      {R"(["n",[],3,null,0,true,null,null,{},"light",[],"extra"])",
       "invalid length 12, expected fewer elements in array"},
      // Errors inside the elements come before the length check.
      {R"(["n",[],3,null,0,true,null,null,{},"pale",[],"extra"])",
       "unknown variant `pale`, expected `light` or `dark`"},
      {R"([])", "invalid length 0, expected struct Sample with 11 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.payload), c.error) << c.payload;
}

TEST(Record, MissingKeysTakeDefaultsAndRepeatedKeysTheLastValue) {
  // The repeat is already settled in the parsed value, so the reader sees `small` once, as 40.
  auto r = read_json<Sample>(parsed(R"({"small":10,"name":"n","small":40})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->small, 40);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->big.has_value());
  EXPECT_EQ(r->code, -1);
  EXPECT_TRUE(r->flag);
  EXPECT_TRUE(r->any.is_null());
  EXPECT_FALSE(r->maybe.has_value());
  EXPECT_EQ(r->shade, Shade::Dark);

  auto v = read_json<Sample>(parsed(R"({"name":"n","small":1,"any":{"k":[1]},"maybe":5,
      "env":{"b":"2","a":"1","b":"3"}})"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->any, parsed(R"({"k":[1]})"));
  EXPECT_EQ(v->maybe, Json(5));
  EXPECT_EQ(v->env, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

TEST(Record, WritesKeysInDeclarationOrderAndLeavesOutAbsentValues) {
  Sample s;
  s.name = "n";
  s.small = 3;
  // `big` and `maybe` vanish because they are optional and empty, and `parts` because of its
  // `omit_if_empty()`. `tags` and `env` are just as empty but lack that mark, so they are written
  // as `[]` and `{}`.
  EXPECT_EQ(write_json(s).dump(),
            R"({"name":"n","tags":[],"small":3,"code":-1,"flag":true,"any":null,"env":{},)"
            R"("shade":"dark"})");
  s.big = 7;
  // An empty array is still a present value: only a missing optional is left out, so `"maybe":[]`
  // is expected.
  s.maybe = Json::array();
  s.parts = {Part{2, "p"}};
  // The map orders its keys itself, so "a" is written before "z" whatever the order here.
  s.env = {{"z", "1"}, {"a", "2"}};
  std::string out = write_json(s).dump();
  EXPECT_EQ(out, R"({"name":"n","tags":[],"small":3,"big":7,"code":-1,"flag":true,"any":null,)"
                 R"("maybe":[],"env":{"a":"2","z":"1"},"shade":"dark",)"
                 R"("parts":[{"width":2,"label":"p"}]})");
  auto back = read_json<Sample>(parsed(out));
  ASSERT_TRUE(back) << back.error();
  // `Sample` has no equality operator, so the round trip is compared through its written text.
  EXPECT_EQ(write_json(*back).dump(), out);
}

struct Nulls {
  uint64_t id = 0;
  std::optional<uint32_t> pid;
  static constexpr auto json_def() {
    return record<Nulls>("Nulls", required("id", &Nulls::id), optional("pid", &Nulls::pid))
        .absent_as_null();
  }
};

TEST(Record, RecordMayWriteAbsentValuesAsNull) {
  EXPECT_EQ(write_json(Nulls{4, std::nullopt}).dump(), R"({"id":4,"pid":null})");
  EXPECT_EQ(write_json(Nulls{4, 9}).dump(), R"({"id":4,"pid":9})");
  // The array ends before position 1, so `pid` is filled as absent, with the same result as the
  // explicit null below.
  EXPECT_EQ(read_json<Nulls>(parsed("[4]"))->pid, std::nullopt);
  EXPECT_EQ(read_json<Nulls>(parsed(R"({"id":1,"pid":null})"))->pid, std::nullopt);
}

// Number or text, tried in that order.
struct Pid : std::variant<uint32_t, std::string> {
  using variant::variant;
  // The definition is a static member, and the engine reaches the alternatives through the
  // `std::variant` base class.
  static constexpr auto json_def() { return untagged<Pid>("Pid"); }
};

struct Holder {
  Pid pid;
  static constexpr auto json_def() {
    return record<Holder>("Holder", required("pid", &Holder::pid));
  }
};

TEST(Record, UntaggedTriesEachAlternativeInOrder) {
  auto n = read_json<Holder>(parsed(R"({"pid":42})"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::get<uint32_t>(n->pid), 42u);
  auto s = read_json<Holder>(parsed(R"({"pid":"42"})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(std::get<std::string>(s->pid), "42");
  EXPECT_EQ(write_json(*s).dump(), R"({"pid":"42"})");
  EXPECT_EQ(write_json(*n).dump(), R"({"pid":42})");
  // Each payload must fail both alternatives: 4294967296 is one above the u32 maximum and, like
  // the others, is not a string. The alternatives' own errors are dropped with their separate
  // contexts, leaving one common text.
  for (const char* bad : {R"({"pid":-1})", R"({"pid":1.5})", R"({"pid":4294967296})",
                          R"({"pid":null})"}) {
    EXPECT_EQ(read_json<Holder>(parsed(bad)).error(),
              "data did not match any variant of untagged enum Pid")
        << bad;
  }
}

// Reading from a value handed over moves its texts, but never out of an alternative that then
// fails: the next alternative still sees them.
struct Full {
  std::string s;
  uint32_t n = 0;
  bool operator==(const Full&) const = default;
  static constexpr auto json_def() {
    return record<Full>("Full", required("s", &Full::s), required("n", &Full::n));
  }
};
struct Short {
  std::string s;
  bool operator==(const Short&) const = default;
  static constexpr auto json_def() { return record<Short>("Short", required("s", &Short::s)); }
};
// The order matters: `Short` accepts any object that `Full` does, since unknown keys are skipped,
// so placing it first would keep `Full` from ever being chosen.
struct Either : std::variant<Full, Short> {
  using variant::variant;
  static constexpr auto json_def() { return untagged<Either>("Either"); }
};

TEST(Record, MovingReadKeepsValuesForLaterAlternatives) {
  Json value = parsed(R"({"s":"text"})");
  // `Full` reads `s` into its own temporary and then fails on the missing `n`; `Short` must still
  // find "text" in the same value.
  auto r = read_json<Either>(std::move(value));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Short>(*r).s, "text");
  Json held = parsed(R"({"name":"n","small":1,"tags":["a","b"],"any":{"k":"v"}})");
  // This read has to come before the one given `std::move(held)`, so that it works on the intact
  // value.
  auto copied = read_json<Sample>(held);
  auto moved = read_json<Sample>(std::move(held));
  ASSERT_TRUE(copied && moved);
  EXPECT_EQ(write_json(*moved).dump(), write_json(*copied).dump());
}

// An internally tagged enumeration flattened beside a key of its own.
struct Plain {};
struct Labelled {
  std::string by;
  static constexpr auto json_def() {
    return record<Labelled>("Labelled", required("by", &Labelled::by));
  }
};
struct Outcome : std::variant<Plain, Labelled> {
  using variant::variant;
  // Names follow the order of the alternatives, one for each, which the codec asserts at compile
  // time. `Plain` is empty and has no definition, so it is handled as a unit that ignores the
  // other keys.
  static constexpr auto json_def() {
    return tagged<Outcome>("Outcome", "role", "plain", "labelled");
  }
};
struct Reply {
  uint64_t id = 0;
  Outcome outcome;
  static constexpr auto json_def() {
    // `role` and `by` are not declared here, so the reader collects them and passes them to
    // `outcome` once its own keys are complete. That is why `{"role":"plain"}` reports the missing
    // `id`, and why the array form is refused.
    return record<Reply>("Reply", required("id", &Reply::id), flatten(&Reply::outcome));
  }
};

TEST(Record, FlattenedTaggedEnum) {
  EXPECT_EQ(write_json(Reply{1, Labelled{"x"}}).dump(), R"({"id":1,"role":"labelled","by":"x"})");
  EXPECT_EQ(write_json(Reply{2, Plain{}}).dump(), R"({"id":2,"role":"plain"})");
  struct Case {
    // An empty `error` marks a payload that must read; `index` is the expected alternative and is
    // compared only then.
    const char* payload;
    const char* error;
    size_t index;
  } cases[] = {
      {R"({"role":"labelled","by":"b","id":3})", "", 1},
      {R"({"id":3,"role":1,"by":"b"})", "", 1},
      {R"({"id":3,"role":"plain","by":5})", "", 0},
      {R"({"id":3,"role":"labelled"})", "missing field `by`", 0},
      {R"({"id":3})", "missing field `role`", 0},
      {R"({"role":"plain"})", "missing field `id`", 0},
      {R"({"id":3,"role":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2", 0},
      {R"({"id":3,"role":-1})", "invalid type: integer `-1`, expected variant identifier", 0},
      {R"({"id":3,"role":true})", "invalid type: boolean `true`, expected variant identifier", 0},
      {R"({"id":3,"role":"Plain"})", "unknown variant `Plain`, expected `plain` or `labelled`", 0},
      {R"([3,"plain"])", "invalid type: sequence, expected struct Reply", 0},
  };
  for (const auto& c : cases) {
    auto r = read_json<Reply>(parsed(c.payload));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.payload << ": " << r.error();
      EXPECT_EQ(r->outcome.index(), c.index) << c.payload;
      EXPECT_EQ(r->id, 3u);
    } else {
      EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.payload;
    }
  }
}

TEST(Record, StrictReadingRefusesRepeatedDeclaredKeys) {
  // The repeat is refused when the key is first met, before its value is converted.
  EXPECT_EQ(read_json_strict<Sample>(R"({"name":"n","small":1,"small":2})").error(),
            "duplicate field `small`");
  // Undeclared keys and the keys of maps may repeat; the map keeps the last value.
  auto r = read_json_strict<Sample>(
      R"({"name":"n","small":1,"x":1,"x":2,"env":{"a":"1","a":"2"}})");
  // `x` is skipped as undeclared before the check for repeats, and the map codec does not consult
  // the repeated keys at all.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->env.at("a"), "2");
  // Nested records are strict too.
  EXPECT_EQ(read_json_strict<Sample>(
                R"({"name":"n","small":1,"parts":[{"width":1,"width":1}]})")
                .error(),
            "duplicate field `width`");
  // Text after the value, and syntax errors, are the parser's.
  EXPECT_EQ(read_json_strict<Sample>(R"({"name":"n","small":1} x)").error(),
            "trailing characters at line 1 column 24");
  // Lenient reading of the same text keeps the last value.
  EXPECT_EQ(read_json_text<Sample>(R"({"name":"n","small":1,"small":2})")->small, 2);
}

TEST(Record, FloatDescriptions) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {24.0, "24.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_float(c.value), c.text);
  // The largest double has 309 digits before the point: 17 significant ones and 292 zeros.
  EXPECT_EQ(describe_float(std::numeric_limits<double>::max()),
            "17976931348623157" + std::string(292, '0') + ".0");
  // The smallest positive double has its single digit in the 324th decimal place, after 323 zeros.
  EXPECT_EQ(describe_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(describe_json(Json("tab\tq\"\x01\x7f")), "string \"tab\\tq\\\"\\u{1}\\u{7f}\"");
}

}  // namespace
}  // namespace qor
