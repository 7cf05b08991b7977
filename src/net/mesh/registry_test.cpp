/*
 * Checks the registry's JSON reader and writer, and the pruning of instances that belong to stale
 * nodes. The text tests parse a document with read_ok, write it back with compact and compare the
 * result with the exact expected string, so field order, key order and left-out fields are all
 * pinned. The pruning and view tests skip the text and fill a SubnetRegistry in memory from inst.
 */
#include "net/mesh/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::registry {
namespace {

// The -1 selects the one-line form; without it the writer indents by two spaces. The result is
// dereferenced unchecked, so this is only for registries whose text can be written.
std::string compact(const SubnetRegistry& reg) { return *write_text(reg, -1); }

// A failed read is recorded but does not stop the test: the caller goes on with an empty registry,
// and its later checks fail too. The error text is only evaluated when the expectation fails, so
// error() is not called on a good result.
SubnetRegistry read_ok(std::string_view text) {
  auto reg = read_text(text);
  EXPECT_TRUE(reg) << text << ": " << reg.error();
  return reg ? *reg : SubnetRegistry{};
}

TEST(RegistryTest, EmptyDocumentWritesBothMapsInOrder) {
  EXPECT_EQ(compact(read_ok("{}")), R"({"by_id":{},"node_labels":{}})");
  // The default form puts each map on its own line and ends without a newline.
  EXPECT_EQ(*write_text(SubnetRegistry{}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(RegistryTest, FullRoundTripKeepsEveryFieldInDeclaredOrder) {
  // The text is already in the writer's order and has no spaces, so it can be compared byte for
  // byte with the output. 18446744073709551615 is 2^64-1, which a reader going through double
  // could not keep exactly.
  const std::string text =
      R"({"by_id":{"i1":[{"node":"n1","status":"Dormant","epoch":7,"resources":"r",)"
      R"("last_active_ms":18446744073709551615,"shell_adapters":["pwsh","bash"],)"
      R"("node_label":"desk","machine_id":"m1","endpoint_type":"cli"}]},)"
      R"("node_labels":{"n1":{"label":"Desk","epoch":2}}})";
  const SubnetRegistry reg = read_ok(text);
  // Asserted rather than expected, because the next line indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(reg.by_id.at("i1").size(), 1u);
  EXPECT_EQ(reg.by_id.at("i1")[0].status, Status::Dormant);
  EXPECT_EQ(reg.node_labels.at("n1").label, "Desk");
  EXPECT_EQ(compact(reg), text);
  // Field order of the writer does not depend on the order read.
  const SubnetRegistry shuffled = read_ok(
      R"({"node_labels":{"n1":{"epoch":2,"label":"Desk"}},"by_id":{"i1":[{"endpoint_type":"cli",)"
      R"("machine_id":"m1","node_label":"desk","shell_adapters":["pwsh","bash"],)"
      R"("last_active_ms":18446744073709551615,"resources":"r","epoch":7,"status":"Dormant",)"
      R"("node":"n1"}]}})");
  EXPECT_EQ(shuffled, reg);
  EXPECT_EQ(compact(shuffled), text);
}

TEST(RegistryTest, StatusSpellings) {
  const std::pair<const char*, Status> names[] = {{"Active", Status::Active},
                                                  {"Dormant", Status::Dormant},
                                                  {"Suspended", Status::Suspended},
                                                  {"Offline", Status::Offline}};
  for (const auto& [name, status] : names) {
    const std::string text = std::string(R"({"by_id":{"k":[{"node":"n","status":")") + name +
                             R"(","epoch":0}]}})";
    const SubnetRegistry reg = read_ok(text);
    EXPECT_EQ(reg.by_id.at("k")[0].status, status);
    // The input names only by_id, but the writer puts out both maps. The expected text is
    // therefore the input without its last brace, followed by an empty node_labels and the brace
    // again.
    EXPECT_EQ(compact(reg), text.substr(0, text.size() - 1) + R"(,"node_labels":{}})");
  }
}

TEST(RegistryTest, OptionalFieldsAreLeftOutWhenAbsentOrEmpty) {
  // An empty list and a null count as absent and are not written back, and the unknown key "note"
  // is skipped whatever it holds.
  const SubnetRegistry reg = read_ok(
      R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":1,"shell_adapters":[],)"
      R"("resources":null,"machine_id":null,"note":{"anything":[1,2]}}]}})");
  EXPECT_EQ(compact(reg),
            R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":1}]},"node_labels":{}})");
  EXPECT_FALSE(reg.by_id.at("k")[0].resources.has_value());
}

TEST(RegistryTest, MapKeysAreWrittenSortedAndARepeatedMapKeyKeepsTheLast) {
  // The second "y" replaces the first, so label 3 and epoch 3 survive. Repeating a record's field
  // or a top-level map is an error instead, as the next test shows.
  const SubnetRegistry reg = read_ok(
      R"({"by_id":{"b":[],"a":[]},"node_labels":{"y":{"label":"1","epoch":1},)"
      R"("x":{"label":"2","epoch":2},"y":{"label":"3","epoch":3}}})");
  EXPECT_EQ(compact(reg),
            R"({"by_id":{"a":[],"b":[]},"node_labels":{"x":{"label":"2","epoch":2},)"
            R"("y":{"label":"3","epoch":3}}})");
}

TEST(RegistryTest, WholeDocumentFailsOnAnyBadRecord) {
  // The number 18446744073709551616 is 2^64, one past the largest epoch, and must be refused
  // rather than wrapped to 0. Status names are case-sensitive, and a number given as a string is
  // not converted.
  const char* bad[] = {
      R"({"by_id":{"k":[{"node":"n","epoch":1}]}})",                         // no status
      R"({"by_id":{"k":[{"node":"n","status":"Busy","epoch":1}]}})",
      R"({"by_id":{"k":[{"node":"n","status":"active","epoch":1}]}})",
      R"({"by_id":{"k":[{"status":"Active","epoch":1}]}})",                   // no node
      R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":-1}]}})",
      R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":1.5}]}})",
      R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":18446744073709551616}]}})",
      R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":1,"last_active_ms":"5"}]}})",
      R"({"by_id":{"k":[{"node":"n","node":"m","status":"Active","epoch":1}]}})",  // twice
      R"({"node_labels":{"n":{"label":"x"}}})",                               // no epoch
      R"({"by_id":[],"node_labels":{}})",
      R"({"by_id":{},"by_id":{}})",
      R"([)",
  };
  for (const char* text : bad) {
    auto reg = read_text(text);
    EXPECT_FALSE(reg) << text;
    // EXPECT_FALSE lets the loop go on, so error() is only read when there is one.
    if (!reg) {
      EXPECT_FALSE(reg.error().empty());
    }
  }
}

// Everything but the node is fixed, so two instances made for the same node compare equal.
Instance inst(std::string node) {
  return Instance{std::move(node), Status::Active, 1, {}, {}, {}, {}, {}, {}};
}

TEST(RegistryTest, PruneRemovesByNodeFieldAndDropsEmptiedLists) {
  SubnetRegistry reg;
  reg.by_id["K"] = {inst("A"), inst("B"), inst("A")};
  reg.by_id["L"] = {inst("A")};
  reg.by_id["M"] = {};
  reg.by_id["N"] = {inst("C"), inst("B")};
  reg.node_labels["A"] = NodeLabel{"a", 1};
  const std::vector<std::string> stale = {"A"};
  // The count is of instances, not lists: two from K and one from L. L goes because it was
  // emptied, M because it was empty before.
  EXPECT_EQ(prune_instances(reg, stale), 3u);
  ASSERT_EQ(reg.by_id.size(), 2u);
  EXPECT_EQ(reg.by_id.at("K"), (std::vector{inst("B")}));
  EXPECT_EQ(reg.by_id.at("N"), (std::vector{inst("C"), inst("B")}));
  EXPECT_EQ(reg.node_labels.size(), 1u);  // labels are not touched

  // Nothing stale: only the already empty lists go.
  reg.by_id["E"] = {};
  // Dropping the empty list E adds nothing to the count.
  EXPECT_EQ(prune_instances(reg, {}), 0u);
  EXPECT_EQ(reg.by_id.size(), 2u);

  // Several stale nodes, in stored order of the rest.
  const std::vector<std::string> two = {"C", "B"};
  // K still holds one B and N holds C and B, which makes three and empties both lists.
  EXPECT_EQ(prune_instances(reg, two), 3u);
  EXPECT_TRUE(reg.by_id.empty());
}

TEST(RegistryTest, InstancesIterViewsTheStoredList) {
  SubnetRegistry reg;
  reg.by_id["K"] = {inst("A"), inst("B")};
  auto view = instances_iter(reg.by_id.at("K"));
  ASSERT_EQ(view.size(), 2u);
  // Equal addresses show that the view refers to the stored elements and copies nothing, so it
  // must not be used after the list changes or goes away.
  EXPECT_EQ(&view[0], &reg.by_id.at("K")[0]);
  EXPECT_EQ(view[1].node, "B");
}

TEST(RegistryTest, WriterRefusesTextNoReaderWouldTake) {
  SubnetRegistry reg;
  // The byte 0xff never occurs in UTF-8, so this node name has no valid JSON form and the write
  // fails as a whole.
  reg.by_id["K"] = {inst("\xff")};
  EXPECT_FALSE(write_text(reg));
}

}  // namespace
}  // namespace qor::registry
