// The locked read-modify-write of a store file against the bare replacement it is built on.
//
// "locked_record" is `record_peer_addr` on a peer-address file of N keys, each iteration
// changing one address: lock, strict load, change, pretty rendering, write through a unique
// temporary name, rename. "bare_replace" is `atomic_write` of the same file's bytes, already
// rendered: what a save cost before it was locked and checked. "strict_load" is the loading
// step alone. All files live in a fresh temporary directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "store/atomic.h"
#include "store/peeraddrs.h"
#include "store/storefile.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A peer-address file of `keys` addresses, saved at `path`.
void fill(const fs::path& path, int64_t keys) {
  qor::peeraddrs::PeerAddrStore store;
  for (int64_t i = 0; i < keys; ++i) {
    store.record("peer-" + std::to_string(i),
                 qor::Json{{"id", std::string(64, 'a')}, {"port", 4000 + i}});
  }
  (void)store.save_to(path);
}

void BM_LockedRecord(benchmark::State& state) {
  const qor::testing::TempDir dir("qor-store-bench");
  const fs::path path = dir.path() / "identity" / "peer-addrs.json";
  fill(path, state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    qor::Status done = qor::peeraddrs::record_peer_addr(path, "peer-0", qor::Json(++n));
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_LockedRecord)->Arg(10)->Arg(1000);

void BM_BareReplace(benchmark::State& state) {
  const qor::testing::TempDir dir("qor-store-bench");
  const fs::path path = dir.path() / "identity" / "peer-addrs.json";
  fill(path, state.range(0));
  const std::string bytes = qor::storefile::read_file(path).value_or(std::string());
  for (auto _ : state) {
    qor::Status done = qor::atomic::atomic_write(path, std::string_view(bytes));
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_BareReplace)->Arg(10)->Arg(1000);

void BM_StrictLoad(benchmark::State& state) {
  const qor::testing::TempDir dir("qor-store-bench");
  const fs::path path = dir.path() / "identity" / "peer-addrs.json";
  fill(path, state.range(0));
  for (auto _ : state) {
    auto store = qor::peeraddrs::PeerAddrStore::try_load_from(path);
    if (!store) state.SkipWithError(store.error().message.c_str());
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_StrictLoad)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
