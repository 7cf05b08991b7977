// Two processes that update one session's info.json under its lock, as two honest writers would.
//
// Each round makes a fresh perch with a record, then forks two writers that each run N updates
// through the store's own functions (the default bound, `info::INFO_LOCK_WAIT`), one right
// after the other, and report how many failed and their longest wait. Four forms of update, each
// run for every round:
//   count         `set_viewer_count`, each writer its own values
//   driver        `set_driven_by`, each writer its own names
//   backpressure  `set_input_backpressure`, set and cleared in turn
//   increment     `update_info` adding one to viewer_count, so that a lost update shows too
// Goal: no failed (or lost) update in any round.
//
//   info_writers_bench [--rounds R] [--updates N] [--form F]   (defaults: 20 rounds of 1000,
//                                                               every form)
// bench/info_writers_load.sh runs it beside two busy loops per CPU.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "store/info.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kForms = {"count", "driver", "backpressure", "increment"};

qor::Status update(const std::string& form, const std::filesystem::path& perch, int who, int i) {
  namespace info = qor::info;
  if (form == "count")
    return info::set_viewer_count(perch, static_cast<uint32_t>(who * 100000 + i + 1));
  if (form == "driver")
    return info::set_driven_by(perch, "w" + std::to_string(who) + "-" + std::to_string(i));
  if (form == "backpressure") return info::set_input_backpressure(perch, i % 2 == 0);
  return info::update_info(perch, [](info::InfoJson& r) {
    r.viewer_count = r.viewer_count.value_or(0) + 1;
  });
}

// One writer's run; its exit status is the number of failed updates (at most 255). The longest
// update goes to `report` in microseconds.
[[noreturn]] void writer(const std::string& form, const std::filesystem::path& perch, int updates,
                         int report, int who) {
  int failed = 0;
  long longest_us = 0;
  for (int i = 0; i < updates; ++i) {
    const auto start = Clock::now();
    qor::Status done = update(form, perch, who, i);
    const long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    longest_us = std::max(longest_us, us);
    if (!done) ++failed;
  }
  if (::write(report, &longest_us, sizeof longest_us) != sizeof longest_us) std::_Exit(255);
  std::_Exit(std::min(failed, 255));
}

struct Round {
  int failed = 0;
  int lost = 0;
  long longest_us = 0;
};

Round run_round(const std::string& form, const std::filesystem::path& perch, int updates) {
  Round out;
  std::filesystem::create_directories(perch);
  qor::info::InfoJson record;
  record.id = "bench";
  record.started = "0";
  record.pid = qor::info::PidValue::number(1);
  record.session_id = "1";
  record.state = "running";
  if (!qor::info::write_info(perch, record)) std::exit(1);
  int pipes[2][2];
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    if (::pipe(pipes[w]) != 0) std::exit(1);
    pids[w] = ::fork();
    if (pids[w] < 0) std::exit(1);
    if (pids[w] == 0) writer(form, perch, updates, pipes[w][1], w + 1);
    ::close(pipes[w][1]);
  }
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    ::waitpid(pids[w], &status, 0);
    out.failed += WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    long us = 0;
    if (::read(pipes[w][0], &us, sizeof us) == sizeof us)
      out.longest_us = std::max(out.longest_us, us);
    ::close(pipes[w][0]);
  }
  if (form == "increment") {
    const std::optional<qor::info::InfoJson> r = qor::info::read_info(perch);
    const long landed = r ? static_cast<long>(r->viewer_count.value_or(0)) : 0;
    out.lost = static_cast<int>(2L * updates - out.failed - landed);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int updates = 1000;
  std::vector<std::string> forms = kForms;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--updates") updates = std::atoi(argv[i + 1]);
    if (flag == "--form") forms = {argv[i + 1]};
  }
  qor::bench::TempDir dir("qor-info-writers");
  int failed_rounds = 0;
  int total_rounds = 0;
  long failed_updates = 0;
  long lost_updates = 0;
  long worst_us = 0;
  for (const std::string& form : forms) {
    for (int round = 1; round <= rounds; ++round) {
      const std::filesystem::path perch = dir.path() / (form + "-" + std::to_string(round));
      const Round r = run_round(form, perch, updates);
      std::printf("%-12s round %2d: %d of %d updates failed, %d lost, longest update %.1f ms\n",
                  form.c_str(), round, r.failed, 2 * updates, r.lost,
                  static_cast<double>(r.longest_us) / 1000.0);
      ++total_rounds;
      if (r.failed > 0 || r.lost != 0) ++failed_rounds;
      failed_updates += r.failed;
      lost_updates += r.lost;
      worst_us = std::max(worst_us, r.longest_us);
    }
  }
  std::printf(
      "%d of %d rounds with a failed or lost update (goal: 0); %ld failed, %ld lost of %ld "
      "updates; longest update %.1f ms\n",
      failed_rounds, total_rounds, failed_updates, lost_updates, 2L * updates * total_rounds,
      static_cast<double>(worst_us) / 1000.0);
  return 0;
}
