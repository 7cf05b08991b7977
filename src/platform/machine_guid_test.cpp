/*
 * Each case's content goes to its own numbered file in a temporary directory, is read back through
 * machine_guid and compared as a whole optional, so a refused file and an empty one stay distinct.
 */
#include "platform/machine_guid.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

TEST(MachineGuidTest, TakesAReadableUtf8ValueThatFitsAndNothingElse) {
  const qor::testing::TempDir temp("qor-guid");
  const fs::path& dir = temp.path();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> expected;
  };
  const std::string fits(kMachineGuidMaxChars, 'a');
  // 126 one-byte letters and one two-byte letter: 127 scalar values in 128 bytes, which a limit
  // counted in bytes would refuse.
  const std::string wide_fits = std::string(kMachineGuidMaxChars - 1, 'a') + "\u00e9";
  const Case cases[] = {
      {"systemd form, untrimmed", "0123456789abcdef0123456789abcdef\n",
       "0123456789abcdef0123456789abcdef\n"},
      {"longest that fits", fits, fits},
      {"counted in characters, not bytes", wide_fits, wide_fits},
      {"one character too long", fits + "a", std::nullopt},
      {"not UTF-8", std::string("ab\xff"), std::nullopt},
      {"empty stays empty", "", ""},
      {"missing", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / ("guid-" + std::to_string(n++));
    // The temporary stream closes at the end of this statement, so the content is on file before
    // machine_guid opens it.
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    EXPECT_EQ(machine_guid(path), c.expected);
  }
  EXPECT_EQ(machine_guid(dir), std::nullopt);  // a directory is no value
}

}  // namespace
}  // namespace qor::platform
