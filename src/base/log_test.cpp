#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/log_test_util.h"

namespace qor {
namespace {

// Reads an escaped line back into the text that was logged; nothing when the line holds a
// backslash that starts no escape, which an unambiguous writer never produces.
std::optional<std::string> unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out.push_back(line[i]);
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        const std::string hex(line.substr(i + 1, 2));
        if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

TEST(LogTest, ControlCharactersAndTheBackslashAreEscapedAndEverythingElseStays) {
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
      // UTF-8 (an em dash, an ellipsis) stays as it is.
      {"rate-limited \u2014 retry in 2s \u2026", "rate-limited \u2014 retry in 2s \u2026"},
      // A peer's literal backslash-n must not read as an escaped line feed, nor a literal
      // "\x07" as a bell.
      {"name \\n", "name \\\\n"},
      {"C:\\path\\x07", "C:\\\\path\\\\x07"},
      {"\\", "\\\\"},
      {"\\\n", "\\\\\\n"},  // a backslash, then a real line feed
      {"end\\", "end\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string escaped = escape_controls(c.in);
    EXPECT_EQ(escaped, c.out);
    // Every line reads back to exactly what was logged.
    EXPECT_EQ(unescape(escaped), std::optional<std::string>(c.in));
  }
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
