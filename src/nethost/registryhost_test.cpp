/*
 * Checks the registry repair from its pure helpers up to whole runs on real files in a temporary
 * home. The first tests call the matching, path and notice functions directly. The fixture tests
 * then put a registry and sometimes an eviction list on disk, run the repair and compare the
 * files, the roster's tombstones and the captured notice lines with what is expected. Failing
 * renames and the pauses between them are played through ReplaceSeams, so the retry path runs
 * without real waiting.
 */
#include "nethost/registryhost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log_test_util.h"
#include "nethost/nethost_test_util.h"

namespace qor::registryhost {
namespace {

namespace fs = std::filesystem;
using registry::Instance;
using registry::SubnetRegistry;

// The ids differ in their first letter, so the eight characters shown in a notice tell them apart,
// and their order in the eviction list is plain.
const std::string kJoiner(64, 'j');
const std::string kOld(64, 'o');
const std::string kOther(64, 'p');
const wire::Intro kIntro{"laptop", std::string(64, 'm')};

// Passing std::nullopt leaves the label or machine id absent, which is a different case from a
// value that does not match.
Instance inst(std::string node, std::optional<std::string> label, std::optional<std::string> mid) {
  Instance i;
  i.node = std::move(node);
  i.node_label = std::move(label);
  i.machine_id = std::move(mid);
  return i;
}

using qor::testing::LineCapture;
using nethost::testing::put;
using nethost::testing::read;

TEST(RegistryHostTest, StaleNodesNeedTheLabelAndTheMachineIdAndAreNeverTheJoiner) {
  SubnetRegistry reg;
  // Key "b" is filled first but visited second, as by_id is walked in key order. kOld stands under
  // both keys and must come out once, ahead of kOther.
  reg.by_id["b"] = {inst(kOther, "laptop", kIntro.machine_id),
                    inst(kOld, "laptop", kIntro.machine_id)};
  reg.by_id["a"] = {inst(kOld, "laptop", kIntro.machine_id),       // found first: key "a"
                    inst(kJoiner, "laptop", kIntro.machine_id),    // the joiner itself
                    inst("label-only", "laptop", std::nullopt),    // no machine id
                    inst("other-mid", "laptop", "x"),              // another machine id
                    inst("mid-only", std::nullopt, kIntro.machine_id),
                    inst("other-label", "desk", kIntro.machine_id)};
  EXPECT_EQ(stale_nodes(reg, kIntro, kJoiner), (std::vector<std::string>{kOld, kOther}));
  // An intro that matches no instance gives an empty result, the case in which repair_evict stops
  // without writing.
  EXPECT_TRUE(stale_nodes(reg, wire::Intro{"nobody", "none"}, kJoiner).empty());
}

TEST(RegistryHostTest, RegistryFileNamesThatLeaveTheDirectoryAreRefused) {
  const fs::path dir = "/r";
  EXPECT_EQ(registry_file_path(dir, "home"), fs::path("/r/home.json"));
  EXPECT_EQ(registry_file_path(dir, "a.b"), fs::path("/r/a.b.json"));
  // "a..b" would stay inside the directory but is refused all the same, because the check looks
  // for ".." anywhere in the name.
  for (const char* bad : {"", "../x", "a/b", "a\\b", "..", "a..b", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(registry_file_path(dir, bad), std::nullopt);
  }
  // The length is given because a plain C string would end at the NUL and arrive as the valid name
  // "a".
  EXPECT_EQ(registry_file_path(dir, std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(replace_temp_path("/r/home.json"), fs::path("/r/home.json.tmp"));
  EXPECT_EQ(replace_temp_path("/r/repair-evict.meta"), fs::path("/r/repair-evict.json.tmp"));
}

TEST(RegistryHostTest, NoticeShowsEightCharactersWithoutCuttingOne) {
  // Eighteen bytes in nine characters: eight characters are 16 bytes, whereas a cut after eight
  // bytes would show just four of them.
  const std::string wide = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 9 two-byte
  EXPECT_EQ(rekeyed_line("home", wire::Intro{"a very long label that is shown whole", wide}, kOld,
                         "short"),
            "MACHINE_REKEYED:home machine 'a very long label that is shown whole' (id "
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026): last seen as oooooooo\u2026, "
            "now presents short\u2026 (roster tombstoned \u2014 awareness only, not a block)");
}

// The fixture does not create the registry directory itself, and the test that expects nothing to
// be created depends on that.
class RepairTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.dir() / "registry"; }
  fs::path file() const { return dir() / "home.json"; }
  fs::path evict() const { return dir() / "repair-evict.meta"; }

  void put_registry(const SubnetRegistry& reg) { put(file(), registry::write_text(reg).value()); }
  SubnetRegistry registry_now() const { return registry::read_text(read(file())).value(); }

  nethost::testing::TempHome home_;
};

TEST_F(RepairTest, EvictsEveryInstanceOfTheOldNodeTombstonesItAndListsIt) {
  SubnetRegistry reg;
  reg.by_id["k1"] = {inst(kOld, "laptop", kIntro.machine_id)};
  // Under one key stand the joiner, the old node and an unrelated machine, so the pruning has to
  // take the middle entry and keep its neighbours.
  reg.by_id["k2"] = {inst(kJoiner, "laptop", kIntro.machine_id),
                     inst(kOld, "laptop", kIntro.machine_id), inst(kOther, "desk", "d")};
  reg.node_labels[kOld] = registry::NodeLabel{"laptop", 3};
  put_registry(reg);
  // An id already in the list shows that the repair merges with it; kOld begins with "o" and so
  // must land before "zzz".
  put(evict(), "[\n  \"zzz\"\n]");
  roster::RosterStore roster;

  LineCapture lines;
  // Read before the repair, so the tombstone's stamp can be equal or later but not earlier.
  const auto before = std::stoull(subnet::unix_secs_now_string());
  repair_evict(roster, "home", kJoiner, kIntro, dir());

  SubnetRegistry after = registry_now();
  EXPECT_EQ(after.by_id.count("k1"), 0u);  // nothing left under it
  ASSERT_EQ(after.by_id.count("k2"), 1u);
  // Entries 0 and 2 of the original remain, unchanged and in their stored order.
  EXPECT_EQ(after.by_id["k2"], (std::vector<Instance>{reg.by_id["k2"][0], reg.by_id["k2"][2]}));
  // Pruning removes instances only: the label entry of the evicted node is still there.
  EXPECT_EQ(after.node_labels, reg.node_labels);
  EXPECT_EQ(read(file()), registry::write_text(after).value());  // two-space indented

  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].subnet, "home");
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, kOld);
  EXPECT_GE(std::stoull(roster.tombstones[0].stamp), before);
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{rekeyed_line("home", kIntro, kOld, kJoiner)}));
  EXPECT_EQ(read(evict()), "[\n  \"" + kOld + "\",\n  \"zzz\"\n]");
  EXPECT_FALSE(fs::exists(replace_temp_path(file())));

  // Once more with the node back in the file: no repeat in the list, no second tombstone.
  put_registry(reg);
  // The same roster is used again, so this run meets the tombstone of the first and must not add
  // another.
  repair_evict(roster, "home", kJoiner, kIntro, dir());
  EXPECT_EQ(read(evict()), "[\n  \"" + kOld + "\",\n  \"zzz\"\n]");
  EXPECT_EQ(roster.tombstones.size(), 1u);
}

TEST_F(RepairTest, NothingIsWrittenWithoutARegistryFileOrAMatch) {
  roster::RosterStore roster;
  LineCapture lines;
  // No registry directory at all: nothing is created, not even a lock file.
  repair_evict(roster, "home", kJoiner, kIntro, dir());
  // The directory would exist if the repair had taken a lock or written a file before looking for
  // the registry.
  EXPECT_FALSE(fs::exists(dir()));

  // A file that is not a document, and a document without a match: left as they are.
  for (const std::string& text :
       {std::string("{not json"),
        registry::write_text(SubnetRegistry{{{"k", {inst(kOld, "desk", kIntro.machine_id)}}}, {}})
            .value()}) {
    // The second text has the right machine id but the label "desk" instead of "laptop", so it
    // parses and still yields no stale node.
    put(file(), text);
    repair_evict(roster, "home", kJoiner, kIntro, dir());
    EXPECT_EQ(read(file()), text);
    EXPECT_FALSE(fs::exists(evict()));
  }
  // The roster and the captured lines are shared by all three cases, so one check at the end
  // covers them together.
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(RepairTest, AnUnreadableEvictionListStartsAgainAndAFailedRegistryWriteGoesOn) {
  SubnetRegistry reg;
  reg.by_id["k"] = {inst(kOld, "laptop", kIntro.machine_id)};
  put_registry(reg);
  const std::string original = read(file());
  // This is valid JSON but not an array, so its content is dropped and the new list holds kOld
  // alone.
  put(evict(), "{\"not\": \"a list\"}");
  roster::RosterStore roster;
  LineCapture lines;

  // Every rename of the registry file fails; the list's rename goes through.
  std::vector<std::chrono::milliseconds> pauses;
  // The first seam fails by target path, which lets one repair see both a failing and a succeeding
  // rename; the second records each pause instead of sleeping.
  ReplaceSeams seams{
      [&](const fs::path& from, const fs::path& to) -> atomic::OsStatus {
        if (to == file()) return std::unexpected(EACCES);
        fs::rename(from, to);
        return {};
      },
      [&](std::chrono::milliseconds d) { pauses.push_back(d); }};
  repair_evict(roster, "home", kJoiner, kIntro, dir(), seams);

  using std::chrono::milliseconds;
  // Five failed renames of the registry give these four pauses. The list's rename succeeds at the
  // first try and adds none.
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(20), milliseconds(40),
                                               milliseconds(80), milliseconds(160)}));
  EXPECT_EQ(read(file()), original);
  EXPECT_TRUE(fs::exists(replace_temp_path(file())));  // left in place
  EXPECT_EQ(read(evict()), "[\n  \"" + kOld + "\"\n]");
  // The tombstone and the notice come before the registry write, so its failure takes neither
  // back.
  EXPECT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(lines.lines().size(), 1u);
}

TEST_F(RepairTest, WriteReplaceReturnsTheLastRenameFailure) {
  // write_replace does not create directories, so without this the temporary file could not be
  // opened and no rename would be tried.
  fs::create_directories(dir());
  int calls = 0;
  ReplaceSeams seams{[&](const fs::path&, const fs::path&) -> atomic::OsStatus {
                       ++calls;
                       return std::unexpected(EBUSY);
                     },
                     [](std::chrono::milliseconds) {}};
  const std::string body = "{}";
  auto r = write_replace(file(), std::span(reinterpret_cast<const uint8_t*>(body.data()), 2),
                         seams);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 5);
  // The temporary file was written in full before the first rename and stays after the last, while
  // the target was never made.
  EXPECT_EQ(read(replace_temp_path(file())), "{}");
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace qor::registryhost
