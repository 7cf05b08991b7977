// What the test process holds right now: its threads by name and its descriptors by what they
// are, for tests that check that something ended leaves nothing of its own behind.
//
//   const qor::testing::Census before = qor::testing::take_census();
//   ... start things, end them ...
//   EXPECT_TRUE(eventually([&] {
//     return take_census().at_most(before, {"qor-sess-"}, {"/dev/ptmx"});
//   }));
//
// A thread is counted by the name the kernel keeps (15 characters); a descriptor by the target of
// its /proc/self/fd link with any "[inode]" or ":[inode]" tail cut off ("/dev/ptmx",
// "anon_inode:[pidfd]" stays as it is, "socket:[123]" becomes "socket"). Header-only.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace qor::testing {

struct Census {
  std::map<std::string, size_t> threads;      // by name
  std::map<std::string, size_t> descriptors;  // by target

  size_t thread_count(const std::string& name) const {
    auto it = threads.find(name);
    return it == threads.end() ? 0 : it->second;
  }
  size_t descriptor_count(const std::string& target) const {
    auto it = descriptors.find(target);
    return it == descriptors.end() ? 0 : it->second;
  }
  // The threads whose names begin with `prefix`, all together.
  size_t threads_named(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& [name, count] : threads) n += name.starts_with(prefix) ? count : 0;
    return n;
  }
  // True when no thread whose name begins with one of `prefixes`, and no descriptor of one of
  // `targets`, is held more often than in `other`: what was there before may have ended
  // meanwhile, but nothing is left over. Threads and descriptors of other owners (a helper
  // started once for the process, a thread still naming itself) are not looked at.
  bool at_most(const Census& other, std::initializer_list<std::string_view> prefixes,
               std::initializer_list<std::string_view> targets) const {
    for (std::string_view p : prefixes) {
      if (threads_named(p) > other.threads_named(p)) return false;
    }
    for (std::string_view t : targets) {
      if (descriptor_count(std::string(t)) > other.descriptor_count(std::string(t))) return false;
    }
    return true;
  }
  // "name xN, ..." of the threads, then of the descriptors, for a failure's message.
  std::string text() const {
    std::string out = "threads:";
    for (const auto& [name, n] : threads) out += " " + name + " x" + std::to_string(n);
    out += "; descriptors:";
    for (const auto& [target, n] : descriptors) out += " " + target + " x" + std::to_string(n);
    return out;
  }
};

// The kind of a descriptor's target: sockets, pipes and the like lose their inode number.
inline std::string descriptor_kind(std::string target) {
  if (target.starts_with("anon_inode:")) return target;
  if (const size_t colon = target.find(":["); colon != std::string::npos) target.resize(colon);
  return target;
}

inline Census take_census() {
  namespace fs = std::filesystem;
  Census c;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++c.threads[name];
  }
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(fd.path(), link_ec);
    // The iterator's own descriptor is gone by the time its link is read.
    if (link_ec) continue;
    ++c.descriptors[descriptor_kind(target.string())];
  }
  return c;
}

}  // namespace qor::testing
