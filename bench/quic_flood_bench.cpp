// Trial of the QUIC endpoint under a flood of Initials from one address: a sender replays
// client Initials (each of a distinct new connection, as a capture of many real dials would
// be, and never answers what comes back) at a fixed rate, while a real peer dials the same
// endpoint every 100 ms, waits for the handshake, and closes. Figures: dials made and failed,
// dial latency (median, p99, max), the most connections the endpoint kept, and the process's
// resident memory growth (server, peer and flooder all live in this process). The same dials
// without a flood, just before, are the anchor on this machine's load.
//
//   quic_flood_bench [Initials per second] [seconds] [seconds without flood]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "tests/support/quic_probe.h"

using namespace qor;
using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using rt::Task;

namespace {

using bench::bytes;
using bench::ms;
using bench::percentile;
using bench::rss_kib;

Task<void> hold_until_closed(Connection conn) { (void)co_await conn.closed(); }

Task<void> accept_loop(Endpoint ep, rt::Handle h) {
  for (;;) {
    auto conn = co_await bench::next_connection(ep);
    if (!conn) co_return;
    rt::spawn(h, "hold", hold_until_closed(*conn));
  }
}

// Dials once under the network host's 10-second bound; the latency, or nothing on failure.
Task<std::optional<double>> dial_once(Endpoint client, quic::EndpointAddr to) {
  auto start = rt::Clock::now();
  auto conn = co_await rt::timeout(10s, client.connect(to, bytes("bench/0")));
  if (!conn || !conn->has_value()) {
    std::fprintf(stderr, "dial failed: %s\n",
                 !conn ? "10 s bound passed" : (*conn).error().message.c_str());
    co_return std::nullopt;
  }
  double took = ms(rt::Clock::now() - start);
  (*conn)->close(0, "bench");
  co_return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int quiet_seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  auto pair = bench::quic_pair("flood");
  auto& server_rt = pair.server_rt;
  auto& client_rt = pair.client_rt;
  auto* server = &pair.server;
  auto* client = &pair.client;
  auto maker = quic::probe::InitialMaker::create();
  if (!maker) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  server_rt->spawn("accept", accept_loop(*server, server_rt->handle()));
  auto to = server->addr();
  quic::SocketAddr target = server->bound_addrs().front();
  (void)client_rt->block_on(dial_once(*client, to));  // warm-up
  std::this_thread::sleep_for(200ms);

  // Dials every 100 ms for `secs`, with whatever else is running.
  struct Dials {
    std::vector<double> lat;
    size_t failed = 0;
    size_t most_conns = 0;
    long rss_peak = 0;
  };
  auto dial_for = [&](int secs) {
    Dials d;
    const auto end = rt::Clock::now() + std::chrono::seconds(secs);
    while (rt::Clock::now() < end) {
      auto tick = rt::Clock::now();
      auto r = client_rt->block_on(dial_once(*client, to));
      if (r) {
        d.lat.push_back(*r);
      } else {
        ++d.failed;
      }
      d.most_conns = std::max(d.most_conns, server->connection_count());
      d.rss_peak = std::max(d.rss_peak, rss_kib());
      std::this_thread::sleep_until(tick + 100ms);
    }
    return d;
  };
  auto print_dials = [](const char* what, const Dials& d) {
    std::printf(
        "%s: %zu dials made, %zu failed; latency median %.2f ms, p99 %.2f ms, max %.2f ms\n", what,
        d.lat.size(), d.failed, percentile(d.lat, 0.5), percentile(d.lat, 0.99),
        percentile(d.lat, 1.0));
  };
  Dials quiet = dial_for(quiet_seconds);
  print_dials("without flood", quiet);
  std::this_thread::sleep_for(500ms);
  const long rss_before = rss_kib();

  std::atomic<bool> stop{false};
  std::atomic<size_t> flooded{0};
  std::thread flooder([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Bytes alpn[] = {bytes("bench/0")};
    auto next = rt::Clock::now();
    const auto gap = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
    while (!stop.load()) {
      auto initial = (*maker)->make(quic::probe::kVersion1, alpn);
      if (initial) {
        ::sendto(fd, initial->data(), initial->size(), 0, target.data(),
                 static_cast<socklen_t>(target.size()));
        flooded.fetch_add(1);
      }
      next += gap;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });

  Dials flood = dial_for(seconds);
  stop = true;
  flooder.join();

  std::printf("flood: %zu Initials in %d s (%d/s) from one address\n", flooded.load(), seconds,
              rate);
  print_dials("under flood", flood);
  std::printf("endpoint: at most %zu connections kept; RSS %ld KiB -> peak %ld KiB (+%.1f MiB)\n",
              flood.most_conns, rss_before, flood.rss_peak,
              static_cast<double>(flood.rss_peak - rss_before) / 1024.0);

  pair.close();
  return 0;
}
