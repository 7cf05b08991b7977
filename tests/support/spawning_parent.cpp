// A parent for the tests of how children end: it starts two children that ignore their input,
// SIGTERM and SIGHUP (one with pipes, one on a pseudo-terminal), and a third in a process group
// of its own that leaves a helper ignoring them in the background; prints the pids of the two
// and of the helper, one a line, once all run the program that ignores them, and then waits to
// be killed.
//
//   qor_spawning_parent
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/pty.h"

namespace {

const char* const kStubborn = "trap '' TERM HUP; exec sleep 100000";
// Names its helper on its output.
const char* const kLeavesHelper = "trap '' TERM HUP; sleep 100000 & echo $!; exec sleep 100000";

// Waits (10 s at most) until `pid` runs `sleep`, past the shell that set up its signals.
void wait_for_sleep(uint32_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sleep") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  using qor::platform::Command;
  auto piped = qor::platform::ChildProcess::spawn_piped(Command("sh").arg("-c").arg(kStubborn));
  if (!piped) {
    std::fprintf(stderr, "spawn_piped: %s\n", piped.error().message.c_str());
    return 1;
  }
  auto pty = qor::platform::open_pty({24, 80, 0, 0});
  if (!pty) return 1;
  auto on_pty = pty->spawn(Command("sh").arg("-c").arg(kStubborn));
  if (!on_pty) {
    std::fprintf(stderr, "pty spawn: %s\n", on_pty.error().message.c_str());
    return 1;
  }
  pty->release_slave();
  auto grouped = qor::platform::ChildProcess::spawn_piped(
      Command("sh").arg("-c").arg(kLeavesHelper), qor::platform::ProcessGroup::Own);
  if (!grouped) {
    std::fprintf(stderr, "spawn_piped in a group: %s\n", grouped.error().message.c_str());
    return 1;
  }
  std::string helper;
  uint8_t c = 0;
  while (helper.empty() || helper.back() != '\n') {
    auto n = grouped->stdout_pipe->read(std::span(&c, 1));
    if (!n || *n == 0) return 1;
    helper.push_back(static_cast<char>(c));
  }
  helper.pop_back();
  wait_for_sleep(piped->process.pid());
  wait_for_sleep(on_pty->pid());
  wait_for_sleep(static_cast<uint32_t>(std::stoul(helper)));
  std::printf("%u\n%u\n%s\n", piped->process.pid(), on_pty->pid(), helper.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
