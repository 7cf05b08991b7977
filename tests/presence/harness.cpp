// The scenario harness: named tests on threads of their own, filters and the summary line.

#include "harness.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/fatal.h"

namespace qor::harness {

namespace detail {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultTimeLimitSecs = 300;
// Longer limits are refused rather than overflowing the deadline arithmetic.
constexpr uint32_t kMaxTimeLimitSecs = 7 * 24 * 3600;

struct Options {
  bool list = false;
  bool exact = false;
  bool serial = false;
  uint32_t time_limit_secs = kDefaultTimeLimitSecs;
  std::vector<std::string> filters;
};

// One whole line on standard output with a single write(2), so that lines of tests finishing at
// the same moment never interleave.
void print_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void print_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::optional<uint32_t> parse_secs(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > kMaxTimeLimitSecs) return std::nullopt;
  return value;
}

// Fills `opts`; false after a usage error has been reported. `--help` prints the usage and sets
// `help`.
bool parse_options(int argc, char** argv, Options& opts, bool& help) {
  const std::string usage = std::string("usage: ") + (argc > 0 ? argv[0] : "qor_presence") +
                            " [--list] [--exact] [--serial] [--time-limit SECS] [FILTER...]";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--list") {
      opts.list = true;
    } else if (arg == "--exact") {
      opts.exact = true;
    } else if (arg == "--serial") {
      opts.serial = true;
    } else if (arg == "--time-limit") {
      if (i + 1 == argc) {
        print_error("--time-limit needs a number of seconds\n" + usage);
        return false;
      }
      auto secs = parse_secs(argv[++i]);
      if (!secs) {
        print_error("bad --time-limit value: " + std::string(argv[i]) + " (0 to " +
                    std::to_string(kMaxTimeLimitSecs) + " seconds)");
        return false;
      }
      opts.time_limit_secs = *secs;
    } else if (arg == "--help" || arg == "-h") {
      print_line(usage);
      help = true;
      return true;
    } else if (arg.starts_with("-")) {
      print_error("unknown option: " + std::string(arg) + "\n" + usage);
      return false;
    } else {
      opts.filters.emplace_back(arg);
    }
  }
  return true;
}

bool selected(const Options& opts, const std::string& name) {
  if (opts.filters.empty()) return true;
  for (const auto& f : opts.filters) {
    if (opts.exact ? name == f : name.find(f) != std::string::npos) return true;
  }
  return false;
}

std::string seconds_text(Clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", secs);
  return buf;
}

// The failure text, each line indented under the test's line.
std::string indented(std::string_view text) {
  std::string out = "    ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

// Shared by the runner and the test threads. A thread reports under the lock; once the runner
// has taken the lock for its summary it keeps it until the process ends, so no result line can
// follow the summary.
struct Run {
  std::mutex m;
  std::condition_variable changed;
  size_t finished = 0;
  size_t passed = 0;
  size_t failed = 0;
  std::vector<bool> done;
};

void run_one(const TestCase& test, size_t index, Run& run) {
  const auto start = Clock::now();
  std::string failure;
  bool ok = false;
  try {
    test.body();
    ok = true;
  } catch (const TestFailure& f) {
    failure = f.what();
  } catch (const FatalStop& s) {
    failure = "stopped: " + s.message();
  } catch (const std::exception& e) {
    failure = std::string("exception: ") + e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  const std::string took = seconds_text(Clock::now() - start);
  std::lock_guard lock(run.m);
  if (ok) {
    print_line("test " + test.name + " ... ok (" + took + ")");
  } else {
    print_line("test " + test.name + " ... FAILED (" + took + ")\n" + indented(failure));
  }
  run.done[index] = true;
  ++run.finished;
  ++(ok ? run.passed : run.failed);
  run.changed.notify_all();
}

}  // namespace

int run_main(int argc, char** argv, const std::vector<TestCase>& tests) {
  Options opts;
  bool help = false;
  if (!parse_options(argc, argv, opts, help)) return 2;
  if (help) return 0;

  std::vector<TestCase> chosen;
  for (const auto& t : tests) {
    if (selected(opts, t.name)) chosen.push_back(t);
  }
  if (opts.list) {
    for (const auto& t : chosen) print_line(t.name);
    return 0;
  }

  // Owned by the threads too: a test still running when the process ends must not find it gone.
  auto run = std::make_shared<Run>();
  run->done.assign(chosen.size(), false);
  const std::string count = std::to_string(chosen.size());
  print_line("running " + count + (chosen.size() == 1 ? " test" : " tests") +
             (opts.serial ? ", one at a time" : ""));

  const bool limited = opts.time_limit_secs != 0;
  const auto deadline = Clock::now() + std::chrono::seconds(opts.time_limit_secs);
  // Waits until `count` tests have finished; false when the time limit came first.
  auto wait_for = [&](size_t count) {
    std::unique_lock lock(run->m);
    auto reached = [&] { return run->finished >= count; };
    if (!limited) {
      run->changed.wait(lock, reached);
      return true;
    }
    return run->changed.wait_until(lock, deadline, reached);
  };

  bool in_time = true;
  size_t started = 0;
  for (; started < chosen.size() && in_time; ++started) {
    // Detached: a test that hangs past the time limit must not keep the process alive.
    spawn_detached("test-" + std::to_string(started),
                   [test = chosen[started], index = started, run] { run_one(test, index, *run); });
    if (opts.serial) in_time = wait_for(started + 1);
  }
  if (in_time) in_time = wait_for(chosen.size());

  std::unique_lock lock(run->m);  // held until the process ends
  size_t failed = run->failed;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (run->done[i]) continue;
    const std::string why = i < started ? "did not finish within the time limit of "
                                        : "not started before the time limit of ";
    print_line("test " + chosen[i].name + " ... FAILED\n" +
               indented(why + std::to_string(opts.time_limit_secs) + " s"));
    ++failed;
  }
  print_line(std::to_string(run->passed) + " passed, " + std::to_string(failed) + " failed");
  std::fflush(nullptr);
  // Unfinished tests, and the daemons the scenarios leave running, end with the process; running
  // static destructors under their feet would only race with them.
  std::_Exit(failed == 0 ? 0 : 1);
}

}  // namespace qor::harness
