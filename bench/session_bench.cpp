// Session fan-out throughput: a program writes 256 MiB to its terminal in a session of a broker
// served on a real local socket, with one controller and 32 viewers attached, each a client on a
// socket of its own that reads every frame and counts the output bytes in it.
//
//   BM_Fanout/0   the controller's rate and the slowest viewer's (viewers that were evicted for
//                 falling behind are counted, not timed)
//   BM_Fanout/1   the same with one more viewer that never reads: it must be evicted without
//                 slowing the controller
//   BM_RawPtyRead the anchor: a plain loop reading the same program's terminal output
//   BM_RawPtyFanout the anchor of the fan-out: the same plain loop while 32 local sockets carry
//                 the same bytes (the goal: the controller at 90% of its rate)
//   BM_PacedPtyFanout/100, /135 the same, the sockets carrying the bytes in step with the read,
//                 as the broker's clients get them: the same bytes, and the bytes of the frames
//   BM_PushOutput the output reader's own cost per chunk, in time, allocations, and its thread's
//                 CPU time and page faults, in a fresh hub (33 new writer threads) each round
//   BM_PushOutputSteady the same in one hub kept for the whole run, its history full
//   BM_Tmux       the anchor: tmux draining the same program with one attached client
//                 (bench/tmux_anchor.sh)
// Goal: the controller at least as fast as tmux and at least 90% of the plain reader under the
// same socket load (BM_PacedPtyFanout/135). With those benchmarks in the run, the last line
// gives that figure against its goal; the allocator builds are compared by running the
// programs of each build in turn (A B A B...), as bench/allocator_runs.sh does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/bytes.h"
#include "base/fatal.h"
#include "base/io.h"
#include "broker/broker.h"
#include "broker/hub.h"
#include "broker/session.h"
#include "ipc/codec.h"
#include "ipc/msg_b64.h"
#include "ipc/transport.h"
#include "term/pty.h"

// The replacements below allocate with malloc and free with free, as the library's own do;
// g++ 12 cannot see that they pair and warns wherever it inlines a delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation made through `new` on the calling thread, counted, so that a benchmark can
// tell what one call of the product costs its own thread in allocations.
thread_local uint64_t t_allocations = 0;

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBytes = 256ull << 20;
constexpr int kViewers = 32;

// The rates the summary line compares, in bytes a second; 0 when that benchmark did not run.
double g_controller_rate = 0;
double g_paced_frames_rate = 0;
double g_tmux_rate = 0;

std::string program_script() {
  // Waits for one line, so that every client is attached before the first byte.
  return "stty raw -echo; read go; head -c " + std::to_string(kBytes) + " /dev/zero; sleep 2";
}

// The client's side of its socket, read through a buffer as a client that wants throughput
// reads it: one receive takes whatever frames have arrived, not one frame's length at a time.
class BufferedStream final : public qor::ByteReader {
 public:
  explicit BufferedStream(qor::ByteReader& in) : in_(in), buf_(256 * 1024) {}
  qor::Result<size_t> read(std::span<uint8_t> out) override {
    if (at_ == end_) {
      auto n = in_.read(buf_);
      if (!n || *n == 0) return n;
      at_ = 0;
      end_ = *n;
    }
    size_t n = std::min(out.size(), end_ - at_);
    std::memcpy(out.data(), buf_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  qor::ByteReader& in_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, end_ = 0;
};

// One client on a real socket: reads frames as they come, counting the output bytes from the
// length of each frame's base64 text, until it has seen them all or is evicted.
struct Reader {
  qor::transport::Stream stream;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> evicted{false};
  Clock::time_point done_at{};
  std::thread thread;

  explicit Reader(qor::transport::Stream s) : stream(std::move(s)) {}

  // Reads up to `stop` (the "subscribed" or "spawned" reply), then counts in the background.
  void start_counting() {
    thread = std::thread([this] {
      std::vector<uint8_t> body;
      BufferedStream in(stream);
      for (;;) {
        uint8_t head[4];
        if (!qor::read_exact(in, std::span<uint8_t>(head, 4))) return;
        uint32_t len = qor::get_u32_be(std::span<const uint8_t, 4>(head, 4));
        body.resize(len);
        if (!qor::read_exact(in, body)) return;
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (text.find("\"kind\":\"output\"") != std::string_view::npos) {
          size_t at = text.find("\"data_b64\":\"");
          size_t from = at + 12, to = text.find('"', from);
          size_t n = to - from;
          size_t pad = (n >= 1 && text[to - 1] == '=') + (n >= 2 && text[to - 2] == '=');
          frames.fetch_add(1);
          uint64_t got = bytes.fetch_add(n / 4 * 3 - pad) + n / 4 * 3 - pad;
          if (got >= kBytes) {
            done_at = Clock::now();
            return;
          }
        } else if (text.find("\"kind\":\"viewer_evicted\"") != std::string_view::npos) {
          evicted = true;
          return;
        }
      }
    });
  }
};

qor::frame::Envelope read_until(qor::transport::Stream& s, std::string_view kind) {
  for (;;) {
    auto env = qor::codec::read_frame(s);
    if (!env) qor::fatal("client read failed: " + env.error().message);
    if (env->kind == kind) return std::move(*env);
  }
}

void BM_Fanout(benchmark::State& state) {
  const bool with_stuck_viewer = state.range(0) == 1;
  // Removed again once the broker below is gone, however the benchmark ends.
  const qor::bench::TempDir temp("qor-session-bench");
  const std::filesystem::path& dir = temp.path();
  qor::platform::LocalOptions opts;
  opts.dir = (dir / "sock").string();
  auto broker = qor::broker::Broker::bind({.local = opts}, "bench", dir / "effects.log");
  if (!broker) return state.SkipWithError(broker.error().message.c_str());
  std::thread accept([b = *broker] { (void)b.serve(); });

  auto connect = [&] {
    auto s = qor::transport::connect("bench", opts);
    if (!s) qor::fatal("connect: " + s.error().message);
    (void)qor::transport::send_hello(*s, qor::frame::Role::Brain);
    return std::move(*s);
  };

  double controller_rate = 0, slowest_viewer = 0, chunk_bytes = 0;
  int evicted = 0;
  for (auto _ : state) {
    auto controller = std::make_unique<Reader>(connect());
    qor::Json spawn = {{"program", "sh"}, {"args", {"-c", program_script()}}, {"rows", 24},
                       {"cols", 80}};
    (void)qor::codec::write_frame(controller->stream, qor::frame::Envelope::make("spawn", spawn));
    uint64_t id = read_until(controller->stream, "spawned").payload.at("session_id");

    std::vector<std::unique_ptr<Reader>> viewers;
    for (int i = 0; i < kViewers; ++i) {
      viewers.push_back(std::make_unique<Reader>(connect()));
      qor::Json sub = {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}};
      (void)qor::codec::write_frame(viewers.back()->stream,
                                    qor::frame::Envelope::make("subscribe", sub));
      (void)read_until(viewers.back()->stream, "subscribed");
    }
    std::optional<qor::transport::Stream> stuck;
    if (with_stuck_viewer) {
      stuck = connect();
      qor::Json sub = {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}};
      (void)qor::codec::write_frame(*stuck, qor::frame::Envelope::make("subscribe", sub));
    }
    controller->start_counting();
    for (auto& v : viewers) v->start_counting();

    auto start = Clock::now();
    qor::Json go = {{"session_id", id}, {"data_b64", qor::msg::b64_encode(qor::Bytes{'\n'})}};
    (void)qor::codec::write_frame(controller->stream, qor::frame::Envelope::make("input", go));
    controller->thread.join();
    for (auto& v : viewers) v->thread.join();

    auto secs = [&](Clock::time_point t) {
      return std::chrono::duration<double>(t - start).count();
    };
    controller_rate = kBytes / secs(controller->done_at);
    chunk_bytes = double(kBytes) / double(std::max<uint64_t>(controller->frames, 1));
    slowest_viewer = 0;
    evicted = 0;
    double slowest_secs = 0;
    for (auto& v : viewers) {
      if (v->evicted) {
        ++evicted;
        continue;
      }
      slowest_secs = std::max(slowest_secs, secs(v->done_at));
    }
    if (slowest_secs > 0) slowest_viewer = kBytes / slowest_secs;
    state.SetIterationTime(secs(controller->done_at));
  }
  if (!with_stuck_viewer) g_controller_rate = controller_rate;
  state.counters["controller_MBps"] = controller_rate / 1e6;
  state.counters["slowest_viewer_MBps"] = slowest_viewer / 1e6;
  state.counters["viewers_evicted"] = evicted;
  state.counters["mean_chunk_bytes"] = chunk_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  broker->stop_accepting();
  accept.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Reads kBytes of a program's terminal with a plain loop on this thread, to its end: the bytes
// read, or the spawn's error. `progress`, when given, is kept at the count read so far.
qor::Result<uint64_t> read_program_plainly(std::atomic<uint64_t>* progress = nullptr) {
  auto s = qor::pty::spawn_session_pty(
      "sh", {"-c", "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero"},
      qor::pty::pty_size(24, 80), std::nullopt, {});
  if (!s) return std::unexpected(qor::IoError{qor::ErrorKind::Other, s.error().display()});
  std::vector<uint8_t> buf(8192);
  auto out = (*s)->take_reader();
  uint64_t count = 0;
  for (;;) {
    auto n = (*out)->read(buf);
    if (!n && n.error().kind == qor::ErrorKind::Interrupted) continue;
    if (!n || *n == 0) break;
    count += *n;
    if (progress != nullptr) progress->store(count, std::memory_order_release);
  }
  (void)(*s)->wait();
  return count;
}

void BM_RawPtyRead(benchmark::State& state) {
  for (auto _ : state) {
    auto count = read_program_plainly();
    if (!count) return state.SkipWithError(count.error().message.c_str());
    if (*count != kBytes) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// A client that takes every byte at once.
class Discard final : public qor::ByteWriter {
 public:
  qor::Result<size_t> write(std::span<const uint8_t> buf) override { return buf.size(); }
  qor::Status flush() override { return {}; }
};

// What the calling thread has cost so far: minor page faults, CPU time, and the times it was
// taken off its CPU while it could still run.
struct ThreadUsage {
  uint64_t faults = 0;
  double cpu_us = 0;
  uint64_t preempted = 0;

  static ThreadUsage now() {
    struct rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return {static_cast<uint64_t>(u.ru_minflt), us(u.ru_utime) + us(u.ru_stime),
            static_cast<uint64_t>(u.ru_nivcsw)};
  }
  ThreadUsage& operator+=(const ThreadUsage& o) {
    faults += o.faults;
    cpu_us += o.cpu_us;
    preempted += o.preempted;
    return *this;
  }
  ThreadUsage operator-(const ThreadUsage& o) const {
    return {faults - o.faults, cpu_us - o.cpu_us, preempted - o.preempted};
  }
};

// The pushing thread's own costs per chunk, beside its time.
void report_usage(benchmark::State& state, const ThreadUsage& used, double chunks) {
  state.counters["faults_per_chunk"] = double(used.faults) / chunks;
  state.counters["cpu_us_per_chunk"] = used.cpu_us / chunks;
  state.counters["preempted_per_chunk"] = double(used.preempted) / chunks;
}

using Hub = qor::Mutex<qor::broker::SessionHub>;

// A hub with a controller and kViewers viewers, each a writer thread of its own that takes every
// byte at once; nothing, with the benchmark stopped, when a thread cannot start.
std::unique_ptr<Hub> hub_with_writers(benchmark::State& state) {
  auto hub = std::make_unique<Hub>(1, qor::broker::HISTORY_CAPACITY, "", 24, 80);
  auto writer = [] { return qor::transport::ConnWriter::make(std::make_unique<Discard>()); };
  if (!hub->lock()->set_controller(writer(), std::nullopt, 0)) {
    state.SkipWithError("cannot start the controller's writer thread");
    return nullptr;
  }
  for (int i = 0; i < kViewers; ++i) {
    if (!hub->lock()->add_viewer(writer(), 0)) {
      state.SkipWithError("cannot start a viewer's writer thread");
      return nullptr;
    }
  }
  return hub;
}

// The timed rounds of the output benches: 4 KiB chunks pushed into a hub, and what that cost the
// pushing thread (time, allocations, faults, CPU, preemptions).
struct PushRounds {
  static constexpr int kChunks = 200;
  const std::vector<uint8_t> chunk = std::vector<uint8_t>(4096, 'x');
  uint64_t allocations = 0;
  ThreadUsage used;

  void untimed(Hub& hub) const {
    for (int i = 0; i < kChunks; ++i) qor::broker::on_pty_output(hub, chunk);
  }
  // Called with the timer paused; leaves it paused.
  void timed(benchmark::State& state, Hub& hub) {
    const ThreadUsage usage_before = ThreadUsage::now();
    state.ResumeTiming();
    const uint64_t before = t_allocations;
    untimed(hub);
    allocations += t_allocations - before;
    state.PauseTiming();
    used += ThreadUsage::now() - usage_before;
  }
  void report(benchmark::State& state) const {
    const double chunks = double(state.iterations() * kChunks);
    state.counters["allocs_per_chunk"] = double(allocations) / chunks;
    report_usage(state, used, chunks);
    state.counters["us_per_chunk"] = benchmark::Counter(
        chunks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * chunk.size()));
  }
};

// The output reader's own cost per chunk, in time and in allocations on its thread: 4 KiB chunks
// into a hub with a controller and 32 viewers (fewer chunks per round than a viewer's queue
// holds, so that no viewer is evicted whatever its thread does meanwhile). Each round is timed
// after one untimed round of the same chunks has gone through, as in a session that has been
// running a while: its queues have grown to their working size.
void BM_PushOutput(benchmark::State& state) {
  PushRounds rounds;
  for (auto _ : state) {
    state.PauseTiming();
    auto hub = hub_with_writers(state);
    if (!hub) return;
    rounds.untimed(*hub);
    // Long past the writers' gathering pause, so that every queue has drained.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rounds.timed(state, *hub);
    hub.reset();
    state.ResumeTiming();
  }
  rounds.report(state);
}

// The same pushes in steady state: one hub and its 33 writer threads for the whole run, so that
// no round pays for threads (and their allocator caches) that are new. Rounds are 20 ms apart,
// untimed, for the queues to drain; once the history is full each chunk also lets the oldest
// frame go, as in a session that has been running a while.
void BM_PushOutputSteady(benchmark::State& state) {
  PushRounds rounds;
  auto hub = hub_with_writers(state);
  if (!hub) return;
  // A full history before the first timed round.
  for (size_t done = 0; done < qor::broker::HISTORY_CAPACITY; done += PushRounds::kChunks) {
    rounds.untimed(*hub);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rounds.timed(state, *hub);
    state.ResumeTiming();
  }
  hub.reset();
  rounds.report(state);
}

// The far end of an anchor's socket: reads until the end of the stream, counting what came.
void count_until_end(qor::platform::LocalStream s, std::atomic<uint64_t>& carried) {
  std::vector<uint8_t> in(256 * 1024);
  for (;;) {
    auto n = s.read(in);
    if (!n || *n == 0) return;
    carried.fetch_add(*n, std::memory_order_relaxed);
  }
}

// The anchor of the fan-out: a plain loop reading the same program's terminal while 32 local
// sockets each carry the same number of bytes (written in 256 KiB pieces, as the broker's writer
// threads gather them, and drained by a thread each), timed until the terminal is read to its end
// and every socket has carried all of it. The broker does that work and more, so its controller
// can only come near this rate.
void BM_RawPtyFanout(benchmark::State& state) {
  const std::vector<uint8_t> piece(256 * 1024, 'x');
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<uint64_t> carried{0};
    for (int i = 0; i < kViewers; ++i) {
      auto pair = qor::platform::LocalStream::pair();
      if (!pair) return state.SkipWithError(pair.error().message.c_str());
      threads.emplace_back([s = std::move(pair->first), &piece]() mutable {
        for (uint64_t sent = 0; sent < kBytes; sent += piece.size()) {
          const size_t n = std::min<uint64_t>(piece.size(), kBytes - sent);
          if (!qor::write_all(s, std::span(piece).first(n))) return;
        }
      });
      threads.emplace_back(count_until_end, std::move(pair->second), std::ref(carried));
    }
    auto count = read_program_plainly();
    for (auto& t : threads) t.join();
    if (!count) return state.SkipWithError(count.error().message.c_str());
    if (*count != kBytes || carried.load() != kBytes * kViewers) {
      return state.SkipWithError("short read");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The paced anchor of the fan-out: the same plain loop while 32 local sockets carry the same
// bytes in step with it, as the broker's clients are fed: each socket's writer thread wakes every
// 2 ms (the broker's writers gather that long) and writes, in 256 KiB pieces, what the terminal
// has given since its last turn; a thread drains each socket. Timed until every socket has
// carried all of it. Beside BM_RawPtyFanout, whose sockets carry their bytes as fast as they
// can and so are done within the first tenth of the terminal's read: here the copying runs the
// whole time the terminal is read, as it does in the broker. The argument is what each socket
// carries, in percent of the terminal's bytes: 100 the same bytes, 135 what the broker's
// "output" frames of them take (base64 and the frame around it).
void BM_PacedPtyFanout(benchmark::State& state) {
  const std::vector<uint8_t> piece(256 * 1024, 'x');
  const uint64_t percent = static_cast<uint64_t>(state.range(0));
  const uint64_t total = kBytes * percent / 100;
  std::vector<double> rates;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<uint64_t> carried{0};
    std::atomic<uint64_t> progress{0};
    std::atomic<bool> read_done{false};
    for (int i = 0; i < kViewers; ++i) {
      auto pair = qor::platform::LocalStream::pair();
      if (!pair) return state.SkipWithError(pair.error().message.c_str());
      threads.emplace_back([s = std::move(pair->first), &piece, &progress, &read_done,
                            percent]() mutable {
        uint64_t sent = 0;
        for (;;) {
          const bool last = read_done.load(std::memory_order_acquire);
          const uint64_t target = progress.load(std::memory_order_acquire) * percent / 100;
          while (sent < target) {
            const size_t n = std::min<uint64_t>(piece.size(), target - sent);
            if (!qor::write_all(s, std::span(piece).first(n))) return;
            sent += n;
          }
          if (last) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      threads.emplace_back(count_until_end, std::move(pair->second), std::ref(carried));
    }
    auto count = read_program_plainly(&progress);
    read_done.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    if (!count) return state.SkipWithError(count.error().message.c_str());
    if (*count != kBytes || carried.load() != total * kViewers) {
      return state.SkipWithError("short read");
    }
    rates.push_back(double(kBytes) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The mean of the rounds (a median of two would be the faster one).
  if (percent == 135 && !rates.empty()) {
    g_paced_frames_rate = std::accumulate(rates.begin(), rates.end(), 0.0) / double(rates.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The anchor script beside this file; a relative source path is relative to the build
// directory, the parent of the benchmark's own.
std::filesystem::path anchor_script() {
  std::filesystem::path src = __FILE__;
  if (src.is_relative()) {
    src = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / src;
  }
  return src.parent_path() / "tmux_anchor.sh";
}

void BM_Tmux(benchmark::State& state) {
  const std::string script = anchor_script().string() + " " + std::to_string(kBytes);
  for (auto _ : state) {
    FILE* p = ::popen(script.c_str(), "r");
    if (p == nullptr) return state.SkipWithError("popen");
    char line[64] = {0};
    bool got = std::fgets(line, sizeof line, p) != nullptr;
    int rc = ::pclose(p);
    if (!got || rc != 0) return state.SkipWithError("tmux anchor failed");
    state.SetIterationTime(std::strtod(line, nullptr) / 1e9);
    g_tmux_rate = double(kBytes) / (std::strtod(line, nullptr) / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_PushOutput)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushOutputSteady)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPtyRead)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPtyFanout)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedPtyFanout)
    ->Arg(100)
    ->Arg(135)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tmux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fanout)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_controller_rate > 0 && g_paced_frames_rate > 0) {
    const double ratio = g_controller_rate / g_paced_frames_rate;
    std::printf("session output: controller %.0f MB/s with %d viewers, plain pty reader under the "
                "same socket load %.0f MB/s: %.2f of it (goal: at least 0.90): %s",
                g_controller_rate / 1e6, kViewers, g_paced_frames_rate / 1e6, ratio,
                ratio >= 0.9 ? "met" : "NOT met");
    if (g_tmux_rate > 0) std::printf("; tmux %.0f MB/s", g_tmux_rate / 1e6);
    std::printf("\n");
  }
  return 0;
}
