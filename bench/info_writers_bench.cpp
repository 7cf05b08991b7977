// Two processes that update one session's info.json under its lock, as two honest writers would.
//
// Each round makes a fresh perch with a record, then forks two writers that each run N updates
// through the store's own `update_info` (the default bound, `info::INFO_LOCK_WAIT`), one right
// after the other, and report how many failed and their longest wait. Goal: no failed update
// in any round.
//
//   info_writers_bench [--rounds R] [--updates N]     (defaults: 20 rounds of 1000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "store/info.h"

namespace {

using Clock = std::chrono::steady_clock;

// One writer's run; its exit status is the number of failed updates (at most 255). The longest
// update goes to `report` in microseconds.
[[noreturn]] void writer(const std::filesystem::path& perch, int updates, int report, int who) {
  int failed = 0;
  long longest_us = 0;
  for (int i = 0; i < updates; ++i) {
    const auto start = Clock::now();
    qor::Status done = qor::info::update_info(perch, [&](qor::info::InfoJson& r) {
      r.viewer_count = static_cast<uint32_t>(who * 100000 + i + 1);
    });
    const long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    longest_us = std::max(longest_us, us);
    if (!done) ++failed;
  }
  if (::write(report, &longest_us, sizeof longest_us) != sizeof longest_us) std::_Exit(255);
  std::_Exit(std::min(failed, 255));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int updates = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--updates") updates = std::atoi(argv[i + 1]);
  }
  qor::bench::TempDir dir("qor-info-writers");
  int failed_rounds = 0;
  long worst_us = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::filesystem::path perch = dir.path() / ("perch-" + std::to_string(round));
    std::filesystem::create_directories(perch);
    qor::info::InfoJson record;
    record.id = "bench";
    record.started = "0";
    record.pid = qor::info::PidValue::number(1);
    record.session_id = "1";
    record.state = "running";
    if (!qor::info::write_info(perch, record)) return 1;
    int pipes[2][2];
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
      if (::pipe(pipes[w]) != 0) return 1;
      pids[w] = ::fork();
      if (pids[w] < 0) return 1;
      if (pids[w] == 0) writer(perch, updates, pipes[w][1], w + 1);
      ::close(pipes[w][1]);
    }
    int failed = 0;
    long longest = 0;
    for (int w = 0; w < 2; ++w) {
      int status = 0;
      ::waitpid(pids[w], &status, 0);
      failed += WIFEXITED(status) ? WEXITSTATUS(status) : 255;
      long us = 0;
      if (::read(pipes[w][0], &us, sizeof us) == sizeof us) longest = std::max(longest, us);
      ::close(pipes[w][0]);
    }
    std::printf("round %2d: %d of %d updates failed, longest update %.1f ms\n", round, failed,
                2 * updates, static_cast<double>(longest) / 1000.0);
    if (failed > 0) ++failed_rounds;
    worst_us = std::max(worst_us, longest);
  }
  std::printf("%d of %d rounds with a failed update (goal: 0), longest update %.1f ms\n",
              failed_rounds, rounds, static_cast<double>(worst_us) / 1000.0);
  return 0;
}
