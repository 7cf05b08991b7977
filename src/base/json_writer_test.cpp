#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"

namespace qor {
namespace {

TEST(DumpJson, MatchesTheLibrarysCompactForm) {
  const char* texts[] = {
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"AAE="}})",
      R"([null,true,false,0,-5,18446744073709551615,1.5,-0.0,1e300,"",{},[],[[]]])",
      R"({"ctl":"\u0000\u0001\u001f\b\f\n\r\t\"\\/\u007f","utf8":"é😀","key\n":1})",
  };
  for (const char* text : texts) {
    auto v = parse_json(text);
    ASSERT_TRUE(v) << v.error();
    std::string out;
    ASSERT_TRUE(dump_json_to(out, *v));
    EXPECT_EQ(out, v->dump());
  }
  std::string long_text(1000, 'x');
  long_text[500] = '"';
  long_text[999] = '\x02';
  std::string out;
  ASSERT_TRUE(dump_json_to(out, Json(long_text)));
  EXPECT_EQ(out, Json(long_text).dump());

  // Long texts whose escapes start at once, in the middle or only at the very end, written
  // after other output and read back: what is measured and reserved at the first escape must
  // hold everything after it.
  std::string mixed;
  for (int i = 0; i < 3000; ++i)
    mixed += (i % 7 == 0) ? "\x01\"\\\n\xc3\xa9\xf0\x9f\x98\x80" : "plain text ";
  for (const std::string& text : {mixed, "\"" + std::string(70000, 'q'),
                                  std::string(70000, 'q') + "\x1f", std::string(100, '\n')}) {
    std::string written = "[1,";
    ASSERT_TRUE(dump_json_to(written, Json(text)));
    written += "]";
    EXPECT_EQ(written, "[1," + Json(text).dump() + "]");
    auto back = parse_json(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[1], text);
  }

  // One byte that needs attention at every offset of a plain text, across the widths the
  // scanner steps by (8, 16 and 64 bytes): none may be stepped over.
  for (const std::string special : {"\"", "\\", "\x1f", "\xc3\xa9", "\xff"}) {
    for (size_t at = 0; at < 140; ++at) {
      std::string text = std::string(at, 'p') + special + std::string(200 - at, 'q');
      std::string written;
      const bool ok = dump_json_to(written, Json(text));
      ASSERT_EQ(ok, special != "\xff") << at;
      if (!ok) continue;
      ASSERT_EQ(written, Json(text).dump()) << at;
      auto back = parse_json(written);
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ(*back, text) << at;
    }
  }

  std::string bad;
  EXPECT_FALSE(dump_json_to(bad, Json(std::string("ok\xff"))));
  EXPECT_FALSE(dump_json_to(bad, Json::object({{std::string("\xc3"), 1}})));
}

TEST(DumpJson, ReservesOnceWhenTheCallerReservedForTheTextAround) {
  // A caller that reserved for the value and the bytes it writes after finds the string not
  // grown again; one that did not gets one block of about the value's size.
  for (size_t n : {size_t{8} << 10, size_t{64} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const Json value = Json::object({{"data", std::string(n, 'Q')}, {"seq", 1}});
    const size_t estimate = compact_size_estimate(value);
    std::string out = "head";
    out.reserve(out.size() + estimate + kJsonWriteSlack + 1);
    const size_t reserved = out.capacity();
    ASSERT_TRUE(dump_json_to(out, value));
    out.push_back('}');
    EXPECT_EQ(out.capacity(), reserved);

    std::string fresh;
    ASSERT_TRUE(dump_json_to(fresh, value));
    EXPECT_LE(fresh.capacity(), fresh.size() + fresh.size() / 10 + 64);
    std::vector<JsonTextRef> refs;
    std::string gathered;
    ASSERT_TRUE(dump_json_to(gathered, value, refs));
    EXPECT_LE(gathered.capacity(), gathered.size() + 64);
  }
}

}  // namespace
}  // namespace qor
