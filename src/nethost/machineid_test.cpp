#include "nethost/machineid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "nethost/nethost_test_util.h"

namespace qor::machineid {
namespace {

namespace fs = std::filesystem;
using nethost::testing::TempHome;

using nethost::testing::put;
using nethost::testing::read;

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineIdTest, HashIsSha256OfThePrefixAndTheTrimmedText) {
  // SHA-256("qor-machine-id:abc"), computed independently.
  const std::string expected = "7e9e6caa45ad49b260267c8e0197a4bcfbb7fc34666841ca698be19d0edd5d48";
  EXPECT_EQ(hash_machine_guid("abc"), expected);
  EXPECT_EQ(hash_machine_guid(" \tabc\r\n"), expected);
  // The empty input's digest pins the hash function itself.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MachineIdTest, TheSystemIdentifierWinsAndTheFileIsNeitherReadNorMade) {
  TempHome home;
  put(home.machine_guid_path(), "  4c4c4544-0042\n");
  const fs::path file = home.identity_dir() / "machine-id";
  put(file, "from-the-file");

  EXPECT_EQ(machine_id(home.env(), home.machine_guid_path()), hash_machine_guid("4c4c4544-0042"));
  EXPECT_EQ(read(file), "from-the-file");
  fs::remove(file);
  EXPECT_EQ(machine_id(home.env(), home.machine_guid_path()), hash_machine_guid("4c4c4544-0042"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(MachineIdTest, WithoutASystemIdentifierTheFileIsMadeOnceAndTheIdStaysTheSame) {
  TempHome home;
  // Blank, and too long to be a value: both fall back to the file.
  for (const std::string& guid : {std::string("  \n"), std::string(128, 'g')}) {
    SCOPED_TRACE(guid.size());
    put(home.machine_guid_path(), guid);
    const fs::path file = home.identity_dir() / "machine-id";
    fs::remove(file);

    auto first = machine_id(home.env(), home.machine_guid_path());
    ASSERT_TRUE(first.has_value());
    const std::string stored = read(file);
    EXPECT_TRUE(is_lower_hex64(stored)) << stored;  // no line end either
    EXPECT_TRUE(is_lower_hex64(*first));
    EXPECT_EQ(*first, hash_machine_guid(stored));
    EXPECT_NE(*first, stored);  // derived, never the file's text

    EXPECT_EQ(machine_id(home.env(), home.machine_guid_path()), first);
    EXPECT_EQ(read(file), stored);
  }
}

TEST(MachineIdTest, FileTextIsTrimmedAndABlankOrBrokenFileIsReplaced) {
  TempHome home;  // no system identifier file at all
  const fs::path file = home.identity_dir() / "machine-id";
  put(file, "  my-machine \r\n");
  EXPECT_EQ(machine_id(home.env(), home.machine_guid_path()), hash_machine_guid("my-machine"));
  EXPECT_EQ(read(file), "  my-machine \r\n");

  for (const std::string& bad : {std::string(" \n\t "), std::string("\xff\xfe")}) {
    put(file, bad);
    auto id = machine_id(home.env(), home.machine_guid_path());
    const std::string fresh = read(file);
    EXPECT_TRUE(is_lower_hex64(fresh));
    EXPECT_EQ(id, hash_machine_guid(fresh));
  }
}

TEST(MachineIdTest, AbsentWhenTheFileCannotBeMade) {
  TempHome home;
  // The data root is a plain file: no identity directory can be made under it.
  put(home.dir() / "root", "not a directory");
  EXPECT_EQ(machine_id(home.env(), home.machine_guid_path()), std::nullopt);
}

}  // namespace
}  // namespace qor::machineid
