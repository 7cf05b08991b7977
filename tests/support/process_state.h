// Whether a process of another's runs, for tests that check that something ended took its
// processes along: a process is named by its pid and its start time, so that a pid reused by a
// newcomer never passes for the process the test meant.
//
//   const auto since = qor::testing::running_since(pid);           // while it runs
//   ... end what owns it ...
//   EXPECT_TRUE(eventually([&] { return running_since(pid) != since; }));
//
// Header-only.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qor::testing {

// What identifies the process `pid` now: its start time, or nothing once it has gone (a zombie
// has gone too: it runs nothing and only waits for its parent, maybe not this process, to reap
// it).
inline std::optional<std::string> running_since(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The fields after the command name, which is in parentheses and may hold blanks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields[19];  // starttime
}

}  // namespace qor::testing
