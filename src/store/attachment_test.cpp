/*
 * Checks how three small inputs are read: the list of detached subnet names in a JSON file, the
 * epoch number in a text file, and the machine name from an environment lookup. The file-based
 * tests write under the fixture's temporary root and load through its `env()`, while the tables
 * call the parsers directly. Across all three, missing or malformed input gives a neutral result
 * (empty set, 0 or no name) instead of an error.
 */
#include "store/attachment.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store_test_util.h"

namespace qor::attachment {
namespace {

namespace fs = std::filesystem;

subnet::SubnetRecord named(std::string name) {
  subnet::SubnetRecord r;
  r.name = std::move(name);
  return r;
}

std::vector<std::string> names(const std::vector<subnet::SubnetRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

class AttachmentTest : public store_testing::TempRoot {};

TEST_F(AttachmentTest, DetachedNamesAreASetAndDropTheirSubnets) {
  EXPECT_EQ(attachment_path(env()), root_ / "identity" / "attachment.json");
  // "beta" is listed twice and collapses in the set. Below, both "beta" records go while "Beta"
  // stays, since names compare by exact case, and the survivors keep their order.
  put(attachment_path(env()), R"({"other":true,"detached":["beta","alpha","beta"]})");
  const AttachmentStore store = AttachmentStore::load(env());
  EXPECT_EQ(store.detached, (std::set<std::string, std::less<>>{"alpha", "beta"}));
  EXPECT_TRUE(store.is_detached("beta"));
  EXPECT_FALSE(store.is_detached("Beta"));

  subnet::SubnetStore subnets;
  for (const char* n : {"gamma", "beta", "Beta", "alpha", "delta", "beta"}) {
    subnets.subnets.push_back(named(n));
  }
  store.retain_attached(subnets);
  EXPECT_EQ(names(subnets.subnets), (std::vector<std::string>{"gamma", "Beta", "delta"}));
}

TEST_F(AttachmentTest, MissingOrDamagedFileDetachesNothing) {
  std::vector<subnet::SubnetRecord> list{named("a"), named("b")};
  AttachmentStore::load(env()).retain_attached(list);  // no file
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));

  // One bad element or a repeated key discards the whole list, so "a" stays attached in each case.
  for (const char* bad : {R"({"detached":["a"],"detached":["b"]})", R"({"detached":["a",1]})",
                          R"({"detached":"a"})", R"({"detached":["a"]}])", "{}"}) {
    SCOPED_TRACE(bad);
    put(attachment_path(env()), bad);
    EXPECT_TRUE(AttachmentStore::load(env()).detached.empty());
  }
}

TEST(EpochTest, ParseTable) {
  struct Case {
    const char* text;
    uint64_t value;
  };
  // 18446744073709551616 would give 0 even by wrapping round; 99999999999999999999 would wrap to
  // 7766279631452241919, so that row proves overflow is refused. Some literals are split because a
  // hex escape would swallow a following digit.
  const Case cases[] = {
      {"42\n", 42},
      {"0042", 42},
      {" \t42\r\n", 42},
      {"\xe3\x80\x80" "7\xc2\xa0", 7},  // ideographic space before, no-break space after
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"  ", 0},
      {"-1", 0},
      {"+1", 0},
      {"4 2", 0},
      {"42x", 0},
      {"0x2a", 0},
      {"\xff" "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_epoch(c.text), c.value);
  }
}

TEST_F(AttachmentTest, EpochFileLoads) {
  EXPECT_EQ(Epoch::load(env()).value(), 0u);  // no file
  put(perch::epoch_path(env()), "12\n");
  EXPECT_EQ(Epoch::load(env()).value(), 12u);
  EXPECT_EQ(Epoch::load_from(perch::epoch_path(env())), Epoch(12));
}

TEST(MachineNameTest, TrimmedComputerName) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> name;
  };
  // Only the ends are trimmed, so the space inside "my host" stays; one invalid UTF-8 byte refuses
  // the whole name.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\xe2\x80\x83", std::nullopt},  // em space
      {"HOST ", "HOST"},
      {"  my host\t", "my host"},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"bad\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Answers for COMPUTERNAME alone, so reading another variable would fail the rows that expect
    // a name.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "COMPUTERNAME" ? c.value : std::nullopt;
    };
    EXPECT_EQ(machine_name(env), c.name);
  }
}

}  // namespace
}  // namespace qor::attachment
