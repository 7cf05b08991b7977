// Figures of the network host on loopback:
//   1. a bare endpoint handshake (connect until the handshake is confirmed) between two endpoints
//      on runtimes of their own, as the baseline, timed inside the runtime and, like the host's
//      dial, from an ordinary thread through block_on;
//   2. admission latency: from the start of `dial` on one host to the "connected" frame of a
//      subscribed client, on the dialling host and on the accepting host, and the time `dial`
//      takes to return; median and 99th percentile. 1 and 2 alternate dial by dial.
//   3. many peers at once: that many peer hosts (each with its own runtime, as in a real
//      deployment) dial one host at the same moment, then all close. The accepting host's
//      subscriber must see every connection exactly once "connected" and once "disconnected",
//      with no gap in the sequence numbers.
//
//   nethost_bench [dials] [peers]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "bench_util.h"
#include "base/channel.h"
#include "base/fatal.h"
#include "base/record.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "ipc/msg_net.h"
#include "nethost/nethost.h"
#include "platform/local_socket.h"

using namespace qor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ms;
using bench::percentile;

void print_figures(const char* what, const std::vector<double>& v) {
  std::printf("%-44s n=%zu  median %.3f ms  p99 %.3f ms\n", what, v.size(), percentile(v, 0.5),
              percentile(v, 0.99));
}

using bench::rss_kib;

// A subscribed local client, each presence event stamped with its arrival time.
struct Stamped {
  Clock::time_point at;
  msg::NetPresenceEvent event;
};

class Client {
 public:
  Client()
      : client_([](const frame::Envelope& f, std::optional<Stamped>& out) {
          auto ev = read_json<msg::NetPresenceEvent>(f.payload);
          if (!ev) return false;
          out = Stamped{Clock::now(), std::move(*ev)};
          return true;
        }) {}
  const transport::ConnWriterRef& writer() const { return client_.writer(); }
  std::optional<Stamped> next(std::chrono::milliseconds wait = 30s) { return client_.next(wait); }

 private:
  bench::HostClient<Stamped> client_;
};

std::shared_ptr<nethost::QuicNetHost> host() { return bench::loopback_host(); }

endpoint::NetAddr addr_of(nethost::QuicNetHost& h) {
  return *endpoint::net_addr_from_json(h.addr_json());
}

// ---- 1 and 2, interleaved dial by dial so that the machine's load falls on both alike

rt::Task<void> keep_accepting(endpoint::Endpoint ep,
                              std::shared_ptr<std::vector<endpoint::Connection>> kept) {
  for (;;) {
    auto in = co_await endpoint::accept(ep);
    if (!in) co_return;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (conn) kept->push_back(*conn);  // only this task touches `kept`
  }
}

// One bare dial, timed inside the runtime; the connection stays open, like the host's.
rt::Task<double> bare_dial(endpoint::Endpoint client, endpoint::NetAddr to,
                           std::shared_ptr<std::vector<endpoint::Connection>> kept) {
  auto began = Clock::now();
  auto conn = co_await endpoint::connect_net(client, to);
  double took = ms(Clock::now() - began);
  if (!conn) {
    std::fprintf(stderr, "bare dial failed: %s\n", conn.error().text().c_str());
    co_return -1;
  }
  kept->push_back(*conn);
  co_return took;
}

void dial_latency(int n) {
  // Bare endpoints, each on a runtime of its own with the host's two workers.
  auto bare_pair = bench::host_endpoint_pair();
  auto& server_rt = bare_pair.server_rt;
  auto& client_rt = bare_pair.client_rt;
  endpoint::Endpoint server = bare_pair.server;
  endpoint::Endpoint client = bare_pair.client;
  auto server_kept = std::make_shared<std::vector<endpoint::Connection>>();
  auto client_kept = std::make_shared<std::vector<endpoint::Connection>>();
  server_rt->spawn("accept", keep_accepting(server, server_kept));
  const auto bare_to = endpoint::own_addr(server);

  auto a = host();
  auto b = host();
  Client on_a, on_b;
  a->subscribe_presence(on_a.writer(), 0);
  b->subscribe_presence(on_b.writer(), 0);
  const auto to = addr_of(*a);

  std::vector<double> outer;
  std::vector<double> bare, to_dialer_frame, to_acceptor_frame, dial_return;
  for (int i = -5; i < n; ++i) {  // five rounds of warm-up
    auto ob = Clock::now();
    double bare_ms = client_rt->block_on(bare_dial(client, bare_to, client_kept));
    if (i >= 0) outer.push_back(ms(Clock::now() - ob));
    auto began = Clock::now();
    auto info = b->dial(to);
    auto returned = Clock::now();
    if (bare_ms < 0 || !info) {
      if (!info) std::fprintf(stderr, "dial failed: %s\n", info.error().message.c_str());
      return;
    }
    auto fb = on_b.next();
    auto fa = on_a.next();
    if (!fa || !fb) {
      std::fprintf(stderr, "a connected frame did not come\n");
      return;
    }
    if (i < 0) continue;
    bare.push_back(bare_ms);
    dial_return.push_back(ms(returned - began));
    to_dialer_frame.push_back(ms(fb->at - began));
    to_acceptor_frame.push_back(ms(fa->at - began));
  }
  print_figures("bare endpoint handshake", bare);
  print_figures("bare via block_on", outer);
  print_figures("host dial -> dial returns", dial_return);
  print_figures("host dial -> dialling host's connected frame", to_dialer_frame);
  print_figures("host dial -> accepting host's connected frame", to_acceptor_frame);
  std::printf("median admission / median bare handshake: %.2f (dialler), %.2f (acceptor)\n",
              percentile(to_dialer_frame, 0.5) / percentile(bare, 0.5),
              percentile(to_acceptor_frame, 0.5) / percentile(bare, 0.5));
  b->close();
  a->close();
  bare_pair.close();
}

// ---- 3. many peers at once

void many_peers(size_t n) {
  auto a = host();
  Client on_a;
  a->subscribe_presence(on_a.writer(), 0);
  const auto to = addr_of(*a);
  long rss_before = rss_kib();
  auto started_at = Clock::now();
  std::vector<std::shared_ptr<nethost::QuicNetHost>> peers(n);
  {
    std::vector<std::thread> starting;
    for (size_t i = 0; i < n; ++i) {
      starting.push_back(spawn_joinable("bench-start", [&peers, i] { peers[i] = host(); }));
    }
    for (auto& t : starting) t.join();
  }
  std::printf("%zu peer hosts started in %.1f ms (%zu threads named qor-broker-net)\n", n,
              ms(Clock::now() - started_at), n * nethost::kRuntimeWorkers + 1);

  // Every peer dials at the same moment, each from a thread of its own, as brokers would.
  std::atomic<bool> go{false};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> dialers;
  for (size_t i = 0; i < n; ++i) {
    dialers.push_back(spawn_joinable("bench-dial", [&, i] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (!peers[i]->dial(to)) failed.fetch_add(1);
    }));
  }
  auto dial_began = Clock::now();
  go.store(true, std::memory_order_release);

  std::map<uint64_t, std::pair<int, int>> seen;  // conn id -> (connected, disconnected)
  std::set<std::string> remotes;
  std::vector<uint64_t> seqs;
  Clock::time_point last_connected{}, last_disconnected{};
  auto take = [&](size_t count) {
    for (size_t k = 0; k < count; ++k) {
      auto s = on_a.next();
      if (!s) return false;
      seqs.push_back(s->event.seq);
      auto& counts = seen[s->event.conn_id];
      if (s->event.kind == "connected") {
        ++counts.first;
        remotes.insert(s->event.remote_id_hex);
        last_connected = s->at;
      } else {
        ++counts.second;
        last_disconnected = s->at;
      }
    }
    return true;
  };
  bool all_in = take(n);
  for (auto& t : dialers) t.join();
  std::printf("%zu dials at once: all connected frames after %.1f ms (%zu dials failed), "
              "RSS +%ld KiB\n",
              n, all_in ? ms(last_connected - dial_began) : -1.0, failed.load(),
              rss_kib() - rss_before);

  auto close_began = Clock::now();
  {
    std::vector<std::thread> closing;
    for (size_t i = 0; i < n; ++i) {
      closing.push_back(spawn_joinable("bench-close", [&peers, i] { peers[i]->close(); }));
    }
    for (auto& t : closing) t.join();
  }
  bool all_out = take(n);
  std::printf("%zu peers closing at once: all disconnected frames after %.1f ms\n", n,
              all_out ? ms(last_disconnected - close_began) : -1.0);

  bool exact = seen.size() == n && remotes.size() == n;
  for (const auto& [id, counts] : seen) exact = exact && counts == std::pair(1, 1);
  bool no_gap = seqs.size() == 2 * n;
  for (size_t k = 0; k < seqs.size(); ++k) no_gap = no_gap && seqs[k] == k;
  std::printf("every peer exactly once connected and once disconnected: %s; seq 0..%zu without "
              "a gap: %s; rows left: %llu\n",
              exact ? "yes" : "NO", 2 * n - 1, no_gap ? "yes" : "NO",
              static_cast<unsigned long long>(a->conn_count()));

  auto drop_began = Clock::now();
  peers.clear();
  std::printf("%zu peer hosts dropped in %.1f ms\n", n, ms(Clock::now() - drop_began));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int dials = argc > 1 ? std::atoi(argv[1]) : 300;
  size_t peers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  dial_latency(dials);
  many_peers(peers);
  return 0;
}
