// Wake-ups of an idle node: a broker on a local socket of its own with its network host, no
// client and no session, left alone for a while. Each thread's context switches (voluntary and
// not) are read from /proc before and after; a thread that sleeps without a period adds none.
//
//   idle_bench [seconds] [mdns|no-mdns]
//
// With "mdns" (the default) the host binds the default addresses with local-network discovery
// on, as an always-on node does; "no-mdns" binds loopback only, without discovery.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_util.h"
#include "broker/broker.h"
#include "nethost/nethost.h"
#include "base/fatal.h"
#include "store/perch.h"

using namespace qor;

namespace {

struct ThreadCount {
  std::string name;
  long switches = 0;
};

// Every thread of this process: its name and its context switches so far.
std::map<long, ThreadCount> read_threads() {
  std::map<long, ThreadCount> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long tid = std::strtol(e->d_name, nullptr, 10);
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    ThreadCount c;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) c.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    out[tid] = c;
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 10;
  bool mdns = !(argc > 2 && std::strcmp(argv[2], "no-mdns") == 0);
  bench::TempDir dir("qor-idle");
  perch::EnvLookup outer = perch::process_env();
  auto host = nethost::start(nethost::NetHostConfig{
      .files = {.env = [home = dir.path().string(), outer](std::string_view name) {
        return name == "QOR_HOME" ? std::optional<std::string>(home) : outer(name);
      }},
      .relay = endpoint::RelaySetting::Disabled(),
      .identity = identity::generate_identity(),
      .mesh_seeds = nullptr,
      .bind = mdns ? endpoint::BindMode::Default() : endpoint::BindMode::Loopback(),
      .no_mdns = !mdns,
  });
  if (!host) bench::set_up_failed("net host: " + host.error().message);
  std::string pipe = "qor-idle-bench-" + std::to_string(::getpid());
  auto daemon = broker::Broker::bind({.net = std::move(*host)}, pipe, dir.path() / "effects.log");
  if (!daemon) bench::set_up_failed("broker: " + daemon.error().message);
  broker::Broker serving = *daemon;
  spawn_detached("idle-accept", [serving]() mutable { (void)serving.serve(); });
  // Start-up work (announcements, the first look at the interfaces) is over by then.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto before = read_threads();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto after = read_threads();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::map<std::string, std::pair<int, long>> by_name;  // threads, switches
  long total = 0;
  const long self = ::gettid();
  for (const auto& [tid, c] : after) {
    if (tid == self) continue;  // this thread's own sleep
    auto it = before.find(tid);
    long n = c.switches - (it == before.end() ? 0 : it->second.switches);
    by_name[c.name].first += 1;
    by_name[c.name].second += n;
    total += n;
  }
  std::printf("idle node (%s), %.1f s:\n", mdns ? "default addresses, discovery on" :
                                                  "loopback, no discovery", took);
  for (const auto& [name, v] : by_name) {
    std::printf("  %-16s %2d thread(s)  %8.2f wake-ups/s\n", name.c_str(), v.first,
                static_cast<double>(v.second) / took);
  }
  std::printf("  %-16s             %8.2f wake-ups/s\n", "all", static_cast<double>(total) / took);
  std::fflush(stdout);
  std::_Exit(0);
}
