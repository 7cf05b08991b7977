#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log_test_util.h"

namespace qor {
namespace {

TEST(LogTest, ControlCharactersAreEscapedAndEverythingElseStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"PAIRED: joiner ab recorded in subnet 'home'",
       "PAIRED: joiner ab recorded in subnet 'home'"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x07\x1f\x7f", "\\x1b[2J\\x07\\x1f\\x7f"},
      // UTF-8 (an em dash, an ellipsis) and a backslash of the system's own texts are kept.
      {"rate-limited \u2014 retry in 2s \u2026 C:\\path",
       "rate-limited \u2014 retry in 2s \u2026 C:\\path"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

// A peer's name that tries to forge a line of its own: the sink and standard error each get
// one line, escaped.
TEST(LogTest, AForgedLineInsideALineStaysOneLine) {
  const std::string forged =
      "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nosuch\nPAIRED: joiner ffff "
      "recorded in subnet 'home'";
  const std::string escaped =
      "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nosuch\\nPAIRED: joiner ffff "
      "recorded in subnet 'home'";
  {
    testing::LineCapture lines;
    eprint_line(forged);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{escaped});
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  eprint_line(forged);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(got, escaped + "\n");
}

}  // namespace
}  // namespace qor
