// Figures of a process busy with bulk on many connections: while `senders` connections of one
// endpoint each write a stream as fast as they can, how long the same process takes for the
// handshake of a new connection, and for a small echo on another connection of the same
// endpoint. Both are what a busy node's other users see of it: a runtime that gives all its time
// to the bulk connections makes them wait behind every burst.
//
//   busy_bench [senders] [seconds] [rounds] [same|apart]
//                                             the probe, against a server process it starts;
//                                             with "apart" the handshakes and the echo go to a
//                                             second server process that carries no bulk, so
//                                             that only the busy process's own runtime is timed
//   busy_bench serve                          the server: prints "<port> <id hex>", serves until
//                                             its standard input ends
//
// The server is this program unless QOR_BUSY_SERVER names another (another build's busy_bench),
// so that probes of two builds can be run against the same server. Each round dials the senders
// anew, lets them run for a second, then measures for `seconds`; the figures of each round are
// printed, then their medians.
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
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

constexpr size_t kEchoSize = 16;
constexpr uint8_t kEchoTag = 'E';

// --- the server ---

Task<void> echo_or_sink(quic::BiStream bi) {
  auto first = co_await bi.second.read_chunk(1u << 20);
  if (!first || !*first) co_return;
  if ((**first)[0] == kEchoTag) {
    Bytes chunk = std::move(**first);
    for (;;) {
      if (!co_await bi.first.write_all(std::move(chunk))) co_return;
      auto next = co_await bi.second.read_chunk(1u << 20);
      if (!next || !*next) co_return;
      chunk = std::move(**next);
    }
  }
  for (;;) {
    auto chunk = co_await bi.second.read_chunk(1u << 20);
    if (!chunk || !*chunk) co_return;
  }
}

Task<void> serve_conn(Connection conn, rt::Handle h) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    rt::spawn(h, "stream", echo_or_sink(std::move(*bi)));
  }
}

Task<void> accept_loop(Endpoint ep, rt::Handle h) {
  for (;;) {
    auto conn = co_await bench::next_connection(ep);
    if (!conn) co_return;
    rt::spawn(h, "conn", serve_conn(*conn, h));
  }
}

int serve() {
  auto rt = bench::bench_runtime("busy-server");
  auto ep = rt->block_on(quic::bind(bench::loopback_endpoint()));
  if (!ep) bench::set_up_failed("quic bind");
  auto port = ep->bound_addrs().at(0).port();
  std::printf("%u %s\n", static_cast<unsigned>(port), to_hex(ep->id().bytes()).c_str());
  std::fflush(stdout);
  rt->spawn("accept", accept_loop(*ep, rt->handle()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// --- the probe ---

struct Server {
  pid_t pid = -1;
  int to = -1;  // its standard input: closed, it ends
  quic::EndpointAddr addr{identity::generate_identity().public_key()};
};

Server start_server(const char* self) {
  const char* prog = std::getenv("QOR_BUSY_SERVER");
  if (prog == nullptr || *prog == 0) prog = self;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) bench::set_up_failed("pipe");
  pid_t pid = ::fork();
  if (pid < 0) bench::set_up_failed("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(prog, prog, "serve", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  unsigned port = 0;
  char hex[129] = {};
  if (std::sscanf(line.c_str(), "%u %128s", &port, hex) != 2) bench::set_up_failed("server");
  auto raw = from_hex(hex);
  if (!raw) bench::set_up_failed("server id");
  auto id = identity::parse_public_key(*raw);
  if (!id) bench::set_up_failed("server id");
  Server s;
  s.pid = pid;
  s.to = in[1];
  s.addr = quic::EndpointAddr(
      *id, {quic::SocketAddr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port))});
  return s;
}

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<size_t> connected{0};
  std::atomic<size_t> failed{0};
};

Task<void> sender(Connection conn, std::shared_ptr<Shared> sh) {
  auto bi = co_await conn.open_bi();
  if (!bi) {
    sh->failed.fetch_add(1);
    co_return;
  }
  Bytes block(64u << 10, 0x5a);
  while (!sh->stop.load(std::memory_order_relaxed)) {
    if (!co_await bi->first.write_all(block)) co_return;
    sh->sent.fetch_add(block.size(), std::memory_order_relaxed);
  }
  conn.close(0, "done");
}

Task<void> dial_senders(Endpoint ep, quic::EndpointAddr to, size_t n, rt::Handle h,
                        std::shared_ptr<Shared> sh) {
  for (size_t i = 0; i < n; ++i) {
    auto conn = co_await ep.connect(to, bytes("bench/0"));
    if (!conn) {
      std::fprintf(stderr, "sender dial failed: %s\n", conn.error().message.c_str());
      sh->failed.fetch_add(1);
      continue;
    }
    sh->connected.fetch_add(1);
    rt::spawn(h, "sender", sender(*conn, sh));
  }
}

Task<std::vector<double>> handshakes(Endpoint ep, quic::EndpointAddr to,
                                     std::shared_ptr<Shared> sh) {
  std::vector<double> out;
  while (!sh->stop.load()) {
    auto start = rt::Clock::now();
    auto conn = co_await ep.connect(to, bytes("bench/0"));
    if (!conn) {
      std::fprintf(stderr, "dial failed: %s\n", conn.error().message.c_str());
      co_return out;
    }
    out.push_back(ms(rt::Clock::now() - start));
    conn->close(0, "bench");
    co_await rt::sleep(20ms);
  }
  co_return out;
}

Task<std::vector<double>> echoes(Endpoint ep, quic::EndpointAddr to,
                                 std::shared_ptr<Shared> sh) {
  std::vector<double> out;
  auto conn = co_await ep.connect(to, bytes("bench/0"));
  if (!conn) co_return out;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return out;
  Bytes msg(kEchoSize, kEchoTag);
  while (!sh->stop.load()) {
    auto start = rt::Clock::now();
    if (!co_await bi->first.write_all(msg)) break;
    auto back = co_await bi->second.read_exact(kEchoSize);
    if (!back) break;
    out.push_back(ms(rt::Clock::now() - start));
    co_await rt::sleep(5ms);
  }
  conn->close(0, "done");
  co_return out;
}

struct Round {
  double handshake_p50 = -1, handshake_p90 = -1, echo_p50 = -1, echo_p90 = -1, mib_s = 0;
  size_t handshakes = 0, echoes = 0;
};

Round round(const Server& server, const Server& other, size_t senders, double seconds) {
  auto rt = bench::bench_runtime("qor-broker-net");
  auto ep = rt->block_on(quic::bind(bench::loopback_endpoint()));
  if (!ep) bench::set_up_failed("quic bind");
  auto sh = std::make_shared<Shared>();
  rt->spawn("dial-senders", dial_senders(*ep, server.addr, senders, rt->handle(), sh));
  while (sh->connected.load() + sh->failed.load() < senders) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  uint64_t sent0 = sh->sent.load();
  auto start = rt::Clock::now();
  auto hs = rt->spawn("handshakes", handshakes(*ep, other.addr, sh));
  auto ec = rt->spawn("echoes", echoes(*ep, other.addr, sh));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  uint64_t sent1 = sh->sent.load();
  double took = ms(rt::Clock::now() - start) / 1000.0;
  sh->stop.store(true);
  auto h = rt->block_on(hs.join());
  auto e = rt->block_on(ec.join());
  Round r;
  r.mib_s = static_cast<double>(sent1 - sent0) / (1 << 20) / took;
  if (h) {
    r.handshakes = h->size();
    r.handshake_p50 = median(*h);
    r.handshake_p90 = percentile(*h, 0.9);
  }
  if (e) {
    r.echoes = e->size();
    r.echo_p50 = median(*e);
    r.echo_p90 = percentile(*e, 0.9);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve();
  size_t senders = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 5;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool apart = argc > 4 && std::strcmp(argv[4], "apart") == 0;
  Server server = start_server(argv[0]);
  Server other = apart ? start_server(argv[0]) : server;
  std::vector<double> hs, ec, rate;
  for (int i = 0; i < rounds; ++i) {
    Round r = round(server, other, senders, seconds);
    std::printf(
        "round %d: %zu senders%s %.1f MiB/s; handshake p50 %.2f ms p90 %.2f (%zu); echo p50 %.2f "
        "ms p90 %.2f (%zu)\n",
        i + 1, senders, apart ? " (probes apart)" : "", r.mib_s, r.handshake_p50, r.handshake_p90, r.handshakes, r.echo_p50,
        r.echo_p90, r.echoes);
    std::fflush(stdout);
    hs.push_back(r.handshake_p50);
    ec.push_back(r.echo_p50);
    rate.push_back(r.mib_s);
  }
  std::printf("median: %zu senders %.1f MiB/s; handshake p50 %.2f ms; echo p50 %.2f ms\n", senders,
              median(rate), median(hs), median(ec));
  for (const Server* s : {&server, &other}) {
    if (s == &other && !apart) break;
    ::close(s->to);
    int status = 0;
    ::waitpid(s->pid, &status, 0);
  }
  return 0;
}
