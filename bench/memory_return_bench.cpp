// Whether the daemon's memory comes back after a burst of work. Each load runs in a process of
// its own against one part of the daemon, with the other side (the clients, the peers) in a
// second process, so that the figures are those of the part under load:
//   presence  a network host with a full presence log; 2,100 local clients subscribe in turn,
//             200 of them never read their replay (it is cut off by the write bound);
//   conns     a network host accepts 500 peers at once, then every connection ends: in odd
//             rounds the peers close, in even rounds the host itself closes and a new one starts;
//             both ends are measured (the dialling end holds 500 hosts in one process, a
//             bench's stand-in for 500 machines, so its figure is not a daemon's);
//   dials     the other way round, as a daemon dials: one network host dials 500 peers at once,
//             then every connection ends: in odd rounds the peers close, in even rounds the host
//             itself closes and a new one starts;
//   streams   a network host keeps what peers send: each round a peer of a new identity opens
//             100 streams of 1 MiB, sends them whole and leaves, 14 rounds, so that the kept
//             bytes reach their bound;
//   attach    a broker with one session; 200 clients attach to it as viewers and detach, again
//             and again.
// The resident size is read before the load (after a small warm-up of the same kind), at the end
// of each round, and 5 s later. Goal: 5 s after a load, within 16 MiB of the size before it; for
// the streams, no more than 64 MiB above the bound of the kept bytes, and no growth from round
// to round (the last rounds' figures against the fourth's).
//
//   memory_return_bench presence|conns|dials|streams|attach [rounds] [--glibc-policy] [--trim]
//
// The two flags measure policies for the C library's allocator, in a build that uses it
// (-DQOR_ALLOCATOR=system): --glibc-policy fixes its large-block thresholds at 4 MiB (mallopt),
// --trim calls malloc_trim(0) once a load has ended, as a daemon could when it falls idle. Other
// allocators are measured by preloading them into such a build.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "bench_util.h"
#include "broker/broker.h"
#include "ipc/codec.h"
#include "ipc/transport.h"
#include "nethost/nethost.h"
#include "nethost/presence.h"
#include "nethost/streams.h"
#include "platform/local_socket.h"
#include "platform/memory.h"
#include "proto/identity.h"

using namespace qor;
using namespace std::chrono_literals;

namespace {

constexpr long kGoalKib = 16 * 1024;
constexpr auto kSettle = 5s;
bool g_trim = false;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "memory_return_bench: %s\n", what.c_str());
  std::_Exit(1);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// jemalloc's control call, where it serves this program (null with the C library's allocator).
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

// What the allocator has handed out and still holds, in MiB, when it can say.
std::string allocator_figures() {
  if (mallctl == nullptr) {
    struct mallinfo2 mi = ::mallinfo2();
    return "in use " + std::to_string((mi.uordblks + mi.hblkhd) >> 20) + " MiB";
  }
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  (void)mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0, resident = 0, metadata = 0;
  len = sizeof(size_t);
  (void)mallctl("stats.allocated", &allocated, &len, nullptr, 0);
  (void)mallctl("stats.resident", &resident, &len, nullptr, 0);
  (void)mallctl("stats.metadata", &metadata, &len, nullptr, 0);
  // Its own bookkeeping counts in the resident bytes too.
  return "in use " + std::to_string(allocated >> 20) + " MiB of " +
         std::to_string(resident >> 20) + " MiB, its own metadata " +
         std::to_string(metadata >> 20) + " MiB";
}

// A line each way between the two processes: a word, or a number, or an address.
class Line {
 public:
  Line(int in, int out) : in_(in), out_(out) {}
  void put(const std::string& s) {
    std::string l = s + "\n";
    if (::write(out_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("pipe write");
  }
  std::string get() {
    std::string l;
    char c;
    for (;;) {
      ssize_t n = ::read(in_, &c, 1);
      if (n != 1) die("the other process has gone");
      if (c == '\n') return l;
      l.push_back(c);
    }
  }

 private:
  int in_, out_;
};

// The other side, made before this process starts any thread. Returns (to the parent) its end
// of the line; in the child `body` runs and the child ends.
template <class Body>
Line fork_other(Body body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // jemalloc stops its background threads in a child of fork (only the forking thread goes
    // on), so that a child would give freed memory back only while it keeps allocating; start
    // them again, as in a program started afresh.
    if (mallctl != nullptr) {
      bool on = true;
      if (mallctl("background_thread", nullptr, nullptr, &on, sizeof(on)) != 0) {
        die("the allocator's background thread did not start in the other process");
      }
    }
    Line l(down[0], up[1]);
    body(l);
    std::_Exit(0);
  }
  return Line(up[0], down[1]);
}

// The resident size once it has settled: read after kSettle.
long settled_kib() {
  if (g_trim) ::malloc_trim(0);
  std::this_thread::sleep_for(kSettle);
  return bench::rss_kib();
}

struct Verdict {
  long base = 0;
  long worst_after = 0;  // the largest settled figure over the rounds, minus the base
  bool own = true;       // figures of this process, whose allocator can be asked
  std::string theirs;    // otherwise those the other process's allocator gave, settled
  void round(int n, long at_end, long settled) {
    worst_after = std::max(worst_after, settled - base);
    std::printf(
        "round %2d: at the end %7.1f MiB, 5 s later %7.1f MiB (%+.1f MiB over the base; %s)\n",
        n, mib(at_end), mib(settled), mib(settled - base),
        own ? allocator_figures().c_str() : ("the other process: " + theirs).c_str());
    std::fflush(stdout);
  }
  void print(const char* what) const {
    std::printf("%s: base %.1f MiB, worst 5 s after a round %+.1f MiB (goal: at most +16): %s\n",
                what, mib(base), mib(worst_after), worst_after <= kGoalKib ? "met" : "NOT met");
  }
};

std::shared_ptr<nethost::QuicNetHost> host(const identity::IdentityKey& key) {
  auto h = nethost::start(nethost::NetHostConfig{.relay = endpoint::RelaySetting::Disabled(),
                                                 .identity = key,
                                                 .bind = endpoint::BindMode::Loopback(),
                                                 .no_mdns = true});
  if (!h) die("host start: " + h.error().message);
  return *h;
}
std::shared_ptr<nethost::QuicNetHost> host() { return host(identity::generate_identity()); }

endpoint::NetAddr addr_from(const std::string& text) {
  auto a = endpoint::net_addr_from_json(Json::parse(text));
  if (!a) die("bad address");
  return *a;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- presence

// A subscriber that reads its whole replay, then goes.
void reading_subscriber(nethost::QuicNetHost& h) {
  bench::HostClient<int> client([seen = size_t{0}](const frame::Envelope&,
                                                    std::optional<int>& out) mutable {
    if (++seen == nethost::PRESENCE_CAPACITY) out = 1;
    return true;
  });
  h.subscribe_presence(client.writer(), 0);
  if (!client.next(30s)) die("a subscriber did not get its replay");
  h.unsubscribe_presence_if(client.writer());
}

void presence_load(int rounds) {
  auto h = host();
  {
    auto log = h->shared()->presence.lock();
    const std::string remote(64, 'a');
    for (size_t i = 0; i < nethost::PRESENCE_CAPACITY; ++i) log->record("connected", i, remote);
  }
  for (int i = 0; i < 20; ++i) reading_subscriber(*h);
  Verdict v;
  v.base = settled_kib();
  std::printf("presence: a full log of %zu events; per round 2,100 subscribers in turn, 200 of "
              "them never reading\n",
              nethost::PRESENCE_CAPACITY);
  for (int r = 1; r <= rounds; ++r) {
    std::vector<std::pair<platform::LocalStream, transport::ConnWriterRef>> stuck;
    for (int i = 0; i < 2100; ++i) {
      if (i % 10 == 9 && i < 2000) {
        auto pair = platform::LocalStream::pair();
        if (!pair) die(pair.error().message);
        auto w = transport::ConnWriter::make(
            std::make_unique<platform::LocalStream>(std::move(pair->first)));
        h->subscribe_presence(w, 0);
        stuck.emplace_back(std::move(pair->second), std::move(w));
      } else {
        reading_subscriber(*h);
      }
    }
    // The last never-reader is cut off by the write bound; then every client has gone.
    if (!eventually([&] { return !h->shared()->presence.lock()->subscriber(); }, 60s)) {
      die("the last subscriber was never cut off");
    }
    stuck.clear();
    long at_end = bench::rss_kib();
    v.round(r, at_end, settled_kib());
  }
  v.print("presence");
}

// ---- conns

constexpr size_t kPeers = 500;

// What the dials of a round met: how many were tried again, how many never got in, and why.
struct DialTally {
  std::atomic<size_t> failed{0};
  std::atomic<size_t> retried{0};
  std::mutex lock;
  std::map<std::string, size_t> reasons;  // the error text of every failed try, counted

  void failure(const std::string& why) {
    std::lock_guard hold(lock);
    ++reasons[why];
  }
  std::string reasons_text() {
    std::lock_guard hold(lock);
    std::string text;
    for (const auto& [why, count] : reasons) {
      text += (text.empty() ? "" : "; ") + std::to_string(count) + "x " + why;
    }
    return text;
  }
};

// One peer's dial. On a loaded machine some of 500 handshakes begun at the same moment miss the
// operation bound; the load is the connections that then end, so a failed dial is tried again
// after a pause that grows and differs from peer to peer (the retries do not all meet again),
// up to kDialTries tries in all.
constexpr int kDialTries = 5;
void dial_until_in(nethost::QuicNetHost& peer, const endpoint::NetAddr& to, DialTally& tally) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    auto conn = peer.dial(to);
    if (conn) return;
    tally.failure(conn.error().message);
    if (attempt == kDialTries) break;
    if (attempt == 1) tally.retried.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt + jitter() % 500));
  }
  tally.failed.fetch_add(1);
}

// The peer hosts of a round, started at once.
std::vector<std::shared_ptr<nethost::QuicNetHost>> start_peers(size_t n) {
  std::vector<std::shared_ptr<nethost::QuicNetHost>> peers(n);
  std::vector<std::thread> starting;
  for (size_t i = 0; i < n; ++i) starting.emplace_back([&peers, i] { peers[i] = host(); });
  for (auto& t : starting) t.join();
  return peers;
}

// The peers' end of a round: they all close at once (`peers_close`), or each waits until it has
// seen the host end its connection and then closes; then they go.
void end_peers(std::vector<std::shared_ptr<nethost::QuicNetHost>>& peers, bool peers_close) {
  if (peers_close) {
    std::vector<std::thread> closing;
    for (auto& p : peers) closing.emplace_back([&p] { p->close(); });
    for (auto& t : closing) t.join();
  } else {
    for (auto& p : peers) {
      if (!eventually([&] { return p->conn_count() == 0; }, 60s)) die("a peer saw no end");
    }
    for (auto& p : peers) p->close();
  }
  peers.clear();
}

// The end of a round of n dials at one host `h`: says how many dials were tried again and how
// many never got in (failing the bench when most did), waits until the others are in, then ends
// every connection: the host closes and a new one takes its place (`host_closes`, telling the
// other process "wait"), or the other process is told "close" and the host waits until its
// peers have gone.
void end_dial_round(Line& l, std::shared_ptr<nethost::QuicNetHost>& h, size_t n, size_t failed,
                    size_t retried, const std::string& reasons, bool host_closes) {
  if (retried > 0) {
    std::printf("(%zu of the %zu dials tried again, %zu never in: %s)\n", retried, n, failed,
                reasons.c_str());
  }
  if (failed > n / 2) die(std::to_string(failed) + " dials failed");
  if (!eventually([&] { return h->conn_count() >= n - failed; }, 60s)) {
    die("not every dial came in");
  }
  if (host_closes) {
    h->close();
    l.put("wait");
    h = host();
  } else {
    l.put("close");
    if (!eventually([&] { return h->conn_count() == 0; }, 60s)) die("not every peer went");
  }
}

// The peers' process: per round, the host's address in; that many peer hosts dial it at once;
// "dialled" out; then "close" (the peers close) or "wait" (the host closes) in; the peers go;
// their process's resident size out.
void conns_peers(Line& l) {
  for (;;) {
    std::string addr_text = l.get();
    if (addr_text == "end") return;
    const size_t n = std::stoul(l.get());
    const endpoint::NetAddr to = addr_from(addr_text);
    std::vector<std::shared_ptr<nethost::QuicNetHost>> peers = start_peers(n);
    DialTally tally;
    {
      std::vector<std::thread> dialing;
      for (size_t i = 0; i < n; ++i) {
        dialing.emplace_back([&, i] { dial_until_in(*peers[i], to, tally); });
      }
      for (auto& t : dialing) t.join();
    }
    l.put(std::to_string(tally.failed.load()) + " " + std::to_string(tally.retried.load()));
    l.put(tally.reasons_text());
    end_peers(peers, l.get() == "close");
    long at_end = bench::rss_kib();
    const long settled = settled_kib();
    l.put(std::to_string(at_end) + " " + std::to_string(settled));
    l.put(allocator_figures());
  }
}

void conns_load(int rounds) {
  Line l = fork_other(conns_peers);
  std::string peers_allocator;  // the allocator's figures of the peers' process, settled
  auto round = [&](size_t n, bool host_closes, std::shared_ptr<nethost::QuicNetHost>& h) {
    l.put(h->addr_json().dump());
    l.put(std::to_string(n));
    // A dial that failed was tried again; one that never got in leaves the round with the others.
    size_t failed = 0, retried = 0;
    std::sscanf(l.get().c_str(), "%zu %zu", &failed, &retried);
    const std::string reasons = l.get();
    end_dial_round(l, h, n, failed, retried, reasons, host_closes);
    const std::string peers_rss = l.get();
    long p_end = 0, p_settled = 0;
    std::sscanf(peers_rss.c_str(), "%ld %ld", &p_end, &p_settled);
    peers_allocator = l.get();
    return std::pair(p_end, p_settled);
  };
  auto h = host();
  // Warm-up: both closing kinds once, with a few peers.
  (void)round(20, false, h);
  auto [p0_end, p0_base] = round(20, true, h);
  (void)p0_end;
  Verdict v, peers;
  v.base = settled_kib();
  peers.base = p0_base;
  peers.own = false;
  std::printf("conns: %zu peers dial one host at once, then every connection ends\n", kPeers);
  for (int r = 1; r <= rounds; ++r) {
    const bool host_closes = r % 2 == 0;
    auto [p_end, p_settled] = round(kPeers, host_closes, h);
    long at_end = bench::rss_kib();
    std::printf("(%s close) accepting end: ", host_closes ? "the host's" : "the peers'");
    v.round(r, at_end, settled_kib());
    std::printf("(%s close) dialling end:  ", host_closes ? "the host's" : "the peers'");
    peers.theirs = peers_allocator;
    peers.round(r, p_end, p_settled);
  }
  l.put("end");
  v.print("conns, accepting end");
  peers.print("conns, dialling end");
}

// ---- dials

// The peers' process of the dials: per round, a count in; that many peer hosts start and their
// addresses go out, one a line; then "close" (the peers close) or "wait" (the host closes, and
// each peer waits until it has seen its end) in; "gone" out once the peers have gone.
void dials_peers(Line& l) {
  for (;;) {
    const std::string count = l.get();
    if (count == "end") return;
    const size_t n = std::stoul(count);
    std::vector<std::shared_ptr<nethost::QuicNetHost>> peers = start_peers(n);
    for (auto& p : peers) l.put(p->addr_json().dump());
    end_peers(peers, l.get() == "close");
    l.put("gone");
  }
}

void dials_load(int rounds) {
  Line l = fork_other(dials_peers);
  auto round = [&](size_t n, bool host_closes, std::shared_ptr<nethost::QuicNetHost>& h) {
    l.put(std::to_string(n));
    std::vector<endpoint::NetAddr> to;
    for (size_t i = 0; i < n; ++i) to.push_back(addr_from(l.get()));
    DialTally tally;
    {
      std::vector<std::thread> dialing;
      for (size_t i = 0; i < n; ++i) {
        dialing.emplace_back([&, i] { dial_until_in(*h, to[i], tally); });
      }
      for (auto& t : dialing) t.join();
    }
    end_dial_round(l, h, n, tally.failed.load(), tally.retried.load(), tally.reasons_text(),
                   host_closes);
    if (l.get() != "gone") die("the peers did not go");
  };
  auto h = host();
  // Warm-up: both closing kinds once, with a few peers.
  round(20, false, h);
  round(20, true, h);
  Verdict v;
  v.base = settled_kib();
  std::printf("dials: one host dials %zu peers at once, then every connection ends\n", kPeers);
  for (int r = 1; r <= rounds; ++r) {
    const bool host_closes = r % 2 == 0;
    round(kPeers, host_closes, h);
    long at_end = bench::rss_kib();
    std::printf("(%s close) dialling end: ", host_closes ? "the host's" : "the peers'");
    v.round(r, at_end, settled_kib());
  }
  l.put("end");
  v.print("dials, dialling end");
}

// ---- streams

constexpr size_t kStreams = 100;
constexpr size_t kStreamBytes = 1u << 20;

// The peers' process: per round, the host's address in; a peer of a new identity dials it, sends
// 100 streams of 1 MiB whole; "sent" out; "leave" in; the peer goes.
void stream_peers(Line& l) {
  Bytes data(kStreamBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (;;) {
    std::string addr_text = l.get();
    if (addr_text == "end") return;
    auto p = host();
    auto conn = p->dial(addr_from(addr_text));
    if (!conn) die("dial: " + conn.error().message);
    for (size_t i = 0; i < kStreams; ++i) {
      auto id = p->open_stream(conn->conn_id);
      if (!id) die("open: " + id.error().message);
      for (size_t at = 0; at < data.size(); at += 64u << 10) {
        auto piece = std::span<const uint8_t>(data).subspan(at, 64u << 10);
        if (!p->send(*id, piece, at + piece.size() == data.size())) die("send");
      }
    }
    l.put("sent");
    (void)l.get();
    p->close();
  }
}

void streams_load(int rounds) {
  Line l = fork_other(stream_peers);
  auto h = host();
  uint64_t first_of_round = 1;
  auto round = [&] {
    l.put(h->addr_json().dump());
    (void)l.get();
    bool whole = eventually(
        [&] {
          size_t done = 0;
          for (auto& s : h->streams()) {
            if (s.stream_id >= first_of_round && s.finished) ++done;
          }
          return done == kStreams;
        },
        300s);
    if (!whole) die("a round's streams did not all arrive");
    first_of_round += kStreams;
    l.put("leave");
    if (!eventually([&] { return h->conn_count() == 0; }, 60s)) die("the peer never left");
  };
  Verdict v;
  v.base = settled_kib();
  const long bound = static_cast<long>(nethost::STREAM_KEPT_HOST >> 10);
  std::printf("streams: per round a new peer sends %zu streams of %zu MiB and leaves; kept bytes "
              "bounded by %.0f MiB\n",
              kStreams, kStreamBytes >> 20, mib(bound));
  std::vector<long> settled;
  for (int r = 1; r <= rounds; ++r) {
    round();
    long at_end = bench::rss_kib();
    settled.push_back(settled_kib());
    const size_t kept = h->shared()->kept.lock()->host_cost();
    std::printf("kept %6.1f MiB  ", static_cast<double>(kept) / (1 << 20));
    v.round(r, at_end, settled.back());
  }
  l.put("end");
  const long over = v.worst_after - bound;
  std::printf("streams: base %.1f MiB, worst 5 s after a round %+.1f MiB, %+.1f MiB past the kept "
              "bound (goal: at most +64): %s\n",
              mib(v.base), mib(v.worst_after), mib(over), over <= 64 * 1024 ? "met" : "NOT met");
  if (settled.size() >= 5) {
    const long growth = settled.back() - settled[3];
    std::printf("streams: growth from round 4 to round %zu %+.1f MiB (%+.2f MiB a round)\n",
                settled.size(), mib(growth),
                mib(growth) / static_cast<double>(settled.size() - 4));
  }
}

// ---- attach

constexpr int kAttachers = 200;
const char* const kPipe = "memory-return-bench";

frame::Envelope read_until(transport::Stream& s, std::string_view kind) {
  for (;;) {
    auto env = codec::read_frame(s);
    if (!env) die("client read failed: " + env.error().message);
    if (env->kind == kind) return std::move(*env);
  }
}

// The clients' process: the socket folder in; one client starts a session that prints 2.6 MB
// and waits; per round ("go" in), 200 clients at once attach to it as viewers and detach, `times`
// each; "done" out.
void attach_clients(Line& l) {
  const platform::LocalOptions options{.dir = l.get(), .peer_uid = {}};
  auto connect = [&] {
    auto s = transport::connect(kPipe, options);
    if (!s || !transport::send_hello(*s, frame::Role::Brain)) die("connect");
    return std::move(*s);
  };
  auto owner = connect();
  Json spawn = {{"program", "sh"},
                {"args", {"-c", "seq 1 400000; exec sleep 1000"}},
                {"rows", 24},
                {"cols", 80}};
  (void)codec::write_frame(owner, frame::Envelope::make("spawn", spawn));
  const uint64_t id = read_until(owner, "spawned").payload.at("session_id");
  l.put(std::to_string(id));
  for (;;) {
    const std::string word = l.get();
    if (word == "end") break;
    const int times = std::stoi(word);
    std::vector<std::thread> clients;
    for (int c = 0; c < kAttachers; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < times; ++i) {
          auto s = connect();
          Json sub = {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}};
          (void)codec::write_frame(s, frame::Envelope::make("subscribe", sub));
          (void)read_until(s, "subscribed");
          if (i % 2 == 0) {
            const Json unsub = {{"session_id", id}};
            (void)codec::write_frame(s, frame::Envelope::make("unsubscribe", unsub));
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    l.put("done");
  }
  Json kill = {{"session_id", id}};
  (void)codec::write_frame(owner, frame::Envelope::make("kill", kill));
}

void attach_load(int rounds) {
  Line l = fork_other(attach_clients);
  const bench::TempDir temp("qor-memory-return");
  const platform::LocalOptions options{.dir = temp.path() / "sock", .peer_uid = {}};
  auto broker = broker::Broker::bind({.local = options}, kPipe, temp.path() / "effects.log");
  if (!broker) die(broker.error().message);
  spawn_detached("qor-broker-acc", [b = *broker] { (void)b.serve(); });
  l.put(options.dir);
  (void)l.get();
  l.put("2");
  (void)l.get();
  Verdict v;
  v.base = settled_kib();
  std::printf("attach: per round %d clients at once attach to one session and detach, 20 times "
              "each\n",
              kAttachers);
  for (int r = 1; r <= rounds; ++r) {
    l.put("20");
    (void)l.get();
    long at_end = bench::rss_kib();
    v.round(r, at_end, settled_kib());
  }
  l.put("end");
  v.print("attach");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string load = argc > 1 ? argv[1] : "";
  int rounds = load == "streams" ? 14 : 3;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trim") {
      g_trim = true;
    } else if (a == "--glibc-policy") {
      (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
      (void)::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  if (load == "presence") {
    presence_load(rounds);
  } else if (load == "conns") {
    conns_load(rounds);
  } else if (load == "dials") {
    dials_load(rounds);
  } else if (load == "streams") {
    streams_load(rounds);
  } else if (load == "attach") {
    attach_load(rounds);
  } else {
    std::fprintf(stderr, "usage: memory_return_bench presence|conns|dials|streams|attach [rounds]\n");
    return 2;
  }
  std::fflush(stdout);
  int status = 0;
  ::wait(&status);
  return 0;
}
