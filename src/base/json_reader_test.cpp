#include "base/json_reader.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts its own blocks (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qor {
namespace {

TEST(ParseJson, NumbersAreClassifiedByForm) {
  struct Case {
    const char* text;
    Json::value_t type;
  } cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"1e-400", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_json("-9223372036854775808")->get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
}

TEST(ParseJson, RefusesWhatIsNotJson) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 3"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"[\n1,\n?]", "expected value at line 3 column 1"},
      {std::string(kJsonMaxDepth + 1, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(deepest));
}

TEST(ParseJson, APlainLiteralIsMeasuredExactlyWhereTheParserTakesItAsItIs) {
  // What a reader may take as a literal's value without the parser: exactly the contents the
  // parser accepts and keeps byte for byte. Long runs put each fault past the vector steps.
  const std::string run(200, 'r');
  const std::string contents[] = {
      "", "abc", run, run + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + run, run + "\x7f",
      run + "\\n", run + "\\\"", run + "\t", run + std::string(1, '\0'), run + "\xff",
      run + "\xc0\xaf", run + "\xed\xa0\x80", run + "\xf4\x90\x80\x80", run + "\xe2\x82",
      run + "\x80",
  };
  for (const std::string& c : contents) {
    auto parsed = parse_json("\"" + c + "\"");
    const bool as_it_is = parsed && *parsed == c;
    const size_t want = as_it_is ? c.size() : std::string::npos;
    const std::string text = c + "\",\"next\"]";
    EXPECT_EQ(json_plain_literal_size(text), want) << c.substr(200);
    // Measured in two steps, cut anywhere (inside a character too): the same answer.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      size_t scanned = 0;
      size_t got = json_plain_literal_step(std::string_view(text).substr(0, cut), scanned);
      if (got == kJsonLiteralOpen) got = json_plain_literal_step(text, scanned);
      EXPECT_EQ(got, want) << c.substr(200) << " cut at " << cut;
    }
  }
  EXPECT_EQ(json_plain_literal_size(run), std::string::npos);  // no closing quote
}

TEST(ParseJson, AnAdoptedTextStandsInItsLiteralAndErrorsCountIt) {
  std::string text(300, 't');
  JsonDuplicates dups;
  auto v = parse_json(R"({"a":"","b":[1]})", dups, JsonAdoptedText{5, &text});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"], std::string(300, 't'));
  // The error column counts the 300 bytes on the stand-in's line, not on a later line.
  std::string again(300, 't');
  auto bad = parse_json(R"({"a":"" x})", dups, JsonAdoptedText{5, &again});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected `,` or `}` at line 1 column 309");
  std::string third(300, 't');
  auto later = parse_json("{\"a\":\"\",\n x}", dups, JsonAdoptedText{5, &third});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "key must be a string at line 2 column 2");
}

TEST(ParseJson, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", "a\u0000b"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], (*v)[1]);
  EXPECT_EQ((*v)[3].get<std::string>(), std::string("a\0b", 3));
}

TEST(ParseJson, RepeatedKeyKeepsLastValueAtFirstPositionAndIsRecorded) {
  JsonDuplicates dups;
  auto v = parse_json(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})", dups);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->dump(), R"({"a":3,"b":{"x":[2]}})");
  ASSERT_EQ(dups.keys_of(*v).size(), 1u);
  EXPECT_EQ(dups.keys_of(*v)[0], "a");
  ASSERT_EQ(dups.keys_of((*v)["b"]).size(), 1u);
  EXPECT_EQ(dups.keys_of((*v)["b"])[0], "x");
  // Identity survives moving the value.
  Json moved = std::move(*v);
  EXPECT_EQ(dups.keys_of(moved).size(), 1u);

  // Large objects take the indexed path for the same rule.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"last\",\"k99\":true}";
  JsonDuplicates big_dups;
  auto b = parse_json(big, big_dups);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->size(), 100u);
  EXPECT_EQ(b->begin().key(), "k0");
  EXPECT_EQ((*b)["k5"], "last");
  EXPECT_EQ((b->get_ref<const Json::object_t&>().begin() + 5)->first, "k5");
  EXPECT_EQ(big_dups.keys_of(*b).size(), 2u);
}

// A repeated key's first value is thrown away with the repeats recorded inside it; an object
// parsed later may take over its storage and must not inherit them.
TEST(ParseJson, RepeatsInsideADiscardedValueAreForgotten) {
  const char* texts[] = {
      R"({"a":{"x":1,"x":2},"a":0,"b":{"x":3}})",
      R"({"a":[{"x":1,"x":2},[{"y":1,"y":1}]],"a":null,"b":[{"x":3},[{"y":4}]]})",
      R"([{"m":{"meta":{"name":1,"name":2},"meta":0,"name":"n"}},{"name":1,"inner":{"name":2}}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonDuplicates dups;
    auto v = parse_json(text, dups);
    ASSERT_TRUE(v) << v.error();
    // Only the outer repeat ("a" or "meta") is left, on the object that named it twice.
    std::vector<std::string> found;
    std::vector<const Json*> pending{&*v};
    while (!pending.empty()) {
      const Json* j = pending.back();
      pending.pop_back();
      for (const std::string& k : dups.keys_of(*j)) found.push_back(k);
      if (j->is_structured()) {
        for (const Json& child : *j) pending.push_back(&child);
      }
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0] == "a" || found[0] == "meta") << found[0];
  }
}

TEST(JsonDepth, CountsNestingWithoutRecursion) {
  struct Case {
    std::string text;
    size_t depth;
  };
  const Case cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a":[1,{"b":[]}],"c":2})", 4},
      {std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'), kJsonMaxDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json_depth(*v), c.depth);
    EXPECT_TRUE(json_depth_readable(*v));
  }
  // One level past what the parser takes, and far past it: refused, and measured only up to
  // the limit (a recursive walk of the deep one would overflow the stack under sanitizers).
  for (size_t depth : {kJsonMaxDepth + 1, size_t{200000}}) {
    Json v = 1;
    for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    EXPECT_FALSE(json_depth_readable(v));
    EXPECT_EQ(json_depth(v), kJsonMaxDepth + 1);
    EXPECT_EQ(json_depth(v, depth), depth);
  }
}

// The heap this thread's process holds now, as the allocator in use counts it.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// `count` values `value` as the elements of an array, or (`keyed`) as the values of an object of
// distinct keys.
std::string many(std::string_view value, size_t count, bool keyed = false) {
  std::string text(1, keyed ? '{' : '[');
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    if (keyed) text += "\"" + std::to_string(i) + "\":";
    text += value;
  }
  text += keyed ? '}' : ']';
  return text;
}

TEST(ParseJson, TheTreeOfAParseStaysWithinItsBoundWhateverTheValues) {
  constexpr size_t kLimit = 2 << 20;
  struct Case {
    const char* what;
    std::string_view value;
    bool keyed;
  };
  const Case cases[] = {
      {"numbers", "0", false},          {"empty texts", "\"\"", false},
      {"empty objects", "{}", false},   {"empty arrays", "[]", false},
      {"nulls", "null", false},         {"short texts", "\"abcdefghijklmnopq\"", false},
      {"keyed numbers", "0", true},     {"keyed empty objects", "{}", true},
      {"nested arrays", "[0,0,0,0]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Doubling counts: every tree accepted takes no more than the bound (its heap, measured),
    // and the largest accepted one takes a fair share of it, so that a real frame is not
    // refused long before its memory matters.
    size_t largest_accepted = 0;
    bool refused = false;
    for (size_t count = 64; !refused; count *= 2) {
      const std::string text = many(c.value, count, c.keyed);
      JsonDuplicates duplicates;
      const size_t before = heap_in_use();
      auto value = parse_json(text, duplicates, JsonLimits{kLimit});
      if (!value) {
        EXPECT_TRUE(json_too_many_values(value.error())) << value.error();
        EXPECT_TRUE(value.error().starts_with(
            "too many values: more than 2097152 bytes of parsed values at line 1 column "))
            << value.error();
        refused = true;
        // Without a bound the same text is read.
        EXPECT_TRUE(parse_json(text)) << count;
        break;
      }
      const size_t held = heap_in_use() - before;
      EXPECT_LE(held, kLimit) << count;
      largest_accepted = std::max(largest_accepted, held);
      ASSERT_LT(count, size_t{1} << 24) << "never refused";
    }
    EXPECT_GE(largest_accepted, kLimit / 16);
  }
  EXPECT_FALSE(json_too_many_values(parse_json("[0,]").error()));
}

TEST(ParseJson, ALongTextIsChargedItsBytesAndAnAdoptedOneNothing) {
  // A text in the input takes memory of its own once read; an adopted one is the input's own.
  const std::string long_text(1 << 20, 'a');
  JsonDuplicates unused;
  auto read = parse_json("[\"" + long_text + "\"]", unused, JsonLimits{1 << 20});
  ASSERT_FALSE(read);
  EXPECT_TRUE(json_too_many_values(read.error()));
  EXPECT_TRUE(parse_json("[\"" + long_text + "\"]", unused, JsonLimits{2 << 20}));

  std::string adopted = long_text;
  JsonDuplicates duplicates;
  auto value = parse_json(R"({"t":""})", duplicates, JsonAdoptedText{5, &adopted},
                          JsonLimits{4096});
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["t"].get_ref<const std::string&>().size(), long_text.size());
  // The prefix reader keeps the same bound.
  size_t consumed = 0;
  auto prefix = parse_json_prefix(many("0", 100000), 0, consumed, JsonLimits{1 << 20});
  ASSERT_FALSE(prefix);
  EXPECT_TRUE(json_too_many_values(prefix.error()));
}

}  // namespace
}  // namespace qor
