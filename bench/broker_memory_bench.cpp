// What a burst of large frames leaves in a broker's memory, and what the broker holds at rest.
//
// A broker serves a real local socket; 20 clients connect at once, each sends one frame of about
// 16 MiB (a request whose kind is 16 MiB long) and reads the broker's answer to it, an "error"
// event of about the same size that repeats the kind. The broker's resident memory is read
// before the burst, just after the last answer arrived (the clients still connected, idle), 1 s
// later, and once the clients have gone. The clients run in a process of their own, so the
// figures are the broker's alone. Goal: 1 s after the burst, within 16 MiB of the baseline.
//
//   broker_memory_bench [--rounds N] [--sizes KIB,KIB,...] [--tiny-values CLIENTS]
//   broker_memory_bench --idle-sessions N | --idle-viewers N | --after-output MIB [--viewers N]
//
// Each round is one burst (default 3 rounds). `--sizes` gives each client a series of frames of
// the sizes given (the kind's length in KiB, the largest allowed if above it) instead of one
// frame at the limit: a mix of sizes is harder on the allocator than one size.
//
// `--tiny-values` makes each burst CLIENTS clients that send, at once, a "sessions" request whose
// payload is an array of empty texts as long as the limit allows (the frame that costs the most
// memory to read per byte), each answered with a refusal; then one more client must be served.
// The figure is the broker's peak resident memory during the burst over its baseline. Goal: at
// most +128 MiB for one such client; run under `prlimit --as=4294967296` with 12 clients, the
// broker goes on serving.
//
// `--stalled-viewers N` starts two printing sessions (each spawned by a client that reads all of
// its output) and lets the history fill, then N clients attach as viewers, 0.5 s apart, half to
// each session, and never read. The figures are the broker's resident memory before the viewers,
// at its peak while they are attached, 2 s after the last, and once they have gone. Goal: at most
// +64 MiB over the baseline with 40 viewers.
//
// The figures at rest, each the broker's memory 5 s after its clients fell idle (MB are 10^6
// bytes), with tmux's server in the same run (bench/tmux_anchor.sh). The goals are on the
// process's own memory (its anonymous resident pages); its resident size, beside it, adds the
// pages of the program and of the libraries it maps, the same whichever allocator it uses:
// about 7.5 MB for this program, much of it shared with other processes.
//   --idle-sessions N  one client has spawned N sessions of an idle `sh` and stays connected;
//                      tmux with N windows of `sh`. Goal for 100: at most 10 MB.
//   --idle-viewers N   one session of an idle `sh`, its controller and N viewers attached;
//                      tmux with one window and N clients. Goal for 32: at most tmux's own.
//   --after-output MIB one session with its controller and `--viewers` viewers (32 unless
//                      given) attached, whose program writes MIB MiB to its terminal; every
//                      client reads it all, then stays connected. Goal for 64: at most 30 MB.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/io.h"
#include "base/json.h"
#include "bench_util.h"
#include "broker/broker.h"
#include "ipc/codec.h"
#include "ipc/msg_b64.h"
#include "ipc/transport.h"

namespace {

int g_clients = 20;
// Viewers that never read, for the stalled-viewers run; 0 for the other runs.
int g_stalled_viewers = 0;
// Clients of the tiny-values burst; 0 for the bursts of large kinds.
int g_tiny_clients = 0;
// The answer, {"protocol_version":1,"kind":"error","payload":{"message":"unknown command kind
// ..."}}, must stay within the frame limit.
constexpr size_t kKindBytes = qor::codec::FRAME_MAX - 128;
const char* const kPipe = "memory-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "broker_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// One byte on a pipe, both ways: the two processes take turns.
void signal_fd(int fd) {
  char c = 'x';
  if (::write(fd, &c, 1) != 1) die("pipe write");
}
bool wait_fd(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}

// One "sessions" request of the largest body, all of it empty texts; its answer must be an error.
void send_tiny_values(qor::transport::Stream& s) {
  std::string body = R"({"protocol_version":1,"kind":"sessions","payload":[)";
  body += "\"\"";
  while (body.size() + 3 + 2 <= qor::codec::FRAME_MAX) body += ",\"\"";
  body += "]}";
  uint8_t len[4];
  qor::put_u32_be(len, static_cast<uint32_t>(body.size()));
  if (!qor::write_all(s, len) ||
      !qor::write_all(s, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))) {
    die("send tiny values");
  }
  auto answer = qor::codec::read_frame(s);
  if (!answer || answer->kind != "error") die("tiny values not refused");
}

// The clients' process: on each "go", 20 clients connect, send their large frames (one of each
// size of `sizes`, in order) at the same time and read each answer; "done" once every answer is
// in, then on the next "go" they close.
[[noreturn]] void run_clients(const std::string& dir, int go, int done, int rounds,
                              const std::vector<size_t>& sizes) {
  const qor::platform::LocalOptions options{.dir = dir, .peer_uid = {}};
  for (int round = 0; round < rounds; ++round) {
    if (!wait_fd(go)) std::_Exit(1);
    std::vector<qor::transport::Stream> streams;
    const int clients = g_tiny_clients > 0 ? g_tiny_clients : g_clients;
    for (int i = 0; i < clients; ++i) {
      auto s = qor::transport::connect(kPipe, options);
      if (!s || !qor::transport::send_hello(*s, qor::frame::Role::Brain)) die("connect");
      streams.push_back(std::move(*s));
    }
    std::vector<std::thread> threads;
    for (auto& s : streams) {
      if (g_tiny_clients > 0) {
        threads.emplace_back([&s] { send_tiny_values(s); });
        continue;
      }
      threads.emplace_back([&s, &sizes] {
        for (size_t n : sizes) {
          const auto request = qor::frame::Envelope::make(std::string(n, 'k'), nullptr);
          if (!qor::codec::write_frame(s, request)) die("send");
          auto answer = qor::codec::read_frame(s);
          if (!answer || answer->kind != "error") die("no answer");
        }
      });
    }
    for (auto& t : threads) t.join();
    if (g_tiny_clients > 0) {
      // The broker still serves.
      auto s = qor::transport::connect(kPipe, options);
      if (!s || !qor::transport::send_hello(*s, qor::frame::Role::Brain)) die("connect after");
      if (!qor::codec::write_frame(*s, qor::frame::Envelope::make("sessions", nullptr))) {
        die("send after");
      }
      auto answer = qor::codec::read_frame(*s);
      if (!answer || answer->kind != "sessions-reply") die("not served after the burst");
    }
    signal_fd(done);
    if (!wait_fd(go)) std::_Exit(1);
    streams.clear();
    signal_fd(done);
  }
  std::_Exit(0);
}

// The clients' process of the stalled-viewers run: on "go", two spawners that read their
// sessions' output to the end, then on the next "go" the viewers, 0.5 s apart, each subscribing and never reading;
// "done" after the last; on the next "go" they close, and "done" again.
[[noreturn]] void run_stalled_viewers(const std::string& dir, int go, int done) {
  const qor::platform::LocalOptions options{.dir = dir, .peer_uid = {}};
  if (!wait_fd(go)) std::_Exit(1);  // the broker listens
  std::vector<std::thread> readers;
  std::vector<qor::transport::Stream> spawners;
  for (int i = 0; i < 2; ++i) {
    auto s = qor::transport::connect(kPipe, options);
    if (!s || !qor::transport::send_hello(*s, qor::frame::Role::Brain)) die("connect spawner");
    const qor::Json spawn = {{"program", "sh"},
                             {"args", {"-c", "while :; do seq 1 2000; done"}},
                             {"rows", 24},
                             {"cols", 80}};
    if (!qor::codec::write_frame(*s, qor::frame::Envelope::make("spawn", spawn))) die("spawn");
    spawners.push_back(std::move(*s));
  }
  for (auto& s : spawners) {
    readers.emplace_back([&s] {
      while (qor::codec::read_frame(s)) {
      }
    });
  }
  if (!wait_fd(go)) std::_Exit(1);
  std::vector<qor::transport::Stream> viewers;
  for (int i = 0; i < g_stalled_viewers; ++i) {
    auto s = qor::transport::connect(kPipe, options);
    if (!s || !qor::transport::send_hello(*s, qor::frame::Role::Brain)) die("connect viewer");
    const qor::Json sub = {{"session_id", 1 + i % 2}, {"from_seq", 0}, {"intent", "viewer"}};
    if (!qor::codec::write_frame(*s, qor::frame::Envelope::make("subscribe", sub))) die("sub");
    viewers.push_back(std::move(*s));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  signal_fd(done);
  if (!wait_fd(go)) std::_Exit(1);
  viewers.clear();
  signal_fd(done);
  if (!wait_fd(go)) std::_Exit(1);
  std::_Exit(0);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The process's peak resident memory starts again from what it holds now.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The allocator's own view: bytes handed out (arena and mapped).
double in_use_mib() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}


// ---- the figures at rest

enum class Rest { Sessions, Viewers, Output };

struct RestShape {
  Rest kind = Rest::Sessions;
  int count = 0;          // sessions, or viewers
  uint64_t bytes = 0;     // the output of Rest::Output
};

qor::frame::Envelope read_until(qor::transport::Stream& s, std::string_view kind) {
  for (;;) {
    auto env = qor::codec::read_frame(s);
    if (!env) die("client read failed: " + env.error().message);
    if (env->kind == kind) return std::move(*env);
  }
}

// Reads `s` until `bytes` of output have come in "output" frames, or the client is evicted:
// the frames' lengths and the base64 text's, not a parse of every frame, so that 33 clients
// keep up with the broker. True when all the output came.
bool read_output(qor::transport::Stream& s, uint64_t bytes) {
  std::vector<uint8_t> buf(256 * 1024), body;
  size_t at = 0, end = 0;
  auto fill = [&](uint8_t* out, size_t n) {
    while (n > 0) {
      if (at == end) {
        auto got = s.read(buf);
        if (!got || *got == 0) return false;
        at = 0;
        end = *got;
      }
      const size_t take = std::min(n, end - at);
      std::memcpy(out, buf.data() + at, take);
      at += take;
      out += take;
      n -= take;
    }
    return true;
  };
  uint64_t seen = 0;
  while (seen < bytes) {
    uint8_t head[4];
    if (!fill(head, 4)) return false;
    body.resize(qor::get_u32_be(std::span<const uint8_t, 4>(head, 4)));
    if (!fill(body.data(), body.size())) return false;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.find("\"kind\":\"viewer_evicted\"") != std::string_view::npos) return false;
    if (text.find("\"kind\":\"output\"") == std::string_view::npos) continue;
    const size_t from = text.find("\"data_b64\":\"") + 12, to = text.find('"', from);
    const size_t n = to - from;
    const size_t pad = (n >= 1 && text[to - 1] == '=') + (n >= 2 && text[to - 2] == '=');
    seen += n / 4 * 3 - pad;
  }
  return true;
}

// The clients' process of the figures at rest: sets the shape up, says "done" (a byte, then the
// count of viewers evicted on the way), and on "go" closes every client and ends.
[[noreturn]] void run_rest_clients(const std::string& dir, int go, int done, RestShape shape) {
  const qor::platform::LocalOptions options{.dir = dir, .peer_uid = {}};
  auto connect = [&] {
    auto s = qor::transport::connect(kPipe, options);
    if (!s || !qor::transport::send_hello(*s, qor::frame::Role::Brain)) die("connect");
    return std::move(*s);
  };
  auto spawn = [&](qor::transport::Stream& s, const std::vector<std::string>& args) {
    const qor::Json req = {{"program", "sh"}, {"args", args}, {"rows", 24}, {"cols", 80}};
    if (!qor::codec::write_frame(s, qor::frame::Envelope::make("spawn", req))) die("spawn");
    return read_until(s, "spawned").payload.at("session_id").get<uint64_t>();
  };
  if (!wait_fd(go)) std::_Exit(1);
  auto controller = connect();
  std::vector<qor::transport::Stream> viewers;
  int evicted = 0;
  if (shape.kind == Rest::Sessions) {
    for (int i = 0; i < shape.count; ++i) (void)spawn(controller, {});
  } else {
    // The output waits for one line, so that every viewer is attached before its first byte.
    const std::vector<std::string> args =
        shape.kind == Rest::Viewers
            ? std::vector<std::string>{}
            : std::vector<std::string>{"-c", "stty raw -echo; read go; head -c " +
                                                 std::to_string(shape.bytes) +
                                                 " /dev/zero; exec sh"};
    const uint64_t id = spawn(controller, args);
    for (int i = 0; i < shape.count; ++i) {
      viewers.push_back(connect());
      const qor::Json sub = {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}};
      if (!qor::codec::write_frame(viewers.back(), qor::frame::Envelope::make("subscribe", sub))) {
        die("subscribe");
      }
      (void)read_until(viewers.back(), "subscribed");
    }
    if (shape.kind == Rest::Output) {
      std::atomic<int> out{0};
      std::vector<std::thread> readers;
      readers.emplace_back([&] {
        if (!read_output(controller, shape.bytes)) die("the controller lost its output");
      });
      for (auto& v : viewers) {
        readers.emplace_back([&] {
          if (!read_output(v, shape.bytes)) out.fetch_add(1);
        });
      }
      const qor::Json input = {{"session_id", id},
                               {"data_b64", qor::msg::b64_encode(qor::Bytes{'\n'})}};
      if (!qor::codec::write_frame(controller, qor::frame::Envelope::make("input", input))) {
        die("input");
      }
      for (auto& t : readers) t.join();
      evicted = out.load();
    }
  }
  signal_fd(done);
  const std::string count = std::to_string(evicted) + "\n";
  if (::write(done, count.data(), count.size()) != static_cast<ssize_t>(count.size())) {
    die("pipe write");
  }
  if (!wait_fd(go)) std::_Exit(1);
  std::_Exit(0);
}

double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

long threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// A process's memory in KiB: resident; of that the anonymous pages, its own (the pages of the
// program and the libraries it maps are shared with every process that runs them, and are the
// same whichever allocator it uses); and its proportional share of both.
struct Footprint {
  long rss = 0, anon = 0, pss = 0;

  static Footprint now() {
    Footprint f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) f.rss = std::stol(line.substr(6));
      if (line.rfind("RssAnon:", 0) == 0) f.anon = std::stol(line.substr(8));
    }
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) f.pss = std::stol(line.substr(4));
    }
    return f;
  }
  std::string text() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.1f MB own (resident %.1f, Pss %.1f)", mb(anon), mb(rss),
                  mb(pss));
    return buf;
  }
};

// The tmux anchor beside this file (a relative source path is relative to the build directory,
// the parent of the benchmark's own), run with `args`: its server's footprint. Tried up to three
// times: tmux 3.3's server has been seen to end on its own while clients attach.
Footprint tmux_footprint(const std::string& args) {
  std::filesystem::path src = __FILE__;
  if (src.is_relative()) {
    src = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / src;
  }
  const std::string command = (src.parent_path() / "tmux_anchor.sh").string() + " " + args;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) die("popen");
    Footprint f;
    const bool got = std::fscanf(p, "%ld %ld %ld", &f.rss, &f.anon, &f.pss) == 3;
    if (::pclose(p) == 0 && got) return f;
    std::fprintf(stderr, "broker_memory_bench: the tmux anchor failed (attempt %d)\n", attempt);
  }
  die("the tmux anchor failed three times");
}

int rest_main(RestShape shape) {
  const qor::bench::TempDir temp("qor-memory-bench");
  const std::filesystem::path& dir = temp.path();
  int to_clients[2], to_broker[2];
  if (::pipe(to_clients) != 0 || ::pipe(to_broker) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) run_rest_clients(dir / "sock", to_clients[0], to_broker[1], shape);

  const qor::platform::LocalOptions options{.dir = dir / "sock", .peer_uid = {}};
  auto broker = qor::broker::Broker::bind({.local = options}, kPipe, dir / "effects.log");
  if (!broker) die(broker.error().message);
  qor::spawn_detached("qor-broker-acc", [b = *broker] { (void)b.serve(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Footprint bare = Footprint::now();
  signal_fd(to_clients[1]);
  if (!wait_fd(to_broker[0])) die("clients failed");
  const Footprint at_end = Footprint::now();
  char count[16] = {0};
  for (size_t i = 0; i + 1 < sizeof count && ::read(to_broker[0], count + i, 1) == 1; ++i) {
    if (count[i] == '\n') break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Footprint settled = Footprint::now();
  const long threads = threads_now();
  std::printf("broker alone %s; %s %s; 5 s later %s, %ld threads, allocator in use %.1f MiB\n",
              bare.text().c_str(), shape.kind == Rest::Output ? "at the end of the output" : "set up",
              at_end.text().c_str(), settled.text().c_str(), threads, in_use_mib());
  // The goals are on the broker's own memory; the resident figures (the same libraries mapped
  // in both) are beside them.
  switch (shape.kind) {
    case Rest::Sessions: {
      const Footprint tmux = tmux_footprint("windows " + std::to_string(shape.count));
      std::printf("%d idle sh sessions: broker %s, tmux %s (%d windows); goal: at most 10 MB "
                  "own: %s\n",
                  shape.count, settled.text().c_str(), tmux.text().c_str(), shape.count,
                  mb(settled.anon) <= 10.0 ? "met" : "NOT met");
      break;
    }
    case Rest::Viewers: {
      const Footprint tmux = tmux_footprint("clients " + std::to_string(shape.count));
      std::printf("%d idle viewers: broker %s, tmux %s (%d clients); goal: own at most "
                  "tmux's: %s\n",
                  shape.count, settled.text().c_str(), tmux.text().c_str(), shape.count,
                  settled.anon <= tmux.anon ? "met" : "NOT met");
      break;
    }
    case Rest::Output:
      std::printf("after %llu MiB of output with %d viewers (%s evicted): broker %s; goal: at "
                  "most 30 MB own: %s\n",
                  static_cast<unsigned long long>(shape.bytes >> 20), shape.count,
                  std::string(count, std::strcspn(count, "\n")).c_str(), settled.text().c_str(),
                  mb(settled.anon) <= 30.0 ? "met" : "NOT met");
      break;
  }
  signal_fd(to_clients[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<size_t> sizes{kKindBytes};
  std::optional<RestShape> rest;
  int viewers = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle-sessions") {
      rest = RestShape{Rest::Sessions, std::atoi(argv[i + 1]), 0};
    } else if (flag == "--idle-viewers") {
      rest = RestShape{Rest::Viewers, std::atoi(argv[i + 1]), 0};
    } else if (flag == "--after-output") {
      rest = RestShape{Rest::Output, 0, std::strtoull(argv[i + 1], nullptr, 10) << 20};
    } else if (flag == "--viewers") {
      viewers = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--stalled-viewers") {
      g_stalled_viewers = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--tiny-values") {
      g_tiny_clients = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--sizes") {
      sizes.clear();
      for (char* p = argv[i + 1]; *p != '\0';) {
        sizes.push_back(std::min(kKindBytes, size_t{std::strtoul(p, &p, 10)} << 10));
        if (*p == ',') ++p;
      }
    } else {
      die("unknown option " + flag);
    }
  }
  if (rest) {
    if (rest->kind == Rest::Output) rest->count = viewers;
    return rest_main(*rest);
  }

  const qor::bench::TempDir temp("qor-memory-bench");
  const std::filesystem::path& dir = temp.path();

  // The clients' process is made before the broker starts a thread.
  int to_clients[2], to_broker[2];
  if (::pipe(to_clients) != 0 || ::pipe(to_broker) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0 && g_stalled_viewers > 0) {
    run_stalled_viewers(dir / "sock", to_clients[0], to_broker[1]);
  }
  if (pid == 0) run_clients(dir / "sock", to_clients[0], to_broker[1], rounds, sizes);

  const qor::platform::LocalOptions options{.dir = dir / "sock", .peer_uid = {}};
  auto broker = qor::broker::Broker::bind({.local = options}, kPipe, dir / "effects.log");
  if (!broker) die(broker.error().message);
  qor::spawn_detached("qor-broker-acc", [b = *broker] { (void)b.serve(); });

  if (g_stalled_viewers > 0) {
    signal_fd(to_clients[1]);
    // The sessions print for a while first: their histories are full before the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long baseline = qor::bench::rss_kib();
    std::printf("%d viewers that never read, 0.5 s apart, on two printing sessions\n",
                g_stalled_viewers);
    std::printf("baseline RSS %.1f MiB\n", mib(baseline));
    reset_peak_rss();
    signal_fd(to_clients[1]);
    if (!wait_fd(to_broker[0])) die("clients failed");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long later = qor::bench::rss_kib();
    const long peak = peak_rss_kib();
    signal_fd(to_clients[1]);
    if (!wait_fd(to_broker[0])) die("clients failed");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long gone = qor::bench::rss_kib();
    std::printf("peak %.1f MiB (%+.1f), 2 s after the last viewer %.1f MiB (%+.1f), viewers gone "
                "%.1f MiB (%+.1f); goal: peak at most +64 MiB: %s\n",
                mib(peak), mib(peak - baseline), mib(later), mib(later - baseline), mib(gone),
                mib(gone - baseline), peak - baseline <= 64 * 1024 ? "met" : "NOT met");
    signal_fd(to_clients[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fflush(stdout);
    std::_Exit(0);  // the sessions' programs end with the process's children
  }

  if (g_tiny_clients > 0) {
    const long baseline = qor::bench::rss_kib();
    std::printf("%d clients at once, each sending a %zu-byte frame of empty texts\n",
                g_tiny_clients, qor::codec::FRAME_MAX);
    std::printf("baseline RSS %.1f MiB\n", mib(baseline));
    long worst = 0;
    for (int round = 1; round <= rounds; ++round) {
      reset_peak_rss();
      signal_fd(to_clients[1]);
      if (!wait_fd(to_broker[0])) die("clients failed");
      const long peak = peak_rss_kib();
      signal_fd(to_clients[1]);
      if (!wait_fd(to_broker[0])) die("clients failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::printf("round %d: peak %.1f MiB (%+.1f over the baseline), all refused, the next "
                  "client served; clients gone %.1f MiB\n",
                  round, mib(peak), mib(peak - baseline), mib(qor::bench::rss_kib()));
      worst = std::max(worst, peak - baseline);
    }
    std::printf("worst peak: %+.1f MiB over the baseline (%+.1f per client)\n", mib(worst),
                mib(worst) / g_tiny_clients);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 0;
  }

  const long baseline = qor::bench::rss_kib();
  std::printf("%d clients at once, each sending frames with kinds of", g_clients);
  for (size_t n : sizes) std::printf(" %zu", n);
  std::printf(" bytes\n");
  std::printf("baseline RSS %.1f MiB (allocator in use %.1f MiB)\n", mib(baseline), in_use_mib());
  long worst = 0;
  for (int round = 1; round <= rounds; ++round) {
    signal_fd(to_clients[1]);
    if (!wait_fd(to_broker[0])) die("clients failed");
    const long after = qor::bench::rss_kib();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long later = qor::bench::rss_kib();
    const double live = in_use_mib();
    signal_fd(to_clients[1]);
    if (!wait_fd(to_broker[0])) die("clients failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long gone = qor::bench::rss_kib();
    std::printf(
        "round %d: after the burst %.1f MiB, 1 s later %.1f MiB (%+.1f over the baseline, "
        "%.1f MiB of it in use), clients gone %.1f MiB\n",
        round, mib(after), mib(later), mib(later - baseline), live, mib(gone));
    worst = std::max(worst, later - baseline);
  }
  std::printf("worst 1 s after a burst: %+.1f MiB over the baseline (goal: at most +16 MiB): %s\n",
              mib(worst), worst <= 16 * 1024 ? "met" : "NOT met");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
