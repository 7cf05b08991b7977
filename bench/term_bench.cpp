// Terminal output throughput: a program writes 256 MiB to its pseudo-terminal in raw mode. The
// output reader (its own thread, the cursor-query matcher, a counting callback) is set beside the
// anchor, a plain loop on the benchmark thread reading the same kind of session's output stream
// with the same buffer size. The reader should keep at least 95% of the anchor's rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>

#include "term/pty.h"
#include "term/reader.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;

std::shared_ptr<qor::pty::PtySession> start_writer(benchmark::State& state) {
  auto s = qor::pty::spawn_session_pty(
      "sh", {"-c", "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero"},
      qor::pty::pty_size(24, 80), std::nullopt, {});
  if (!s) {
    state.SkipWithError(s.error().display().c_str());
    return nullptr;
  }
  return *s;
}

// Signals when the last copy of the callback holding it is gone: the reader thread has ended.
struct EndSignal {
  std::promise<void> ended;
  ~EndSignal() { ended.set_value(); }
};

void BM_OutputReader(benchmark::State& state) {
  for (auto _ : state) {
    auto session = start_writer(state);
    if (!session) return;
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    auto end = std::make_shared<EndSignal>();
    std::future<void> ended = end->ended.get_future();
    auto r = qor::reader::start_output_reader(
        *session, [count, end](std::span<const uint8_t> chunk) {
          count->fetch_add(chunk.size(), std::memory_order_relaxed);
        });
    end.reset();
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    ended.wait();
    (void)session->wait();
    if (count->load() != kBytes) {
      state.SkipWithError("the reader delivered the wrong number of bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_DirectRead(benchmark::State& state) {
  std::vector<uint8_t> buf(8192);
  for (auto _ : state) {
    auto session = start_writer(state);
    if (!session) return;
    auto out = session->take_reader();
    uint64_t count = 0;
    for (;;) {
      auto n = (*out)->read(buf);
      if (!n && n.error().kind == qor::ErrorKind::Interrupted) continue;
      if (!n || *n == 0) break;
      count += *n;
    }
    (void)session->wait();
    if (count != kBytes) {
      state.SkipWithError("the direct loop read the wrong number of bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_DirectRead)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputReader)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
