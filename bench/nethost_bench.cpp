// Figures of the network host on loopback:
//   1. a bare endpoint handshake (connect until the handshake is confirmed) between two endpoints
//      on runtimes of their own, as the baseline, timed inside the runtime and, like the host's
//      dial, from an ordinary thread through block_on;
//   2. admission latency: from the start of `dial` on one host to the "connected" frame of a
//      subscribed client, on the dialling host and on the accepting host, and the time `dial`
//      takes to return; median and 99th percentile. 1 and 2 alternate dial by dial.
//   3. many peers at once: that many peer hosts (each with its own runtime, as in a real
//      deployment) dial one host at the same moment, then all close. The accepting host's
//      subscriber must see every connection exactly once "connected" and then once
//      "disconnected", every peer whose dial succeeded among them, with no gap in the sequence
//      numbers. Under this load a peer may be admitted more than once, by at most one connection
//      per address of the host (see many_peers), and a failed dial may have been admitted.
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
    auto conn = co_await bench::next_connection(ep);
    if (!conn) co_return;
    kept->push_back(*conn);  // only this task touches `kept`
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

// What the accepting host's subscriber saw of one connection.
struct ConnSeen {
  std::string remote;
  int connected = 0;
  int disconnected = 0;
  std::string fault;  // the first event out of place, if any
};

// The presence events of many connections, checked one by one as they arrive: each connection
// is "connected" once and then "disconnected" once, with the same remote id, and the sequence
// numbers run on from 0 without a gap.
class PresenceCheck {
 public:
  void add(const msg::NetPresenceEvent& e) {
    if (e.seq != seqs_) gap_ = true;
    ++seqs_;
    ConnSeen& c = conns_[e.conn_id];
    const bool first = c.connected == 0 && c.disconnected == 0;
    if (first) c.remote = e.remote_id_hex;
    auto fault = [&](const char* what) {
      if (c.fault.empty()) c.fault = what;
    };
    if (e.remote_id_hex != c.remote) fault("remote id changed");
    if (e.kind == "connected") {
      if (c.disconnected > 0) {
        fault("connected after its disconnected");
      } else if (c.connected > 0) {
        fault("connected twice");
      }
      ++c.connected;
      open_.insert(e.conn_id);
      if (first) ++per_remote_[c.remote];
    } else if (e.kind == "disconnected") {
      if (c.connected == 0) {
        fault("disconnected without connected");
      } else if (c.disconnected > 0) {
        fault("disconnected twice");
      }
      ++c.disconnected;
      open_.erase(e.conn_id);
    } else {
      fault("unknown event kind");
    }
  }

  uint64_t events() const { return seqs_; }
  bool gap() const { return gap_; }
  // Connections seen connected whose disconnected has not come.
  size_t open() const { return open_.size(); }
  size_t conns() const { return conns_.size(); }
  const std::map<uint64_t, ConnSeen>& seen() const { return conns_; }
  // Connections per remote id, counted at each connection's first event.
  const std::map<std::string, size_t>& per_remote() const { return per_remote_; }
  size_t faults() const {
    return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
      return !c.second.fault.empty() || c.second.connected != 1 || c.second.disconnected != 1;
    }));
  }

 private:
  uint64_t seqs_ = 0;
  bool gap_ = false;
  std::map<uint64_t, ConnSeen> conns_;
  std::set<uint64_t> open_;
  std::map<std::string, size_t> per_remote_;
};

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
  std::map<std::string, size_t> peer_of;  // node id -> peer index
  for (size_t i = 0; i < n; ++i) peer_of[peers[i]->node_id_hex()] = i;

  // Every peer dials at the same moment, each from a thread of its own, as brokers would.
  std::atomic<bool> go{false};
  std::vector<char> dialled_in(n, 0);
  std::vector<std::thread> dialers;
  for (size_t i = 0; i < n; ++i) {
    dialers.push_back(spawn_joinable("bench-dial", [&, i] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      dialled_in[i] = peers[i]->dial(to) ? 1 : 0;
    }));
  }
  auto dial_began = Clock::now();
  go.store(true, std::memory_order_release);

  // A dial tries the accepting host's addresses one after the other, the next one after a second
  // of silence, and keeps the earlier attempts running; under this load both handshakes of one
  // dial can complete at the acceptor, which then admits both, and the dialler closes the one
  // that lost. So connections are counted, not peers, and a peer may be in more than once.
  PresenceCheck check;
  std::vector<Clock::time_point> first_in(n);  // a peer's first connected frame
  Clock::time_point last_disconnected{};
  bool ended = false;  // no event came within the client's wait
  auto take_one = [&] {
    auto s = on_a.next();
    if (!s) {
      ended = true;
      return false;
    }
    check.add(s->event);
    auto p = peer_of.find(s->event.remote_id_hex);
    if (s->event.kind == "connected") {
      if (p != peer_of.end() && first_in[p->second] == Clock::time_point{}) {
        first_in[p->second] = s->at;
      }
    } else {
      last_disconnected = s->at;
    }
    return true;
  };
  for (auto& t : dialers) t.join();
  const size_t failed = static_cast<size_t>(std::count(dialled_in.begin(), dialled_in.end(), 0));
  auto every_dialled_peer_in = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (dialled_in[i] && first_in[i] == Clock::time_point{}) return false;
    }
    return true;
  };
  while (!every_dialled_peer_in() && take_one()) {
  }
  const bool all_in = every_dialled_peer_in();
  Clock::time_point last_in{};
  for (size_t i = 0; i < n; ++i) {
    if (dialled_in[i]) last_in = std::max(last_in, first_in[i]);
  }
  std::printf(
      "%zu dials at once: every dialled peer's connected frame after %.1f ms "
      "(%zu dials failed), RSS +%ld KiB\n",
      n, all_in ? ms(last_in - dial_began) : -1.0, failed, rss_kib() - rss_before);

  auto close_began = Clock::now();
  {
    std::vector<std::thread> closing;
    for (size_t i = 0; i < n; ++i) {
      closing.push_back(spawn_joinable("bench-close", [&peers, i] { peers[i]->close(); }));
    }
    for (auto& t : closing) t.join();
  }
  // Done once every connection seen has ended, no row is left and every event recorded has come:
  // a row is made before its "connected" is recorded and removed before its "disconnected".
  auto settled = [&] {
    return check.open() == 0 && a->conn_count() == 0 &&
           check.events() >= a->shared()->presence.lock()->next_seq();
  };
  while (!settled() && take_one()) {
  }
  std::printf("%zu peers closing at once: all disconnected frames after %.1f ms\n", n,
              settled() ? ms(last_disconnected - close_began) : -1.0);

  // Dials that failed may still have been admitted, and ended since; the others must be in.
  size_t in_more_than_once = 0, unknown_remotes = 0, failed_seen = 0, too_many = 0;
  for (const auto& [remote, count] : check.per_remote()) {
    auto p = peer_of.find(remote);
    if (p == peer_of.end()) {
      ++unknown_remotes;
      continue;
    }
    if (count > 1) ++in_more_than_once;
    if (count > to.addrs.size()) ++too_many;  // each address is tried once per dial
    if (!dialled_in[p->second]) ++failed_seen;
  }
  size_t dialled_unseen = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dialled_in[i] && first_in[i] == Clock::time_point{}) ++dialled_unseen;
  }
  std::printf(
      "%zu connections admitted for %zu peers (%zu peers in more than once); of the %zu "
      "failed dials %zu were admitted and ended\n",
      check.conns(), n, in_more_than_once, failed, failed_seen);

  const size_t faults = check.faults();
  const uint64_t recorded = a->shared()->presence.lock()->next_seq();
  const bool no_gap = !check.gap() && check.events() == recorded;
  std::printf(
      "every connection once connected, then once disconnected: %s; every dialled peer "
      "in: %s; at most %zu connections a peer: %s; seq 0..%lld without a gap: %s; rows "
      "left: %llu\n",
      faults == 0 && !ended ? "yes" : "NO", dialled_unseen == 0 ? "yes" : "NO", to.addrs.size(),
      too_many == 0 && unknown_remotes == 0 ? "yes" : "NO", static_cast<long long>(recorded) - 1,
      no_gap ? "yes" : "NO", static_cast<unsigned long long>(a->conn_count()));
  if (faults != 0 || ended || dialled_unseen != 0 || unknown_remotes != 0 || !no_gap) {
    std::printf(
        "  events read %llu of %llu recorded%s; %zu connections still open, %zu dialled "
        "peers never seen, %zu unknown remote ids\n",
        static_cast<unsigned long long>(check.events()), static_cast<unsigned long long>(recorded),
        ended ? " (then none came for 30 s)" : "", check.open(), dialled_unseen, unknown_remotes);
    size_t shown = 0;
    for (const auto& [id, c] : check.seen()) {
      if (c.fault.empty() && c.connected == 1 && c.disconnected == 1) continue;
      if (shown++ == 10) break;
      const char* what = !c.fault.empty()   ? c.fault.c_str()
                         : c.connected == 0 ? "never connected"
                                            : "its disconnected never came";
      std::printf("  conn %llu of %.16s: connected %d, disconnected %d: %s\n",
                  static_cast<unsigned long long>(id), c.remote.c_str(), c.connected,
                  c.disconnected, what);
    }
  }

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
