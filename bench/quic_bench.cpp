// Figures of the QUIC endpoint layer on loopback:
//   1. handshake-and-close latency: dial (until the handshake is confirmed) then close, many
//      times one after another; median and 90th percentile;
//   2. bulk throughput of one stream of 256 MiB, from the first write until the receiver has
//      read the last byte and told the sender so;
//   3. 500 concurrent dials to one endpoint: time until the server has admitted all of them, and
//      the process's resident memory before and after.
// Server and client each run on a runtime of their own with the network host's 2 workers.
//
//   quic_bench [handshakes] [bulk MiB] [connections]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "net/quic.h"
#include "net/runtime.h"

using namespace qor;
using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using rt::Task;

namespace {

using bench::bytes;
using bench::median;
using bench::ms;
using bench::percentile;
using bench::rss_kib;

// The CPU time this process has used so far (every thread, user and system), in ms: less
// sensitive to a loaded machine than the wall clock.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms_of = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
}

// Drains one stream and answers with the number of bytes it read.
Task<void> sink_stream(quic::BiStream bi) {
  uint64_t total = 0;
  for (;;) {
    auto chunk = co_await bi.second.read_chunk(1u << 20);
    if (!chunk || !*chunk) break;
    total += (*chunk)->size();
  }
  std::string answer = std::to_string(total);
  (void)co_await bi.first.write_all(bytes(answer));
  (void)bi.first.finish();
}

Task<void> serve_conn(Connection conn, rt::Handle h) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    rt::spawn(h, "sink", sink_stream(std::move(*bi)));
  }
}

struct Admitted {
  std::atomic<size_t> count{0};
  std::vector<Connection> kept;  // touched only by the accept loop
};

Task<void> accept_loop(Endpoint ep, rt::Handle h, std::shared_ptr<Admitted> admitted) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (!conn) continue;
    admitted->kept.push_back(*conn);
    admitted->count.fetch_add(1);
    rt::spawn(h, "conn", serve_conn(*conn, h));
  }
}

Task<std::vector<double>> handshakes(Endpoint client, quic::EndpointAddr to, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto start = rt::Clock::now();
    auto conn = co_await client.connect(to, bytes("bench/0"));
    if (!conn) {
      std::fprintf(stderr, "dial failed: %s\n", conn.error().message.c_str());
      co_return out;
    }
    conn->close(0, "bench");
    out.push_back(ms(rt::Clock::now() - start));
  }
  co_return out;
}

Task<double> bulk(Endpoint client, quic::EndpointAddr to, size_t mib) {
  auto conn = co_await client.connect(to, bytes("bench/0"));
  if (!conn) co_return -1;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return -1;
  // Written as an application would: 64 KiB at a time, each a buffer handed over to the stream.
  const size_t chunk = 64u << 10;
  const size_t chunks = mib * ((1u << 20) / chunk);
  Bytes block(chunk);
  for (size_t i = 0; i < chunk; ++i) block[i] = static_cast<uint8_t>(i);
  auto start = rt::Clock::now();
  for (size_t i = 0; i < chunks; ++i) {
    if (!co_await bi->first.write_all(block)) co_return -1;
  }
  (void)bi->first.finish();
  auto answer = co_await bi->second.read_to_end(64);
  auto took = rt::Clock::now() - start;
  if (!answer || std::string(answer->begin(), answer->end()) != std::to_string(chunks * chunk)) {
    co_return -1;
  }
  const auto path = conn->path_stats();
  std::printf("datagrams: largest sent %zu bytes, path carries %zu\n", path.largest_sent,
              path.path_max_datagram);
  conn->close(0, "done");
  co_return ms(took);
}

Task<Result<Connection>> dial(Endpoint client, quic::EndpointAddr to) {
  co_return co_await client.connect(to, bytes("bench/0"));
}

Task<size_t> many(Endpoint client, quic::EndpointAddr to, size_t n, rt::Handle h,
                  std::shared_ptr<std::vector<Connection>> keep) {
  rt::TaskSet<Result<Connection>> set;
  for (size_t i = 0; i < n; ++i) set.spawn(h, "dial", dial(client, to));
  size_t ok = 0;
  while (auto r = co_await set.join_next()) {
    if (r->has_value() && (*r)->has_value()) {
      keep->push_back(***r);
      ++ok;
    } else if (r->has_value()) {
      std::fprintf(stderr, "dial failed: %s\n", (*r)->error().message.c_str());
    }
  }
  co_return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int n_handshakes = argc > 1 ? std::atoi(argv[1]) : 300;
  size_t bulk_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  size_t n_conns = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;

  auto pair = bench::quic_pair("bench");
  auto& server_rt = pair.server_rt;
  auto& client_rt = pair.client_rt;
  auto* server = &pair.server;
  auto* client = &pair.client;
  auto admitted = std::make_shared<Admitted>();
  server_rt->spawn("accept", accept_loop(*server, server_rt->handle(), admitted));
  auto to = server->addr();

  // Warm-up: one dial so that lazily built tables and certificates are out of the figures.
  (void)client_rt->block_on(handshakes(*client, to, 5));

  auto lat = client_rt->block_on(handshakes(*client, to, n_handshakes));
  std::printf("handshake+close: %zu runs, median %.3f ms, p90 %.3f ms\n", lat.size(),
              median(lat), percentile(lat, 0.9));

  const double cpu_before = cpu_ms();
  double bulk_ms = client_rt->block_on(bulk(*client, to, bulk_mib));
  const double bulk_cpu = cpu_ms() - cpu_before;
  if (bulk_ms > 0) {
    // Both ends run in this process: the CPU time is the sender's and the receiver's together.
    std::printf("bulk: %zu MiB in %.1f ms = %.1f MiB/s, cpu %.1f ms = %.3f ms per MiB\n",
                bulk_mib, bulk_ms, static_cast<double>(bulk_mib) * 1000.0 / bulk_ms, bulk_cpu,
                bulk_cpu / static_cast<double>(bulk_mib));
  } else {
    std::printf("bulk: failed\n");
  }

  // Let the closed connections of the runs above drain, so only the new ones are counted.
  std::this_thread::sleep_for(1500ms);
  size_t before_count = admitted->count.load();
  long rss_before = rss_kib();
  auto keep = std::make_shared<std::vector<Connection>>();
  auto start = rt::Clock::now();
  size_t ok = client_rt->block_on(many(*client, to, n_conns, client_rt->handle(), keep));
  while (admitted->count.load() < before_count + ok && rt::Clock::now() - start < 30s) {
    std::this_thread::sleep_for(1ms);
  }
  double admit_ms = ms(rt::Clock::now() - start);
  long rss_after = rss_kib();
  std::printf(
      "concurrent: %zu of %zu dials admitted in %.1f ms; RSS %ld KiB -> %ld KiB (+%.1f KiB per "
      "connection, both ends in this process)\n",
      admitted->count.load() - before_count, n_conns, admit_ms, rss_before, rss_after,
      ok ? static_cast<double>(rss_after - rss_before) / static_cast<double>(ok) : 0.0);

  keep->clear();
  pair.close();
  return 0;
}
