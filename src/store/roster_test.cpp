/*
 * Exercises the roster store first as a value in memory, then through its file. The merge, upsert
 * and tombstone tests compare whole lists, so the order and the untouched entries count as much as
 * the changed one. The file tests work in the fresh data root of `TempRoot`: they save a store or
 * put raw text at the roster's path, then check the exact bytes written, the value loaded back, or
 * the error.
 */
#include "store/roster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.h"
#include "store/store_test_util.h"

namespace qor::roster {
namespace {

namespace fs = std::filesystem;

// Fixes machine_id to "m" and last_seen to "100". The upsert test passes the same two values, so
// its results can be compared with entries built here.
RosterEntry entry(std::string subnet, std::string key, uint64_t epoch, std::string label = "L",
                  std::optional<Json> address = std::nullopt) {
  // The parameters run subnet, key, but the struct's fields start with pubkey_hex, so the first
  // two change places here. Both are strings: a mix-up would compile.
  return {std::move(key), std::move(subnet), std::move(label), "m", std::move(address), "100",
          epoch};
}

// Each inner pair starts with a string, so the braces build a JSON object and not an array of
// arrays: addr(3) is {"id":"k","port":3}.
Json addr(uint64_t port) { return Json{{"id", "k"}, {"port", port}}; }

TEST(RosterMergeTest, MergeTable) {
  struct Case {
    const char* name;
    std::vector<RosterEntry> before;
    std::vector<Tombstone> tombstones;
    RosterEntry incoming;
    MergeOutcome outcome;
    std::vector<RosterEntry> after;
  };
  // Epoch 1 with an address. `entry` leaves the address out by default, so a replacement that kept
  // the old one would show up in `after`.
  const RosterEntry a1 = entry("s1", "a", 1, "L", addr(1));
  // Tombstones are written key, subnet, stamp, while `entry` takes the subnet first. In the
  // unsigned case, 1 << 63 read as a signed number would be negative, hence below 1, and the
  // outcome would be Unchanged instead of Replaced.
  const Case cases[] = {
      {"new key is appended", {entry("s1", "b", 9)}, {}, a1, MergeOutcome::Added,
       {entry("s1", "b", 9), a1}},
      {"equal epoch does not replace", {a1}, {}, entry("s1", "a", 1, "other"),
       MergeOutcome::Unchanged, {a1}},
      {"greater epoch replaces whole, absent address too", {a1}, {}, entry("s1", "a", 2, "M"),
       MergeOutcome::Replaced, {entry("s1", "a", 2, "M")}},
      {"smaller epoch leaves label and address", {entry("s1", "a", 5, "L", addr(5))}, {},
       entry("s1", "a", 4, "M", addr(4)), MergeOutcome::Unchanged,
       {entry("s1", "a", 5, "L", addr(5))}},
      {"epochs compare unsigned", {a1}, {}, entry("s1", "a", 1ull << 63, "M"),
       MergeOutcome::Replaced, {entry("s1", "a", 1ull << 63, "M")}},
      {"same key in another subnet is another member", {a1}, {}, entry("s2", "a", 0),
       MergeOutcome::Added, {a1, entry("s2", "a", 0)}},
      {"a tombstone does not stop a merge", {}, {{"a", "s1", "7"}}, a1, MergeOutcome::Added,
       {a1}},
      {"only the first of two members with one key is replaced",
       {entry("s1", "a", 1, "first"), entry("s1", "a", 1, "second")}, {},
       entry("s1", "a", 3, "new"), MergeOutcome::Replaced,
       {entry("s1", "a", 3, "new"), entry("s1", "a", 1, "second")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RosterStore store{c.before, c.tombstones};
    EXPECT_EQ(store.merge_member(c.incoming), c.outcome);
    EXPECT_EQ(store.members, c.after);
    // Checked in every case, so a merge that adds or clears a tombstone fails even when the
    // members come out right.
    EXPECT_EQ(store.tombstones, c.tombstones);
  }
}

TEST(RosterMergeTest, UpsertReplacesWhateverTheEpoch) {
  RosterStore store{{entry("s1", "a", 9, "L", addr(1)), entry("s2", "a", 9)}, {}};
  // Epoch 1 is below the stored 9 and still wins, and the absent address clears the stored one.
  store.upsert_member("s1", "a", "N", "m", std::nullopt, "100", 1);
  // The new key goes to the end, after the s2 member, although its subnet is s1: the list is not
  // sorted or grouped.
  store.upsert_member("s1", "b", "B", "m", addr(2), "100", 0);
  EXPECT_EQ(store.members, (std::vector<RosterEntry>{entry("s1", "a", 1, "N"),
                                                     entry("s2", "a", 9),
                                                     entry("s1", "b", 0, "B", addr(2))}));
}

TEST(RosterTombstoneTest, TombstoneTable) {
  RosterStore store{{entry("s1", "a", 1)}, {}};
  store.add_tombstone("s1", "a", "10");
  store.add_tombstone("s1", "a", "20");  // the key has one: the first stamp stays
  store.add_tombstone("s2", "a", "30");
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"a", "s1", "10"}, {"a", "s2", "30"}}));
  EXPECT_EQ(store.members.size(), 1u);  // a tombstone removes no member
  EXPECT_TRUE(store.is_tombstoned("s1", "a"));
  EXPECT_FALSE(store.is_tombstoned("a", "s1"));  // subnet first, then key
  EXPECT_FALSE(store.is_tombstoned("S1", "a"));

  EXPECT_TRUE(store.clear_tombstone("s1", "a"));
  // Nothing is left to remove the second time, so the result is false.
  EXPECT_FALSE(store.clear_tombstone("s1", "a"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"a", "s2", "30"}}));

  // A loaded file may hold a key twice: clearing removes both and keeps the others' order.
  RosterStore loaded{{}, {{"x", "s", "1"}, {"a", "s", "2"}, {"y", "s", "3"}, {"a", "s", "4"}}};
  EXPECT_TRUE(loaded.clear_tombstone("s", "a"));
  EXPECT_EQ(loaded.tombstones, (std::vector<Tombstone>{{"x", "s", "1"}, {"y", "s", "3"}}));
}

class RosterFileTest : public store_testing::TempRoot {
 protected:
  // Resolved through the same environment that `save` and `load` get, so the tests look at the
  // very file the store uses.
  fs::path path() const { return perch::roster_path(env()); }
};

TEST_F(RosterFileTest, SubnetViewSavedAloneHoldsOnlyThatSubnet) {
  RosterStore store{{entry("s1", "a", 1), entry("s2", "b", 2, "L", addr(3)), entry("s1", "c", 3)},
                    {{"d", "s2", "5"}, {"e", "s1", "6"}}};
  // Kept to show that taking a view leaves the source store as it was.
  const RosterStore copy = store;
  RosterStore view = store.subnet_view("s2");
  EXPECT_EQ(store, copy);
  EXPECT_TRUE(store.subnet_view("none").members.empty());
  EXPECT_TRUE(store.subnet_view("none").tombstones.empty());

  // The fixture does not create the data root, so this save has to make both it and the identity
  // directory.
  ASSERT_TRUE(view.save(env()).has_value());
  // Compared byte for byte: fields in `json_def` order, two spaces of indent, no newline at the
  // end.
  EXPECT_EQ(read(path()),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"b\",\n"
            "      \"subnet\": \"s2\",\n"
            "      \"label\": \"L\",\n"
            "      \"machine_id\": \"m\",\n"
            "      \"address\": {\n"
            "        \"id\": \"k\",\n"
            "        \"port\": 3\n"
            "      },\n"
            "      \"last_seen\": \"100\",\n"
            "      \"lease_epoch\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"d\",\n"
            "      \"subnet\": \"s2\",\n"
            "      \"stamp\": \"5\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(RosterStore::load(env()), view);
  EXPECT_EQ(perms_of(root_ / "identity"), fs::perms::owner_all);
}

TEST_F(RosterFileTest, LoadingTable) {
  // Left without its closing brace, so that each case can add a further field or close the object
  // itself.
  const std::string member =
      R"({"pubkey_hex":"a","subnet":"s","label":"L","machine_id":"m","last_seen":"1",)"
      R"("lease_epoch":1)";
  struct Case {
    std::string text;
    const char* saved;  // what saving the loaded store writes
  };
  // The first case drops the unknown field "x", puts the fields in order and fills in the missing
  // list; the second reads a null address as absent and does not write it. The damaged ones are,
  // in turn, a missing lease_epoch, a repeated label, a repeated list, a missing stamp, a stamp
  // that is a number, and a cut-off end. One bad tombstone discards the valid member beside it
  // too: a file loads whole or not at all.
  const Case cases[] = {
      {R"({"tombstones":[{"stamp":"9","subnet":"s","pubkey_hex":"a","x":1}]})",
       "{\n  \"members\": [],\n  \"tombstones\": [\n    {\n      \"pubkey_hex\": \"a\",\n"
       "      \"subnet\": \"s\",\n      \"stamp\": \"9\"\n    }\n  ]\n}"},
      {R"({"members":[)" + member + R"(,"address":null}]})",
       "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"a\",\n      \"subnet\": \"s\",\n"
       "      \"label\": \"L\",\n      \"machine_id\": \"m\",\n      \"last_seen\": \"1\",\n"
       "      \"lease_epoch\": 1\n    }\n  ],\n  \"tombstones\": []\n}"},
      // Damaged files load as the empty store.
      {R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"L","machine_id":"m",)"
       R"("last_seen":"1"}]})",
       "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
      {R"({"members":[)" + member + R"(,"label":"M"}]})",
       "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
      {R"({"members":[)" + member + R"(}],"members":[]})",
       "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
      {R"({"members":[)" + member + R"(}],"tombstones":[{"pubkey_hex":"a","subnet":"s"}]})",
       "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
      {R"({"members":[)" + member + R"(}],"tombstones":[{"pubkey_hex":"a","subnet":"s",)"
       R"("stamp":9}]})",
       "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
      {R"({"members":[)" + member + "}]", "{\n  \"members\": [],\n  \"tombstones\": []\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(path(), c.text);
    // For damaged text the load has already moved the file aside, so the save writes a new one in
    // its place. Cases that fall within one second get numbered names from `move_aside`.
    ASSERT_TRUE(RosterStore::load(env()).save(env()).has_value());
    EXPECT_EQ(read(path()), c.saved);
  }
  fs::remove(path());
  EXPECT_EQ(RosterStore::load(env()), RosterStore{});
}

TEST_F(RosterFileTest, AddressIsKeptAsRead) {
  // Any JSON value, its object members in the order read, numbers in the form read.
  const std::string address = R"({"z":1.0,"a":[1,-2,"x",null,{"k":true}],"m":{}})";
  put(path(),
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"L","machine_id":"m",)"
      R"("address":)" + address + R"(,"last_seen":"1","lease_epoch":1}]})");
  RosterStore store = RosterStore::load(env());
  // An ASSERT ends the test here on failure, so members[0] below is not read from an empty list.
  ASSERT_EQ(store.members.size(), 1u);
  ASSERT_TRUE(store.members[0].address.has_value());
  // Sorting the keys would put "a" before "z", and normalising numbers could turn 1.0 into 1;
  // either would break this comparison.
  EXPECT_EQ(store.members[0].address->dump(), address);
}

TEST_F(RosterFileTest, FailedSaveIsIo) {
  // A regular file stands where the save needs a directory, so the parent cannot be created.
  put(dir_ / "plain", "x");
  auto saved = RosterStore{}.save_to(dir_ / "plain" / "roster.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "roster store io: " + saved.error().text);
  // The comparison above would also hold for an empty text, so this is checked separately.
  EXPECT_FALSE(saved.error().text.empty());
}

}  // namespace
}  // namespace qor::roster
