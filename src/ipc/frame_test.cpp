#include "ipc/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json_text.h"

namespace qor::frame {
namespace {

using namespace std::string_literals;

TEST(Envelope, WrittenWithKeysInDeclaredOrderAndNullPayload) {
  EXPECT_EQ(to_json(Envelope::make("sessions", nullptr)).dump(),
            R"({"protocol_version":1,"kind":"sessions","payload":null})");
  Json payload = Json::object();
  payload["zeta"] = 1;
  payload["alpha"] = 2;
  EXPECT_EQ(to_json(Envelope::make("x", payload)).dump(),
            R"({"protocol_version":1,"kind":"x","payload":{"zeta":1,"alpha":2}})");
}

TEST(Envelope, ReadingTable) {
  struct Case {
    std::string body;
    std::string want;  // the envelope as compact JSON, or "error: " and the text
  } cases[] = {
      {R"({"kind":"x","protocol_version":7})",
       R"({"protocol_version":7,"kind":"x","payload":null})"},
      {R"({"protocol_version":1,"payload":{}})", "error: missing field `kind`"},
      {R"({"kind":"x","payload":1})", "error: missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"x","extra":[1,{"a":[]}],"extra":0,"payload":2})",
       R"({"protocol_version":1,"kind":"x","payload":2})"},
      {R"({"protocol_version":1,"kind":"x","payload":null})",
       R"({"protocol_version":1,"kind":"x","payload":null})"},
      // One of the three keys twice.
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", "error: duplicate field `kind`"},
      {R"({"protocol_version":1,"protocol_version":1,"kind":"x"})",
       "error: duplicate field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"x","payload":1,"payload":1})",
       "error: duplicate field `payload`"},
      // Types.
      {R"({"protocol_version":4294967295,"kind":""})",
       R"({"protocol_version":4294967295,"kind":"","payload":null})"},
      {R"({"protocol_version":4294967296,"kind":"x"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":-1,"kind":"x"})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1.0,"kind":"x"})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"protocol_version":1.5,"kind":"x"})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"protocol_version":1e20,"kind":"x"})",
       "error: invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"protocol_version":"1","kind":"x"})",
       R"(error: invalid type: string "1", expected u32)"},
      {R"({"protocol_version":null,"kind":"x"})", "error: invalid type: null, expected u32"},
      {R"({"protocol_version":[1],"kind":"x"})", "error: invalid type: sequence, expected u32"},
      {R"({"protocol_version":1,"kind":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"protocol_version":1,"kind":{}})", "error: invalid type: map, expected a string"},
      {R"({"protocol_version":1,"kind":"a\"b\n"})" "\n",
       R"({"protocol_version":1,"kind":"a\"b\n","payload":null})"},
      {R"({"protocol_version":1,"kind":true})",
       "error: invalid type: boolean `true`, expected a string"},
      // Like every record, an envelope may come as an array read by position.
      {R"(["x"])", R"(error: invalid type: string "x", expected u32)"},
      {R"([3,"x"])", R"({"protocol_version":3,"kind":"x","payload":null})"},
      {R"("x\ty")", R"(error: invalid type: string "x\ty", expected struct Envelope)"},
      // Inside the payload a repeated key keeps its last value at its first position.
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"b":2,"a":{"n":[3]}}})",
       R"({"protocol_version":1,"kind":"x","payload":{"a":{"n":[3]},"b":2}})"},
      {R"({"protocol_version":1,"kind":"x","payload":[{"k":1,"k":2},{"k":[1],"k":{}}]})",
       R"({"protocol_version":1,"kind":"x","payload":[{"k":2},{"k":{}}]})"},
  };
  for (const auto& c : cases) {
    auto env = parse_envelope(c.body);
    std::string got = env ? to_json(*env).dump() : "error: " + env.error().message;
    EXPECT_EQ(got, c.want) << c.body;
    if (!env) {
      EXPECT_EQ(env.error().kind, ErrorKind::InvalidData) << c.body;
    }
  }
}

TEST(Envelope, BodyMustBeOneJsonDocument) {
  const std::string ok = R"({"protocol_version":1,"kind":"x"})";
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {ok, true},
      {ok + "  \r\n\t", true},
      {" \n" + ok, true},
      {"", false},
      {ok + ok, false},
      {ok + " x", false},
      {ok + "\0"s, false},  // the library stops reading at a NUL byte
      {ok + "\0garbage"s, false},
      {"\xEF\xBB\xBF" + ok, false},  // a byte-order mark
      {"{\"protocol_version\":1,\"kind\":\"\xff\"}", false},  // not UTF-8
      {R"({"protocol_version":1,"kind":"\ud800"})", false},  // a lone surrogate
      {R"({"protocol_version":1,"kind":"x",})", false},
      {R"({"protocol_version":1,"kind":"x","payload":1e400})", false},
  };
  for (const auto& c : cases) {
    auto env = parse_envelope(c.body);
    EXPECT_EQ(bool(env), c.accepted) << c.body << (env ? "" : " -> " + env.error().message);
    if (!env) {
      EXPECT_EQ(env.error().kind, ErrorKind::InvalidData);
    }
  }
}

TEST(Envelope, AnAdoptedTextReadsExactlyAsTheWholeBody) {
  // Each body is cut inside its first long literal, as a reader with part of a large frame in
  // its buffer cuts it; the literal's text and what follows go in as memory of their own. Value
  // or error, the result must be that of the whole body.
  const std::string t(5000, 'A');
  const std::string head = R"({"protocol_version":1,"kind":"output","payload":)";
  const std::string bodies[] = {
      head + R"({"session_id":1,"seq":0,"data_b64":")" + t + R"("}})",
      head + "\"" + t + "\"}  \n",
      head + "\"" + t + "\xc3\xa9\xf0\x9f\x98\x80" + t + "\"}",
      // A long key, given twice: the last value stays, at the first place.
      head + "{\"" + t + "\":1,\"b\":2,\"" + t + "\":3}}",
      R"({"kind":")" + t + R"(","protocol_version":1,"kind":"y"})",  // a repeated envelope key
      R"({"protocol_version":")" + t + R"(","kind":"x"})",            // a type error names it
      // Faults after the literal on its line, on a later line, and before it.
      head + "\"" + t + "\" x}",
      head + "[\"" + t + "\",\n  1,]}",
      head + "[\"" + t + "\"\t\r\n\n , x]}",
      R"({"protocol_version":01,"kind":")" + t + R"("})",
      head + "\"" + t + "\"",              // ends after the literal
      head + "\"" + t,                      // ends inside it
      head + "\"" + t + "\"}}",            // one brace too many
      // Literals the text cannot be taken from as it is: escapes, faults inside.
      head + "\"" + t + "\\n\\u00e9" + t + "\"}",
      head + "\"" + t + "\xff" + "\"}",
      head + "\"" + t + "\x01" + "\"}",
      head + "\"" + t + "\xe2\x82",
  };
  for (const std::string& body : bodies) {
    const size_t open = json_open_literal(std::string_view(body).substr(0, body.find(t) + 100));
    ASSERT_NE(open, std::string::npos) << body.substr(0, 80);
    auto want = parse_envelope(body);
    auto got = parse_envelope_adopting(std::string_view(body).substr(0, open + 1),
                                       body.substr(open + 1));
    ASSERT_EQ(bool(got), bool(want)) << body.substr(0, 80) << (want ? "" : want.error().message);
    if (want) {
      EXPECT_EQ(*got, *want) << body.substr(0, 80);
    } else {
      EXPECT_EQ(got.error(), want.error()) << body.substr(0, 80);
    }
  }
}

TEST(Envelope, TheCompactFormReadsAsTheGeneralReaderReadsIt) {
  // The compact form every writer sends is read without the general reader; around each of its
  // edges the result, value or error, must be the general reader's.
  const std::string bodies[] = {
      R"({"protocol_version":1,"kind":"output","payload":{"a":1,"b":[true,null,"x"],"a":2}})",
      R"({"protocol_version":1,"kind":"sessions","payload":null})",
      R"({"protocol_version":1,"kind":"sessions"})",
      R"({"protocol_version":0,"kind":"x","payload":0} )" "\r\n\t",
      R"({"protocol_version":4294967295,"kind":"x","payload":0})",
      R"({"protocol_version":4294967296,"kind":"x","payload":0})",
      R"({"protocol_version":99999999999,"kind":"x","payload":0})",
      R"({"protocol_version":01,"kind":"x","payload":0})",
      R"({"protocol_version":-1,"kind":"x","payload":0})",
      R"({"protocol_version":1.0,"kind":"x","payload":0})",
      R"({"protocol_version":1,"kind":"\u00e9\n","payload":0})",
      "{\"protocol_version\":1,\"kind\":\"\xc3\xa9\",\"payload\":0}",
      "{\"protocol_version\":1,\"kind\":\"\xc3\",\"payload\":0}",
      R"({"protocol_version":1,"kind":"x","payload":[1,]})",
      R"({"protocol_version":1,"kind":"x","payload":{"a":1}}})",
      R"({"protocol_version":1,"kind":"x","payload":{"a":1} })",
      R"({"protocol_version":1,"kind":"x","payload":1,"kind":"y"})",
      R"({"protocol_version":1,"kind":"x","payload":1,"extra":2})",
      R"({"protocol_version":1,"kind":"x","payload":)",
      R"({"protocol_version":1,"kind":"x","payload":1)",
      R"({"protocol_version":1,"kind":"x")",
      R"({"protocol_version":1,"kind":)",
      R"({"protocol_version":1)",
      R"({"protocol_version":1,"kind":"x","payload":1}x)",
  };
  for (const std::string& body : bodies) {
    auto want = read_json_strict<Envelope>(body);
    auto got = parse_envelope(body);
    ASSERT_EQ(bool(got), bool(want)) << body;
    if (want) {
      EXPECT_EQ(*got, *want) << body;
    } else {
      EXPECT_EQ(got.error(), (IoError{ErrorKind::InvalidData, want.error()})) << body;
    }
  }
}

TEST(Envelope, TheOpenLiteralIsFoundByItsQuotesAndEscapes) {
  struct Case {
    std::string head;
    size_t want;
  } cases[] = {
      {R"({"k":"abc)", 5},
      {R"({"k":")", 5},
      {R"({"k":"a\"b","l":"xy)", 16},  // an escaped quote does not end the literal
      {R"({"k":"a\\","l":"xy)", 15},   // an escaped backslash does not escape the quote
      {R"({"k":"ab")", std::string::npos},
      {R"({"k":12)", std::string::npos},
      {R"({"k":"a\nb)", std::string::npos},  // escaped so far: read as one text
      {R"({"k":"ab\)", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(json_open_literal(c.head), c.want) << c.head;
}

TEST(Envelope, NestingIsBounded) {
  // The envelope object and 126 arrays inside it are read; one more level is refused.
  auto body = [](int levels) {
    return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse_envelope(body(126)));
  auto deep = parse_envelope(body(127));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded")) << deep.error().message;
  // Unread keys count too: a deep value under an ignored key cannot slip through.
  std::string hidden = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(,"protocol_version":1,"kind":"x"})";
  EXPECT_FALSE(parse_envelope(hidden));
}

TEST(Envelope, PayloadWithManyKeysIsReadInLinearTime) {
  // Half a million keys, each given twice: a reader that looks keys up one by one in the ordered
  // object takes hours on this.
  constexpr int kKeys = 250000;
  std::string body = R"({"protocol_version":1,"kind":"x","payload":{)";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kKeys; ++i) {
      body += "\"k" + std::to_string(i) + "\":" + std::to_string(i + pass) + ",";
    }
  }
  body.back() = '}';
  body += "}";
  auto start = std::chrono::steady_clock::now();
  auto env = parse_envelope(body);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(env) << env.error().message;
  ASSERT_EQ(env->payload.size(), static_cast<size_t>(kKeys));
  const auto& entries = static_cast<const Json::object_t::Container&>(
      env->payload.get_ref<const Json::object_t&>());
  EXPECT_EQ(entries.front().first, "k0");
  EXPECT_EQ(entries.front().second, 1);
  EXPECT_EQ(entries.back().first, "k" + std::to_string(kKeys - 1));
  EXPECT_EQ(entries.back().second, kKeys);
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(Hello, ReadingTable) {
  struct Case {
    const char* payload;
    std::string want;  // the hello as compact JSON, or "error: " and the text
  } cases[] = {
      {R"({"protocol_version":1,"role":"brain"})", R"({"protocol_version":1,"role":"brain"})"},
      {R"({"role":"broker","protocol_version":2,"extra":[]})",
       R"({"protocol_version":2,"role":"broker"})"},
      {R"({"protocol_version":1,"role":{"brain":null}})",
       R"({"protocol_version":1,"role":"brain"})"},
      {R"([3,"brain"])", R"({"protocol_version":3,"role":"brain"})"},
      {"null", "error: invalid type: null, expected struct Hello"},
      {R"("brain")", R"(error: invalid type: string "brain", expected struct Hello)"},
      {R"({"role":"brain"})", "error: missing field `protocol_version`"},
      {R"({"protocol_version":1})", "error: missing field `role`"},
      {R"({"protocol_version":1,"role":"Brain"})",
       "error: unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"role":1})",
       "error: invalid type: integer `1`, expected string or map"},
      {R"({"protocol_version":1,"role":null})",
       "error: invalid type: null, expected string or map"},
      {R"({"protocol_version":1,"role":{}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"protocol_version":1,"role":{"brain":null,"broker":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"protocol_version":1,"role":{"Brain":null}})",
       "error: unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"role":{"brain":0}})",
       "error: invalid type: integer `0`, expected unit"},
      {R"({"protocol_version":-1,"role":"brain"})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":"1","role":"brain"})",
       R"(error: invalid type: string "1", expected u32)"},
      // The first bad value in payload order wins over a later one and over a missing key.
      {R"({"role":"x","protocol_version":"1"})",
       "error: unknown variant `x`, expected `broker` or `brain`"},
      {"[]", "error: invalid length 0, expected struct Hello with 2 elements"},
      {"[1]", "error: invalid length 1, expected struct Hello with 2 elements"},
      {R"([1,"brain",0])", "error: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto hello = hello_from_json(Json::parse(c.payload));
    std::string got = hello ? to_json(*hello).dump() : "error: " + hello.error().message;
    EXPECT_EQ(got, c.want) << c.payload;
  }
}

TEST(Hello, CheckRefusesLowVersionBeforeWrongRole) {
  struct Case {
    Hello hello;
    std::string want;  // "" when accepted
  } cases[] = {
      {{1, Role::Brain}, ""},
      {{2, Role::Brain}, ""},
      {{4294967295u, Role::Brain}, ""},
      {{1, Role::Broker}, "expected peer role Brain, got Broker"},
      {{0, Role::Brain}, "peer protocol version 0 below minimum supported 1"},
      {{0, Role::Broker}, "peer protocol version 0 below minimum supported 1"},
  };
  for (const auto& c : cases) {
    auto ok = check(c.hello, Role::Brain);
    EXPECT_EQ(ok ? "" : ok.error().display(), c.want);
  }
  auto other = check({1, Role::Brain}, Role::Broker);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "expected peer role Broker, got Brain");
  EXPECT_EQ(to_json(Hello::make(Role::Brain)).dump(), R"({"protocol_version":1,"role":"brain"})");
}

}  // namespace
}  // namespace qor::frame
