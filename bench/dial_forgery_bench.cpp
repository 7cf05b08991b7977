// Fresh dials by id alone beside strangers on the local link, in one process: how many reach the
// peer within the 3 s goal.
//
// Each iteration binds a fresh client endpoint (nothing cached), dials the peer's id, and closes
// the client (neither timed apart from the dial). Cases:
// - "dial_by_id": no stranger, the anchor;
// - "peer_host_forged16_at_once", "peer_host_forged16_after50ms", "peer_host_forged64_at_once":
//   a forger on the peer's machine (the source of the peer's own answers) answers every query
//   for the peer's id with 16 or 64 addresses where nothing listens, at once or 50 ms after;
// - "junk_crowd_4x16": the client is also dialling four other ids, whose lookups a stranger
//   answers with 16 addresses each that answer every Initial with junk to the client's
//   connection id (the 64 attempts hold every place of the endpoint);
// - "proven_then_ttl1_junk16": the client dialled the peer once (its address proven), then a
//   stranger on the peer's machine repeats the peer's address with TTL 1 and answers every
//   lookup with 16 junk-answering addresses; the timed dial is the next one of that client.
// Counters: "within_3s" and "failed" (past the 10 s operation bound, or an error), per dial.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <thread>

#include "bench_util.h"
#include "net/mdns.h"
#include "net/quic.h"
#include "tests/support/junk_answerers.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/mdns_socket.h"

namespace {

using namespace qor;
using namespace std::chrono_literals;

Bytes alpn() { return Bytes{'b', '/', 'd'}; }

quic::EndpointConfig config(const identity::IdentityKey& key, bool discovery) {
  quic::EndpointConfig c;
  c.secret = key.secret();
  c.alpns.push_back(alpn());
  c.bind_addrs = {quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  c.local_discovery = discovery;
  return c;
}

rt::Task<void> accept_forever(quic::Endpoint ep) {
  std::vector<quic::Connection> kept;
  for (;;) {
    auto conn = co_await bench::next_connection(ep);
    if (!conn) co_return;
    kept.push_back(std::move(*conn));
    if (kept.size() > 64) kept.erase(kept.begin());
  }
}

rt::Task<void> dial_and_drop(quic::Endpoint ep, quic::EndpointAddr to) {
  (void)co_await ep.connect(std::move(to), alpn());
}

enum class Stranger { None, PeerHost16, PeerHost16Late, PeerHost64, JunkCrowd, ProvenTtl1 };

void run(benchmark::State& state, Stranger stranger) {
  auto rt = std::move(*rt::Runtime::build(2, "dial-bench"));
  auto server_key = identity::generate_identity();
  auto server = std::move(*rt->block_on(quic::bind(config(server_key, true))));
  rt->spawn("accept", accept_forever(server));
  const auto id = server_key.public_key().bytes();
  using Forger = testing::MdnsForger;
  std::optional<Forger> forger;
  std::optional<testing::JunkAnswerers> junk;
  std::vector<quic::EndpointId> crowd_ids;
  switch (stranger) {
    case Stranger::None: break;
    case Stranger::PeerHost16:
    case Stranger::PeerHost16Late:
    case Stranger::PeerHost64:
      forger.emplace([id] { return std::vector<identity::PublicKeyBytes>{id}; },
                     Forger::silent(stranger == Stranger::PeerHost64 ? 64 : 16),
                     Forger::Manner{.on_peer_host = true,
                                    .after = stranger == Stranger::PeerHost16Late ? 50ms : 0ms});
      break;
    case Stranger::JunkCrowd: {
      junk.emplace(16, "127.0.0.2");
      std::vector<identity::PublicKeyBytes> ids;
      for (int i = 0; i < 4; ++i) {
        crowd_ids.push_back(identity::generate_identity().public_key());
        ids.push_back(crowd_ids.back().bytes());
      }
      forger.emplace([ids] { return ids; }, junk->addrs());
      break;
    }
    case Stranger::ProvenTtl1: junk.emplace(16, "127.0.0.2"); break;
  }
  size_t within = 0, failed = 0, dials = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = std::move(*rt->block_on(quic::bind(config(identity::generate_identity(), true))));
    std::vector<rt::JoinHandle<void>> crowd;
    std::optional<Forger> late;
    if (stranger == Stranger::JunkCrowd) {
      for (const auto& k : crowd_ids) {
        crowd.push_back(rt->spawn("crowd", dial_and_drop(client, quic::EndpointAddr(k))));
      }
      std::this_thread::sleep_for(1500ms);  // the crowd's attempts take their places
    }
    if (stranger == Stranger::ProvenTtl1) {
      (void)rt->block_on(client.connect(quic::EndpointAddr(server_key.public_key()), alpn()));
      // The peer's own address, from the peer's source, with TTL 1; then junk for every query.
      testing::MdnsSocket peer_host;
      const std::vector<mdns::IpPort> addr{mdns::ip_port_of(server.bound_addrs().front())};
      const Bytes b = mdns::write(mdns::advertisement(id, addr, 1));
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(mdns::kPort);
      ::inet_pton(AF_INET, testing::MdnsSocket::kGroup, &group.sin_addr);
      ::sendto(peer_host.fd(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group);
      late.emplace([id] { return std::vector<identity::PublicKeyBytes>{id}; }, junk->addrs(),
                   Forger::Manner{.on_peer_host = true, .after = 0ms});
      std::this_thread::sleep_for(2500ms);  // past the TTL of 1 the stranger gave
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = rt->block_on(
        rt::timeout(10s, client.connect(quic::EndpointAddr(server_key.public_key()), alpn())));
    const auto took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    ++dials;
    if (!r || !*r) {
      ++failed;
    } else if (took <= 3s) {
      ++within;
    }
    for (auto& d : crowd) d.abort();
    for (auto& d : crowd) (void)rt->block_on(d.join());
    rt->block_on(client.close());
    state.ResumeTiming();
  }
  state.counters["within_3s"] = static_cast<double>(within);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["dials"] = static_cast<double>(dials);
  rt->block_on(server.close());
}

void dial_by_id(benchmark::State& s) { run(s, Stranger::None); }
void peer_host_forged16_at_once(benchmark::State& s) { run(s, Stranger::PeerHost16); }
void peer_host_forged16_after50ms(benchmark::State& s) { run(s, Stranger::PeerHost16Late); }
void peer_host_forged64_at_once(benchmark::State& s) { run(s, Stranger::PeerHost64); }
void junk_crowd_4x16(benchmark::State& s) { run(s, Stranger::JunkCrowd); }
void proven_then_ttl1_junk16(benchmark::State& s) { run(s, Stranger::ProvenTtl1); }

BENCHMARK(dial_by_id)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(peer_host_forged16_at_once)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(peer_host_forged16_after50ms)
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(peer_host_forged64_at_once)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(junk_crowd_4x16)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(proven_then_ttl1_junk16)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
