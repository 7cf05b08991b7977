// Pairing by code alone against pairing by address, between two processes of one machine.
//
// "pair_join_by_code" is one NetHost::pair_join without a responder address: the joiner finds
// the responder through the rendezvous, whose endpoints it finds over multicast DNS, then runs
// the ceremony. Its anchor is "pair_join_by_address", the same join with the responder's
// address given (the ceremony alone). The responder is one qor_test_node process holding the
// subnet, for both; each iteration joins from a fresh node in this process (its start and
// close are not timed). Goal: by code within one second of by address.
//
// "dial_by_id_forged16" and "pair_join_by_code_forged16" are a dial by id alone and a join by
// code alone while a stranger on the link answers every lookup of the peer's id (and of the
// rendezvous ids) with 16 addresses where nothing listens, sorted before the true ones; their
// anchors are "dial_by_id" (no stranger) and "pair_join_by_code". A failed dial or join counts in
// "failed" and its time still counts. Goals: a dial within 3 s, a join within 5 s.
//
// "mdns_parse_worst_names" reads the costliest packet a stranger can send to port 5353 (every
// record's names at the end of the longest pointer chain a name may follow, refused once its
// names have taken their bound of steps); its anchor is "mdns_parse_advertisement", an
// endpoint's ordinary announcement.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "discovery_nodes.h"
#include "net/mdns_wire.h"
#include "net/pairing/meet.h"
#include "net/pairing/totp.h"
#include "nethost/nethost.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/node_process.h"

namespace {

using namespace qor;
using bench::LocalNode;

const subnet::Seed kSeed = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};

// Rendezvous endpoints are found over the local network: a name of this run's own.
const std::string& home() {
  static const std::string name = "bench-" + std::to_string(::getpid());
  return name;
}

testing::NodeProcess& responder() {
  static testing::NodeProcess node = bench::start_responder(home(), kSeed);
  return node;
}

// Every id a joiner of home() may look up around now: the rendezvous ids of the windows near
// the current one.
std::vector<identity::PublicKeyBytes> rendezvous_ids() {
  const uint64_t w = totp::step_of(pairhost::ceremony_now());
  std::vector<identity::PublicKeyBytes> out;
  for (uint64_t s = w - 2; s <= w + 2; ++s) out.push_back(meet::rendezvous_id(home(), s).bytes());
  return out;
}

void join(benchmark::State& state, bool by_address, bool forged) {
  auto& peer = responder();
  std::optional<endpoint::NetAddr> addr;
  if (by_address) addr = peer.addr();
  std::optional<testing::MdnsForger> forger;
  if (forged) forger.emplace(rendezvous_ids, testing::MdnsForger::silent(16));
  size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<LocalNode>();
    auto& host = node->host;
    // A code read and used across a window's end would fail the ceremony.
    if (30 - pairhost::ceremony_now() % 30 < 4)
      std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string code = totp::code_string(kSeed, totp::step_of(pairhost::ceremony_now()));
    state.ResumeTiming();
    auto joined = host->pair_join(home(), code, addr);
    state.PauseTiming();
    if (!joined) {
      ++failed;
      std::fprintf(stderr, "join failed: %s\n", joined.error().display().c_str());
    }
    node.reset();
    state.ResumeTiming();
  }
  state.counters["failed"] = static_cast<double>(failed);
}

void dial_by_id(benchmark::State& state, bool forged) {
  auto& peer = responder();
  const identity::PublicKeyBytes id = peer.id().bytes();
  std::optional<testing::MdnsForger> forger;
  if (forged) {
    forger.emplace([id] { return std::vector<identity::PublicKeyBytes>{id}; },
                   testing::MdnsForger::silent(16));
  }
  size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<LocalNode>();
    state.ResumeTiming();
    auto conn = node->host->dial(endpoint::NetAddr(peer.id()));
    state.PauseTiming();
    if (!conn) {
      ++failed;
      std::fprintf(stderr, "dial failed: %s\n", conn.error().message.c_str());
    }
    node.reset();
    state.ResumeTiming();
  }
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_DialById(benchmark::State& state) { dial_by_id(state, false); }
BENCHMARK(BM_DialById)
    ->Name("dial_by_id")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_DialByIdForged(benchmark::State& state) { dial_by_id(state, true); }
BENCHMARK(BM_DialByIdForged)
    ->Name("dial_by_id_forged16")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_PairJoinByCodeForged(benchmark::State& state) { join(state, false, true); }
BENCHMARK(BM_PairJoinByCodeForged)
    ->Name("pair_join_by_code_forged16")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_PairJoinByAddress(benchmark::State& state) { join(state, true, false); }
BENCHMARK(BM_PairJoinByAddress)
    ->Name("pair_join_by_address")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_PairJoinByCode(benchmark::State& state) { join(state, false, false); }
BENCHMARK(BM_PairJoinByCode)
    ->Name("pair_join_by_code")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_ParseAdvertisement(benchmark::State& state) {
  identity::PublicKeyBytes id{};
  id.fill(0x5A);
  const std::vector<mdns::IpPort> addrs(4, mdns::IpPort{false, {192, 168, 1, 10}, 4433});
  const Bytes packet = mdns::write(mdns::advertisement(id, addrs, 120));
  for (auto _ : state) benchmark::DoNotOptimize(mdns::parse(packet));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ParseAdvertisement)->Name("mdns_parse_advertisement");

void BM_ParseWorstNames(benchmark::State& state) {
  // Header (as many answers as are kept), then a record of an unknown type whose data is a
  // chain of pointers, each to the one before; then PTR records whose name and target both
  // point at the chain's end.
  const size_t records = 256;
  const size_t start = 12 + 1 + 10;
  const size_t jumps = mdns::kMaxNameJumps - 1;
  Bytes p = {0, 0, 0x84, 0, 0, 0, static_cast<uint8_t>(records >> 8),
             static_cast<uint8_t>(records), 0, 0, 0, 0};
  const size_t chain_len = 1 + 2 * jumps;
  Bytes head = {0, 0, 99, 0, 1, 0, 0, 0, 120, static_cast<uint8_t>(chain_len >> 8),
                static_cast<uint8_t>(chain_len), 0};
  p.insert(p.end(), head.begin(), head.end());
  for (size_t i = 0; i < jumps; ++i) {
    const size_t prev = start + (i == 0 ? 0 : 1 + 2 * (i - 1));
    p.push_back(static_cast<uint8_t>(0xC0 | (prev >> 8)));
    p.push_back(static_cast<uint8_t>(prev));
  }
  const size_t last = start + chain_len - 2;
  const uint8_t ptr_hi = static_cast<uint8_t>(0xC0 | (last >> 8));
  const uint8_t ptr_lo = static_cast<uint8_t>(last);
  for (size_t r = 1; r < records; ++r) {
    Bytes rec = {ptr_hi, ptr_lo, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, ptr_hi, ptr_lo};
    p.insert(p.end(), rec.begin(), rec.end());
  }
  for (auto _ : state) benchmark::DoNotOptimize(mdns::parse(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_ParseWorstNames)->Name("mdns_parse_worst_names");

}  // namespace

BENCHMARK_MAIN();
