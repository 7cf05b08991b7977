// What a hostile translation binary costs the daemon's memory.
//
// A session's translation is started, through the daemon's own start, on each of three binaries:
// one that writes 'x' without end and never a line feed (faulted at the line bound), one that
// floods key-command lines while no injection runs (held back at the key queue's budget, so it
// runs the whole 8 s unfaulted), and a quiet one (it only reads its input) as the anchor. For
// each, this process's resident memory is read every 20 ms from the start until the fault line
// appears (at most 8 s), then 1 s after the translation has been dropped. Goal: the peak within
// 128 MiB of the base for both hostile binaries.
//
//   translation_memory_bench
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_util.h"
#include "broker/injector.h"
#include "broker/translation.h"

namespace {

using Clock = std::chrono::steady_clock;

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Binary {
  const char* name;
  const char* script;
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  qor::bench::TempDir dir("qor-trans-mem");
  const Binary binaries[] = {
      {"quiet (anchor)", "exec cat >/dev/null"},
      {"no line feed", "exec tr '\\000' x </dev/zero"},
      {"key flood", "exec yes '{\"key\":\"x\"}'"},
  };
  std::mutex m;
  std::vector<std::string> lines;
  qor::set_line_sink([&](std::string_view line) {
    std::lock_guard l(m);
    lines.emplace_back(line.substr(0, 160));
  });
  auto injector =
      qor::broker::InputInjector::start_with([](std::span<const uint8_t>) { return true; }, "", 64)
          .value();
  std::printf("%-16s %10s %10s %10s %10s  %s\n", "binary", "base MiB", "peak MiB", "after MiB",
              "fault s", "fault");
  for (const Binary& b : binaries) {
    const auto path = dir.path() / "binary";
    std::ofstream(path) << "#!/bin/sh\n" << b.script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    {
      std::lock_guard l(m);
      lines.clear();
    }
    const double base = rss_mib();
    double peak = base;
    const auto start = Clock::now();
    auto started = qor::broker::Translation::start("bench", injector, path.string());
    if (!started || !*started) return 1;
    auto translation = std::move(*started);
    std::string fault;
    double fault_s = -1;
    while (Clock::now() - start < std::chrono::seconds(8)) {
      peak = std::max(peak, rss_mib());
      {
        std::lock_guard l(m);
        for (const auto& line : lines) {
          if (line.rfind("TRANSLATION_FAULT", 0) == 0) fault = line;
        }
      }
      if (!fault.empty()) {
        fault_s = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    translation.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after = rss_mib();
    std::printf("%-16s %10.1f %10.1f %10.1f %10.2f  %s\n", b.name, base, peak, after, fault_s,
                fault.empty() ? "(none)" : fault.c_str());
  }
  qor::set_line_sink(nullptr);
  return 0;
}
