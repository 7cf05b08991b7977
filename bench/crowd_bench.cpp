// What crowds of strangers cost the honest: stalled probers at a rendezvous, and lookups answered
// with addresses where nothing listens.
//
// "meet_probe_crowd_8x4" and "meet_probe_crowd_40x1" are one honest meet::probe, from an address
// of its own, of a rendezvous endpoint (meet::serve) whose every place is held by stallers: 8
// addresses with 4 each, or 40 with one each (127.0.0.10 on), every staller connecting again
// whenever it is put out. "max_ms" is the slowest probe; "failed" counts probes that got no answer.
// Their anchor is "meet_probe_alone", the same probe without the crowd. Goal: every probe
// answered within 1 s.
//
// "pair_join_by_code_crowd_8x4" and "pair_join_by_code_crowd_40x1" are one NetHost::pair_join by
// code alone against a responder (a qor_test_node process) whose rendezvous endpoint of the
// current window is held by such a crowd. Goal: each join within 2 s.
//
// "meet_probe_reconnecting_64x4", "meet_probe_reconnecting_200x4" and "meet_probe_lingering_64x4"
// run honest meet::probe calls one after another for 20 s from 127.0.0.2 against a rendezvous
// host with its own grace and step bound, beside a crowd (tests/support/meet_crowd.h) that
// comes back the moment it is closed on: stallers that never ask, or lingerers that read the
// answer and never hang up. "probes" is how many ran, "within_1s" how many were answered within
// 1 s, "max_ms" the slowest, "crowd_connects" the crowd's connections; "rss_peak_mib" and
// "rss_after_mib" the process's resident size at its most and once the crowd has gone. Goal:
// every probe within 1 s. "pair_join_by_code_reconnecting_64x4", "..._200x4" and
// "pair_join_by_code_lingering_64x4" are joins by code against a responder process whose
// rendezvous endpoint has such a crowd; "within_2s" counts the joins done within 2 s.
//
// "dial_64_ids_x16_silent" dials 64 ids at once from one endpoint with local discovery, each id
// answered on the link with 16 addresses where nothing listens; each dial is given up after 5 s.
// "rss_before_mib" and "rss_peak_mib" are the process's resident size before and at its most
// during the dials (sampled every 20 ms), "peak_in_flight" the most dial attempts that held a
// handshake's state at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench_util.h"
#include "discovery_nodes.h"
#include "net/mdns.h"
#include "net/pairing/meet.h"
#include "net/pairing/totp.h"
#include "net/quic_test_util.h"
#include "nethost/nethost.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/meet_crowd.h"
#include "tests/support/node_process.h"

namespace {

using namespace qor;
using bench::LocalNode;
using namespace std::chrono_literals;

Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

rt::Runtime& runtime() {
  static auto r = rt::Runtime::build(2, "crowd-bench").value();
  return *r;
}

quic::Endpoint bind_at(const std::string& ip, std::vector<Bytes> alpns, bool discovery = false) {
  quic::EndpointConfig config;
  config.secret = identity::identity_secret_bytes(identity::generate_identity());
  config.alpns = std::move(alpns);
  config.transport = endpoint::transport_config();
  config.bind_addrs = std::vector<quic::SocketAddr>{quic::SocketAddr(asio::ip::make_address(ip), 0)};
  config.relay_mode = quic::RelayMode::Disabled;
  config.port_mapping = false;
  config.local_discovery = discovery;
  auto ep = runtime().block_on(quic::bind(std::move(config)));
  if (!ep) {
    std::fprintf(stderr, "bind %s: %s\n", ip.c_str(), ep.error().message.c_str());
    std::abort();
  }
  return *ep;
}

// A staller: connects, never opens its stream, and connects again whenever it is closed on.
rt::Task<void> restall(quic::Endpoint ep, endpoint::NetAddr to, std::atomic<size_t>* stalling) {
  for (;;) {
    auto conn = co_await endpoint::connect(ep, to, label(meet::MEET_ALPN));
    if (!conn) {
      co_await rt::sleep(10ms);
      continue;
    }
    stalling->fetch_add(1);
    (void)co_await rt::timeout(60s, conn->closed());
    stalling->fetch_sub(1);
  }
}

// A crowd of stallers at `to`, from `addrs` addresses with `per_addr` each.
struct Crowd {
  Crowd(const endpoint::NetAddr& to, size_t addrs, size_t per_addr) {
    for (size_t a = 0; a < addrs; ++a) {
      sources.push_back(bind_at("127.0.0." + std::to_string(10 + a), {label(meet::MEET_ALPN)}));
      for (size_t k = 0; k < per_addr; ++k) {
        tasks.push_back(runtime().spawn("restall", restall(sources.back(), to, &stalling)));
      }
    }
    // Every place taken before the first honest probe.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (stalling.load() < meet::MEET_SERVE_MAX_PROBES && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }
  ~Crowd() {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)runtime().block_on(t.join());
  }
  std::atomic<size_t> stalling{0};
  std::vector<quic::Endpoint> sources;
  std::vector<rt::JoinHandle<void>> tasks;
};

void probe_crowd(benchmark::State& state, size_t addrs, size_t per_addr) {
  auto rendezvous = runtime()
                        .block_on(meet::host("bench-" + std::to_string(::getpid()), 1000,
                                             endpoint::RelaySetting::Disabled(), true,
                                             endpoint::BindMode::Loopback()))
                        .value();
  const endpoint::NetAddr answer(identity::generate_identity().public_key());
  auto served =
      runtime().spawn("serve", meet::serve(endpoint::share(rendezvous), answer, {}, 20s));
  std::optional<Crowd> crowd;
  if (addrs > 0) crowd.emplace(endpoint::own_addr(rendezvous), addrs, per_addr);
  auto honest = bind_at("127.0.0.2", {label(meet::MEET_ALPN)});
  double most = 0;
  size_t failed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = runtime().block_on(meet::probe(honest, endpoint::own_addr(rendezvous)));
    most = std::max(most, bench::ms(std::chrono::steady_clock::now() - start));
    if (!got) {
      ++failed;
      std::fprintf(stderr, "probe failed: %s\n", got.error().display().c_str());
    }
  }
  state.counters["max_ms"] = most;
  state.counters["failed"] = static_cast<double>(failed);
  crowd.reset();
  served.abort();
  (void)runtime().block_on(served.join());
  runtime().block_on(endpoint::close(rendezvous));
}

void BM_ProbeAlone(benchmark::State& state) { probe_crowd(state, 0, 0); }
BENCHMARK(BM_ProbeAlone)->Name("meet_probe_alone")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
void BM_ProbeCrowd8x4(benchmark::State& state) { probe_crowd(state, 8, 4); }
BENCHMARK(BM_ProbeCrowd8x4)->Name("meet_probe_crowd_8x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
void BM_ProbeCrowd40x1(benchmark::State& state) { probe_crowd(state, 40, 1); }
BENCHMARK(BM_ProbeCrowd40x1)->Name("meet_probe_crowd_40x1")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// ---- join by code against a crowded rendezvous

const subnet::Seed kSeed = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3};

const std::string& home() {
  static const std::string name = "crowd-" + std::to_string(::getpid());
  return name;
}

testing::NodeProcess& responder() {
  static testing::NodeProcess node = bench::start_responder(home(), kSeed);
  return node;
}

// The address of the responder's rendezvous endpoint of window `w`, found as a joiner finds it.
std::optional<endpoint::NetAddr> rendezvous_addr(uint64_t w) {
  static auto finder = bind_at("127.0.0.1", {label(meet::MEET_ALPN)}, true);
  auto conn = runtime().block_on(endpoint::connect(
      finder, endpoint::NetAddr(meet::rendezvous_id(home(), w)), label(meet::MEET_ALPN)));
  if (!conn) return std::nullopt;
  auto addr = endpoint::peer_addr(*conn);
  conn->close(0, std::string_view("found"));
  return addr;
}

void join_crowd(benchmark::State& state, size_t addrs, size_t per_addr) {
  (void)responder();
  double most = 0;
  size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A code read and used across a window's end would fail the ceremony, and the crowd holds
    // the endpoint of one window.
    if (30 - pairhost::ceremony_now() % 30 < 8) std::this_thread::sleep_for(9s);
    const uint64_t w = totp::step_of(pairhost::ceremony_now());
    auto at = rendezvous_addr(w);
    if (!at) {
      state.SkipWithError("the responder's rendezvous endpoint was not found");
      return;
    }
    auto crowd = std::make_unique<Crowd>(*at, addrs, per_addr);
    auto node = std::make_unique<LocalNode>();
    const std::string code = totp::code_string(kSeed, w);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto joined = node->host->pair_join(home(), code, std::nullopt);
    most = std::max(most, bench::ms(std::chrono::steady_clock::now() - start));
    state.PauseTiming();
    if (!joined) {
      ++failed;
      std::fprintf(stderr, "join failed: %s\n", joined.error().display().c_str());
    }
    node.reset();
    crowd.reset();
    state.ResumeTiming();
  }
  state.counters["max_ms"] = most;
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_JoinCrowd8x4(benchmark::State& state) { join_crowd(state, 8, 4); }
BENCHMARK(BM_JoinCrowd8x4)->Name("pair_join_by_code_crowd_8x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
void BM_JoinCrowd40x1(benchmark::State& state) { join_crowd(state, 40, 1); }
BENCHMARK(BM_JoinCrowd40x1)->Name("pair_join_by_code_crowd_40x1")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- crowds that reconnect at once

using testing::MeetCrowd;

// The crowds run on a runtime of their own, as they would in processes of their own: their
// clients' handshakes do not take the worker threads of the host that is measured.
rt::Runtime& crowd_runtime() {
  static auto r = rt::Runtime::build(2, "crowd-members").value();
  return *r;
}

void probe_reconnecting(benchmark::State& state, size_t addrs, size_t per_addr,
                        MeetCrowd::Kind kind) {
  auto rendezvous = runtime()
                        .block_on(meet::host("bench-" + std::to_string(::getpid()), 1001,
                                             endpoint::RelaySetting::Disabled(), true,
                                             endpoint::BindMode::Loopback()))
                        .value();
  const endpoint::NetAddr answer(identity::generate_identity().public_key());
  // What became of the probes the host saw, by kind.
  struct Seen {
    std::atomic<size_t> answered{0}, put_out{0}, no_place{0}, known{0}, other{0}, honest{0};
  };
  auto seen = std::make_shared<Seen>();
  meet::ProbeReport report = [seen](const meet::MeetResult<void>& r) {
    const std::string why = r ? std::string() : r.error().text;
    if (!r && why.find(" 127.0.0.2") != std::string::npos) seen->honest.fetch_add(1);
    if (r) seen->answered.fetch_add(1);
    else if (why.find("put out") != std::string::npos) seen->put_out.fetch_add(1);
    else if (why.find("none to give") != std::string::npos) seen->no_place.fetch_add(1);
    else if (why.find("known to stall") != std::string::npos) seen->known.fetch_add(1);
    else seen->other.fetch_add(1);
  };
  auto served =
      runtime().spawn("serve", meet::serve(endpoint::share(rendezvous), answer, report));
  auto honest = bind_at("127.0.0.2", {label(meet::MEET_ALPN)});
  size_t probes = 0, within = 0, failed = 0, connects = 0;
  double most = 0, peak = 0, after = 0;
  for (auto _ : state) {
    {
      MeetCrowd crowd(crowd_runtime(), endpoint::own_addr(rendezvous), addrs, per_addr, kind);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until) {
        const auto start = std::chrono::steady_clock::now();
        auto got = runtime().block_on(meet::probe(honest, endpoint::own_addr(rendezvous)));
        const double took = bench::ms(std::chrono::steady_clock::now() - start);
        if (took > 1000) {
          const auto c0 = std::chrono::steady_clock::now();
          // How much of it the handshake alone takes beside the crowd.
          auto c = runtime().block_on(endpoint::connect(honest, endpoint::own_addr(rendezvous),
                                                        label(meet::MEET_ALPN)));
          std::fprintf(stderr, "probe took %.0f ms; a bare connect then %.0f ms\n", took,
                       bench::ms(std::chrono::steady_clock::now() - c0));
          if (c) c->close(0, std::string_view("x"));
        }
        ++probes;
        most = std::max(most, took);
        if (got && took <= 1000) ++within;
        if (!got) {
          ++failed;
          std::fprintf(stderr, "probe failed: %s\n", got.error().display().c_str());
        }
        peak = std::max(peak, static_cast<double>(bench::rss_kib()) / 1024);
        std::this_thread::sleep_for(100ms);
      }
      connects = crowd.counts.connects.load();
    }
    std::this_thread::sleep_for(2s);
    after = static_cast<double>(bench::rss_kib()) / 1024;
  }
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["within_1s"] = static_cast<double>(within);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["max_ms"] = most;
  state.counters["crowd_connects"] = static_cast<double>(connects);
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["host_answered"] = static_cast<double>(seen->answered.load());
  state.counters["host_put_out"] = static_cast<double>(seen->put_out.load());
  state.counters["host_refused_no_place"] = static_cast<double>(seen->no_place.load());
  state.counters["host_refused_known"] = static_cast<double>(seen->known.load());
  state.counters["host_other"] = static_cast<double>(seen->other.load());
  state.counters["host_refused_honest"] = static_cast<double>(seen->honest.load());
  served.abort();
  (void)runtime().block_on(served.join());
  runtime().block_on(endpoint::close(rendezvous));
}

void BM_ProbeReconnecting64x4(benchmark::State& state) {
  probe_reconnecting(state, 64, 4, MeetCrowd::Kind::Stallers);
}
BENCHMARK(BM_ProbeReconnecting64x4)->Name("meet_probe_reconnecting_64x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_ProbeReconnecting200x4(benchmark::State& state) {
  probe_reconnecting(state, 200, 4, MeetCrowd::Kind::Stallers);
}
BENCHMARK(BM_ProbeReconnecting200x4)->Name("meet_probe_reconnecting_200x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_ProbeLingering64x4(benchmark::State& state) {
  probe_reconnecting(state, 64, 4, MeetCrowd::Kind::Lingerers);
}
BENCHMARK(BM_ProbeLingering64x4)->Name("meet_probe_lingering_64x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void join_reconnecting(benchmark::State& state, size_t addrs, size_t per_addr,
                       MeetCrowd::Kind kind) {
  (void)responder();
  double most = 0;
  size_t failed = 0, within = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (30 - pairhost::ceremony_now() % 30 < 12) std::this_thread::sleep_for(13s);
    const uint64_t w = totp::step_of(pairhost::ceremony_now());
    auto at = rendezvous_addr(w);
    if (!at) {
      state.SkipWithError("the responder's rendezvous endpoint was not found");
      return;
    }
    auto crowd = std::make_unique<MeetCrowd>(crowd_runtime(), *at, addrs, per_addr, kind);
    // The crowd at its full weight before the join.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (crowd->counts.refused.load() < addrs * per_addr &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    auto node = std::make_unique<LocalNode>();
    const std::string code = totp::code_string(kSeed, w);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto joined = node->host->pair_join(home(), code, std::nullopt);
    const double took = bench::ms(std::chrono::steady_clock::now() - start);
    most = std::max(most, took);
    state.PauseTiming();
    if (joined && took <= 2000) ++within;
    if (!joined) {
      ++failed;
      std::fprintf(stderr, "join failed: %s\n", joined.error().display().c_str());
    }
    node.reset();
    crowd.reset();
    state.ResumeTiming();
  }
  state.counters["max_ms"] = most;
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["within_2s"] = static_cast<double>(within);
}

void BM_JoinReconnecting64x4(benchmark::State& state) {
  join_reconnecting(state, 64, 4, MeetCrowd::Kind::Stallers);
}
BENCHMARK(BM_JoinReconnecting64x4)->Name("pair_join_by_code_reconnecting_64x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
void BM_JoinReconnecting200x4(benchmark::State& state) {
  join_reconnecting(state, 200, 4, MeetCrowd::Kind::Stallers);
}
BENCHMARK(BM_JoinReconnecting200x4)->Name("pair_join_by_code_reconnecting_200x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
void BM_JoinLingering64x4(benchmark::State& state) {
  join_reconnecting(state, 64, 4, MeetCrowd::Kind::Lingerers);
}
BENCHMARK(BM_JoinLingering64x4)->Name("pair_join_by_code_lingering_64x4")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- many lookups answered with silent addresses

rt::Task<void> dial_once(quic::Endpoint ep, endpoint::NetAddr to) {
  (void)co_await rt::timeout(5s, ep.connect(std::move(to), label("bench/none")));
}

void BM_DialManyIds(benchmark::State& state) {
  constexpr size_t kIds = 64;
  std::vector<identity::IdentityPublicKey> keys;
  std::vector<identity::PublicKeyBytes> ids;
  for (size_t i = 0; i < kIds; ++i) {
    keys.push_back(identity::generate_identity().public_key());
    ids.push_back(keys.back().bytes());
  }
  std::vector<mdns::IpPort> silent;
  for (uint16_t p = 1; p <= mdns::kMaxAddrsPerId; ++p)
    silent.push_back(mdns::IpPort{false, {127, 0, 0, 2}, p});
  testing::MdnsForger forger([ids] { return ids; }, silent);
  double before = 0, peak = 0;
  size_t in_flight = 0;
  for (auto _ : state) {
    auto ep = bind_at("127.0.0.1", {label("bench/none")}, true);
    before = static_cast<double>(bench::rss_kib()) / 1024;
    std::vector<rt::JoinHandle<void>> dials;
    for (const auto& k : keys) dials.push_back(runtime().spawn("dial", dial_once(ep, endpoint::NetAddr(k))));
    for (;;) {
      peak = std::max(peak, static_cast<double>(bench::rss_kib()) / 1024);
      in_flight = std::max(in_flight, quic::TestAccess::protocol_states(ep));
      if (std::all_of(dials.begin(), dials.end(), [](const auto& d) { return d.is_finished(); }))
        break;
      std::this_thread::sleep_for(20ms);
    }
    runtime().block_on(ep.close());
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["peak_in_flight"] = static_cast<double>(in_flight);
}
BENCHMARK(BM_DialManyIds)->Name("dial_64_ids_x16_silent")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
