#include "store/peeraddrs.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "store/store_test_util.h"

namespace qor::peeraddrs {
namespace {

namespace fs = std::filesystem;

Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Which second addresses count as a change from the first.
TEST(PeerAddrChangeTest, ChangeRules) {
  struct Case {
    const char* stored;
    const char* given;
    bool changed;
  };
  const Case cases[] = {
      {R"({"id":"k","addrs":["1.2.3.4:5"]})", R"({"addrs":["1.2.3.4:5"],"id":"k"})", false},
      {"1", "1.0", true},
      {"1.0", "1", true},
      {"1.0", "1e0", false},
      {"1.5", "1.5", false},
      {"-3", "-3", false},
      {"[1,2]", "[2,1]", true},
      {R"({"a":{"b":1,"c":[true,null]}})", R"({"a":{"c":[true,null],"b":1}})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", true},
      {R"("x")", R"("X")", true},
      {"null", "false", true},
      {"0", "false", true},
      {"{}", "[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " then " + c.given);
    PeerAddrStore store;
    EXPECT_TRUE(store.record("peer", parsed(c.stored)));
    EXPECT_EQ(store.record("peer", parsed(c.given)), c.changed);
    // The store holds the given value's form after a change, the stored one otherwise.
    EXPECT_EQ(store.addrs.at("peer").dump(), parsed(c.changed ? c.given : c.stored).dump());
  }
  // A caller's integer (signed in memory) equals a parsed one (unsigned) of the same value.
  EXPECT_TRUE(same_json(Json(5), parsed("5")));
  EXPECT_FALSE(same_json(Json(-1), Json(static_cast<uint64_t>(UINT64_MAX))));
}

class PeerAddrFileTest : public store_testing::TempRoot {
 protected:
  fs::path path() const { return peer_addrs_path(env()); }
};

TEST_F(PeerAddrFileTest, RecordCreatesTheFileAndSkipsUnchangedAddresses) {
  EXPECT_EQ(path(), root_ / "identity" / "peer-addrs.json");
  ASSERT_TRUE(record_peer_addr(path(), "b", parsed(R"({"port":1,"id":"x"})")).has_value());
  EXPECT_EQ(read(path()), "{\n  \"addrs\": {\n    \"b\": {\n      \"port\": 1,\n"
                          "      \"id\": \"x\"\n    }\n  }\n}");
  EXPECT_EQ(perms_of(root_ / "identity"), fs::perms::owner_all);

  // The same address, its members reordered: success without touching the file.
  fs::last_write_time(path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(path());
  ASSERT_TRUE(record_peer_addr(path(), "b", parsed(R"({"id":"x","port":1})")).has_value());
  EXPECT_EQ(fs::last_write_time(path()), stamp);

  // Keys are written in byte order: upper case before lower case.
  ASSERT_TRUE(record_peer_addr(path(), "a", parsed("1")).has_value());
  ASSERT_TRUE(record_peer_addr(path(), "Z", parsed("[]")).has_value());
  EXPECT_EQ(read(path()), "{\n  \"addrs\": {\n    \"Z\": [],\n    \"a\": 1,\n    \"b\": {\n"
                          "      \"port\": 1,\n      \"id\": \"x\"\n    }\n  }\n}");
  EXPECT_NE(fs::last_write_time(path()), stamp);
}

TEST_F(PeerAddrFileTest, DamagedFilesLoadAsEmpty) {
  put(path(), R"({"other":1,"addrs":{"k":1,"j":2,"k":3}})");
  PeerAddrStore store = PeerAddrStore::load_from(path());
  EXPECT_EQ(store.addrs.size(), 2u);
  EXPECT_EQ(store.addrs.at("k").dump(), "3");  // a repeated peer key keeps its last value

  for (const char* bad : {R"({"addrs":{"k":1},"addrs":{}})", R"({"addrs":[]})",
                          R"({"addrs":{"k":1}} x)", "{\"addrs\":{\"\xff\":1}}", "",
                          R"({"addrs":null})"}) {
    SCOPED_TRACE(bad);
    put(path(), bad);
    EXPECT_TRUE(PeerAddrStore::load_from(path()).addrs.empty());
  }
  // Recording on a damaged file writes a file holding only the new key.
  put(path(), "{not json");
  ASSERT_TRUE(record_peer_addr(path(), "k", parsed("2")).has_value());
  EXPECT_EQ(read(path()), "{\n  \"addrs\": {\n    \"k\": 2\n  }\n}");
  // No file, or no `addrs`, is an empty store.
  put(path(), "{}");
  EXPECT_TRUE(PeerAddrStore::load_from(path()).addrs.empty());
  EXPECT_TRUE(PeerAddrStore::load_from(dir_ / "absent.json").addrs.empty());
}

}  // namespace
}  // namespace qor::peeraddrs
