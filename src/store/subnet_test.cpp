/*
 * Exercises the subnet store through real files under a temporary root, and its seed and time
 * conversions as plain functions. The file tests write raw JSON with `put`, load it through the
 * store, and compare either the records or the exact bytes that a save leaves behind. They hand
 * the fixture's `env()` to the store and derive the expected path from it too, so both sides mean
 * the same file. The conversion tests need no fixture, as they touch no file.
 */
#include "store/subnet.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store_test_util.h"

namespace qor::subnet {
namespace {

namespace fs = std::filesystem;
using fs::perms;

// Forty digits, so twenty bytes: 00 to ff in doubled digits, then 01 23 45 67. No two bytes are
// equal, so a swapped or lost byte would show, and the letters give the parse table something to
// change the case of.
constexpr std::string_view kSeedHex = "00112233445566778899aabbccddeeff01234567";

class SubnetTest : public store_testing::TempRoot {
 protected:
  fs::path path() const { return perch::subnet_path(env()); }
};

TEST_F(SubnetTest, EmptyStoreSavesThreeLinesInPrivateFiles) {
  SubnetStore store = SubnetStore::load(env());
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.save(env()).has_value());
  // The comparison is exact: an empty list stays on one line, and no newline follows the closing
  // brace.
  EXPECT_EQ(read(path()), "{\n  \"subnets\": []\n}");
  // The seeds are secrets: the file is the owner's alone, and so are the directories made for
  // it, the data root included.
  EXPECT_EQ(perms_of(path()), perms::owner_read | perms::owner_write);
  EXPECT_EQ(perms_of(root_ / "identity"), perms::owner_all);
  EXPECT_EQ(perms_of(root_), perms::owner_all);

  // A file left readable by others becomes private at the next save.
  fs::permissions(path(), perms::owner_read | perms::owner_write | perms::group_read |
                              perms::others_read);
  // The file stands at 0644 before this save. The mode must come from the save's own options, not
  // from the file being replaced.
  ASSERT_TRUE(store.save(env()).has_value());
  EXPECT_EQ(perms_of(path()), perms::owner_read | perms::owner_write);
}

TEST_F(SubnetTest, LoadsAndSavesDeclaredKeysPrettyInDeclaredOrder) {
  // The keys are given out of declared order, and "other" and "extra" are not declared at all, so
  // the save below shows both the reordering and the dropping.
  put(path(),
      R"({"other":1,"subnets":[)"
      R"({"user":"u","created":"1700000000","epoch":7,"seed_hex":"00112233445566778899aabbccddeeff01234567",)"
      R"("name":"alpha","hide_new_endpoints":true,"prev_seed_hex":"ff","extra":[1]},)"
      R"({"name":"beta","seed_hex":"zz","epoch":0,"created":"5","user":null}]})");
  SubnetStore store = SubnetStore::load(env());
  ASSERT_EQ(store.subnets.size(), 2u);
  // A null is accepted for an optional key and reads as absent. A defaulted key that is left out,
  // as on the next line, takes its default.
  EXPECT_EQ(store.subnets[1].user, std::nullopt);
  EXPECT_FALSE(store.subnets[1].hide_new_endpoints);
  EXPECT_EQ(store.subnets[0].seed(), parse_seed_hex(kSeedHex));
  EXPECT_EQ(store.subnets[1].seed(), std::nullopt);  // malformed, but kept
  ASSERT_TRUE(store.save(env()).has_value());
  // Absent optionals get no line, so beta shows neither `prev_seed_hex` nor `user`, while the
  // defaulted flag is written even when false. The short "ff" and the malformed "zz" come back
  // unchanged, because seed texts are stored as given.
  EXPECT_EQ(read(path()),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"alpha\",\n"
            "      \"seed_hex\": \"00112233445566778899aabbccddeeff01234567\",\n"
            "      \"epoch\": 7,\n"
            "      \"prev_seed_hex\": \"ff\",\n"
            "      \"user\": \"u\",\n"
            "      \"created\": \"1700000000\",\n"
            "      \"hide_new_endpoints\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"beta\",\n"
            "      \"seed_hex\": \"zz\",\n"
            "      \"epoch\": 0,\n"
            "      \"created\": \"5\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    }\n"
            "  ]\n"
            "}");
}

// One damaged record, or a damaged file, loads as the empty store.
TEST_F(SubnetTest, DamagedFilesLoadAsEmpty) {
  // The seed "00" is one byte, far too short for `seed()`, yet the record loads. The refusals
  // below therefore come from the damage in their own text and not from the seed.
  const std::string good = R"({"name":"a","seed_hex":"00","epoch":1,"created":"5"})";
  put(path(), R"({"subnets":[)" + good + "]}");
  ASSERT_EQ(SubnetStore::load(env()).subnets.size(), 1u);  // the baseline reads

  // The less obvious cases: 1.0 is refused although it is whole; 18446744073709551616 is 2^64, one
  // more than `uint64_t` holds; null is refused for a defaulted key, unlike an optional one; \xc3
  // opens a two-byte UTF-8 sequence that the closing quote cuts short; and a second value after
  // the document counts as damage.
  const std::string bad[] = {
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})",  // no created
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":"1","created":"5"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":-1,"created":"5"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1.0,"created":"5"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":18446744073709551616,"created":"5"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5","name":"b"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5",)"
      R"("hide_new_endpoints":null}]})",
      R"({"subnets":[)" + good + R"(],"subnets":[]})",
      R"({"subnets":[)" + good + R"(,7]})",
      R"({"subnets":[)" + good + "]} {}",
      "{\"subnets\":[{\"name\":\"\xc3\",\"seed_hex\":\"00\",\"epoch\":1,\"created\":\"5\"}]}",
      R"({"subnets":null})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // The file is written afresh in each round, since loading a damaged one moves it aside.
    put(path(), text);
    EXPECT_TRUE(SubnetStore::load(env()).subnets.empty());
  }
  // This file is sound: the undeclared key is dropped and the missing `subnets` takes its default,
  // the empty list.
  put(path(), R"({"other":[1,2]})");
  EXPECT_TRUE(SubnetStore::load(env()).subnets.empty());
}

// A repeated key that the record does not declare is dropped with everything inside it,
// repeats included: they must not be charged to a record read later.
TEST_F(SubnetTest, RepeatsInsideADroppedUndeclaredKeyDoNotRefuseTheFile) {
  const std::string rec = R"("seed_hex":"00112233445566778899aabbccddeeff01234567","epoch":1,)"
                          R"("created":"5")";
  // The repeated inner key is called "name" like a declared one, and "meta" itself comes twice.
  // Records b and c follow so that a repeat wrongly carried forward would hit one of them.
  put(path(), R"({"subnets":[{"name":"a",)" + rec + R"(,"meta":{"name":1,"name":2},"meta":0},)"
              R"({"name":"b",)" + rec + R"(},{"name":"c",)" + rec + "}]}");
  // `try_load` keeps the error text for the message. A file taken for damaged would still succeed
  // here, as an empty store, so the count and the file's presence are checked as well.
  auto loaded = SubnetStore::try_load(env());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_EQ(loaded->subnets.size(), 3u);
  EXPECT_EQ(loaded->subnets[2].name, "c");
  EXPECT_TRUE(fs::exists(path()));  // read as it is, not moved aside
}

TEST_F(SubnetTest, AddRefusesAPresentNameByteForByte) {
  SubnetStore store;
  const Seed seed = *parse_seed_hex(kSeedHex);
  auto added = store.add("alpha", seed, 3);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)->seed_hex, kSeedHex);
  EXPECT_EQ((*added)->epoch, 3u);
  EXPECT_FALSE((*added)->prev_seed_hex || (*added)->user || (*added)->hide_new_endpoints);
  ASSERT_FALSE((*added)->created.empty());
  // `created` comes from the clock, so only its form can be checked: not empty, and digits
  // throughout.
  EXPECT_EQ((*added)->created.find_first_not_of("0123456789"), std::string::npos);
  (*added)->user = "kept";  // the record returned is the store's own
  EXPECT_EQ(store.find("alpha")->user, "kept");

  Seed other{};
  // Seed and epoch differ from the first call, so a refusal that still overwrote the record would
  // show in the checks below.
  auto again = store.add("alpha", other, 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SubnetError::already_exists("alpha"));
  EXPECT_EQ(again.error().display(), "subnet already exists: alpha");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].seed_hex, kSeedHex);

  EXPECT_TRUE(store.add("Alpha", other, 9).has_value());
  EXPECT_EQ(store.subnets.size(), 2u);
  EXPECT_EQ(store.find("ALPHA"), nullptr);
}

TEST_F(SubnetTest, FailedSaveIsIoAndKeepsTheFile) {
  put(path(), R"({"subnets":[]})");
  // The file's directory cannot be made: its parent is a regular file.
  put(dir_ / "plain", "x");
  SubnetStore store;
  auto saved = store.save_to(dir_ / "plain" / "identity" / "subnet.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, SubnetError::Kind::Io);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test. The
  // system's wording varies, so the next line compares with the error's own text.
  EXPECT_EQ(saved.error().display().rfind("subnet store io: ", 0), 0u);
  EXPECT_EQ(saved.error().display(), "subnet store io: " + saved.error().text);
}

TEST(SeedHexTest, ParseTable) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {std::string(kSeedHex), true},
      {"00112233445566778899AABBCCDDEEFF01234567", true},
      {std::string(kSeedHex.substr(1)), false},   // 39
      {std::string(kSeedHex) + "0", false},       // 41
      {"00112233445566778899aabbccddeeff0123456g", false},
      {"00112233445566778899aabbccddeeff012345\xc3\xa9", false},  // 40 bytes, not ASCII
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Seed> seed = parse_seed_hex(c.text);
    ASSERT_EQ(seed.has_value(), c.parses);
    if (seed) {
      std::string lower = c.text;
      // `std::tolower` is undefined for negative values other than EOF, and plain `char` may be
      // signed, hence the cast. Lowering is needed because an upper-case input comes back from
      // `seed_to_hex` in lower case.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(seed_to_hex(*seed), lower);
    }
  }
  Seed s{};
  s[0] = 15;
  // 15 must print as "0f": a dropped leading zero would shift the digits after it and shorten the
  // text.
  EXPECT_EQ(seed_to_hex(s).substr(0, 4), "0f00");
}

TEST(UnixSecsTest, WholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_secs_string(system_clock::time_point(milliseconds(1999))), "1");
  EXPECT_EQ(unix_secs_string(system_clock::time_point(milliseconds(1700000000123))),
            "1700000000");
  // Exactly -5 seconds, so the "0" comes from the clamp and not from rounding.
  EXPECT_EQ(unix_secs_string(system_clock::time_point(milliseconds(-5000))), "0");
  EXPECT_EQ(unix_secs_string(system_clock::time_point()), "0");
}

}  // namespace
}  // namespace qor::subnet
