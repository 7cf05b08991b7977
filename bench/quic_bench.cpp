// Figures of the QUIC endpoint layer on loopback:
//   1. handshake-and-close latency: dial (until the handshake is confirmed) then close, many
//      times one after another; median and 90th percentile;
//   2. bulk throughput of one stream of 256 MiB, from the first write until the receiver has
//      read the last byte and told the sender so;
//   3. 500 concurrent dials to one endpoint: time until the server has admitted all of them, and
//      the process's resident memory before and after.
// Server and client each run on a runtime of their own with the network host's 2 workers.
//
//   4. on request, one stream through a relay that drops 1 % then 5 % of datagrams (both ways):
//      the rate of each second before, during and after the loss, with the client sending or
//      the server.
//
//   quic_bench [handshakes] [bulk MiB] [connections]
//   quic_bench loss [seconds after the loss] [cubic|reno|bbr] [up|down]
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bench_util.h"
#include "net/quic.h"
#include "net/runtime.h"

using namespace qor;
using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using quic::SocketAddr;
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
    auto conn = co_await bench::next_connection(ep);
    if (!conn) co_return;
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

// A UDP relay on loopback between the client and the server that drops each datagram, either
// way, with the probability in `drop_permille` / 1000. It must cost far less than the endpoints,
// or the figures measure the relay: each direction has a thread of its own, which takes up to
// kBatch messages per system call (recvmmsg) and passes on what it keeps in one (sendmmsg).
// With UDP_GRO the kernel hands the relay the runs of datagrams the sender wrote in one
// segmented send as one message; the relay drops datagrams out of such a run one by one and
// sends the rest on as one segmented send (UDP_SEGMENT) again, as the sender had. Where the
// kernel refuses the offload, each message is one datagram.
struct LossyRelay {
  static constexpr size_t kBatch = 16;
  static constexpr size_t kSlot = 65536;
  static constexpr size_t kMaxSegments = 64;  // the kernel's bound on one segmented send

  int client_side = -1;  // the address the client dials; connected to the client once it spoke
  int server_side = -1;  // connected to the server
  bool offload = true;
  std::atomic<int> drop_permille{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> client_known{false};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> passed{0};
  std::thread up;    // client to server
  std::thread down;  // server to client

  explicit LossyRelay(const SocketAddr& server) {
    auto open = [this](int& fd) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int size = 8 << 20;
      // Past the system's ceiling where the process may (as root), else up to it.
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
      // A blocking receive that returns now and then, so that the thread sees `stop`.
      timeval tv{0, 50000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int one = 1;
      if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) offload = false;
    };
    open(client_side);
    open(server_side);
    ::connect(server_side, server.data(), static_cast<socklen_t>(server.size()));
    up = std::thread([this] { run(client_side, server_side, true, 7); });
    down = std::thread([this] { run(server_side, client_side, false, 11); });
  }
  ~LossyRelay() {
    stop = true;
    up.join();
    down.join();
    ::close(client_side);
    ::close(server_side);
  }
  SocketAddr addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(client_side, reinterpret_cast<sockaddr*>(&ss), &len);
    SocketAddr a;
    std::memcpy(a.data(), &ss, len);
    a.resize(len);
    return a;
  }

  // Takes datagrams from `in` and passes those it keeps to `out` (a connected socket). The
  // client-side reader connects its socket to the client at the first datagram, which the other
  // direction waits for.
  void run(int in, int out, bool from_client, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 999);
    std::vector<uint8_t> buf(kBatch * kSlot);
    struct Control {
      alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    mmsghdr rx[kBatch];
    iovec rx_iov[kBatch];
    Control rx_ctl[kBatch];
    sockaddr_storage from[kBatch];
    mmsghdr tx[kBatch];
    iovec tx_iov[kBatch][kMaxSegments];
    Control tx_ctl[kBatch];
    while (!stop) {
      for (size_t k = 0; k < kBatch; ++k) {
        rx_iov[k] = iovec{buf.data() + k * kSlot, kSlot};
        rx[k] = mmsghdr{};
        rx[k].msg_hdr.msg_name = &from[k];
        rx[k].msg_hdr.msg_namelen = sizeof from[k];
        rx[k].msg_hdr.msg_iov = &rx_iov[k];
        rx[k].msg_hdr.msg_iovlen = 1;
        rx[k].msg_hdr.msg_control = rx_ctl[k].bytes;
        rx[k].msg_hdr.msg_controllen = sizeof rx_ctl[k].bytes;
      }
      int n = ::recvmmsg(in, rx, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      if (from_client && !client_known) {
        ::connect(in, reinterpret_cast<sockaddr*>(&from[0]), rx[0].msg_hdr.msg_namelen);
        client_known = true;
      }
      if (!from_client && !client_known) continue;  // nowhere to send it yet
      size_t out_n = 0;
      uint64_t kept_all = 0, dropped_all = 0;
      for (int k = 0; k < n; ++k) {
        const size_t len = rx[k].msg_len;
        if (rx[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
        size_t seg = len;
        msghdr& h = rx[k].msg_hdr;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof v);
            if (v > 0) seg = static_cast<size_t>(v);
          }
        }
        if (seg == 0) continue;
        uint8_t* data = buf.data() + static_cast<size_t>(k) * kSlot;
        size_t kept = 0;
        for (size_t off = 0; off < len; off += seg) {
          size_t part = std::min(seg, len - off);
          if (d(rng) < drop_permille.load(std::memory_order_relaxed)) {
            ++dropped_all;
            continue;
          }
          // Every datagram of one segmented send but the last has its full size: a short one
          // can only be the run's last, so the kept ones still make a valid run.
          tx_iov[out_n][kept++] = iovec{data + off, part};
        }
        if (kept == 0) continue;
        kept_all += kept;
        tx[out_n] = mmsghdr{};
        msghdr& m = tx[out_n].msg_hdr;
        m.msg_iov = tx_iov[out_n];
        m.msg_iovlen = kept;
        if (kept > 1) {
          m.msg_control = tx_ctl[out_n].bytes;
          m.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
          cmsghdr* cm = CMSG_FIRSTHDR(&m);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t s16 = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
        }
        ++out_n;
      }
      for (size_t done = 0; done < out_n;) {
        int r = ::sendmmsg(out, tx + done, static_cast<unsigned>(out_n - done), 0);
        if (r > 0) {
          done += static_cast<size_t>(r);
        } else if (errno != EINTR) {
          ++done;  // that message is lost, as on a real path
        }
      }
      passed.fetch_add(kept_all, std::memory_order_relaxed);
      dropped.fetch_add(dropped_all, std::memory_order_relaxed);
    }
  }
};

std::atomic<uint64_t> g_counted{0};

// Drains one stream, counting what arrives as it arrives.
Task<void> count_stream(quic::BiStream bi) {
  for (;;) {
    auto chunk = co_await bi.second.read_chunk(1u << 20);
    if (!chunk || !*chunk) break;
    g_counted.fetch_add((*chunk)->size());
  }
}

// The first connection the endpoint admits, and the first stream its peer opens on it.
struct Accepted {
  Connection conn;
  quic::BiStream bi;
};
Task<std::optional<Accepted>> accept_first_stream(Endpoint ep) {
  auto conn = co_await bench::next_connection(ep);
  if (!conn) co_return std::nullopt;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return std::nullopt;
  co_return Accepted{std::move(*conn), std::move(*bi)};
}

Task<void> accept_counting(Endpoint ep, rt::Handle h) {
  auto a = co_await accept_first_stream(ep);
  if (!a) co_return;
  co_await count_stream(std::move(a->bi));
  (void)h;
}

// The writer's connection, published once for the figures of its path.
struct Published {
  std::optional<Connection> conn;
  std::atomic<bool> ready{false};
};

// Writes blocks on `bi` until told to stop.
Task<bool> pour_into(quic::SendStream& send, std::shared_ptr<std::atomic<bool>> stop) {
  Bytes block(64u << 10, 7);
  while (!stop->load()) {
    if (!co_await send.write_all(block)) co_return false;
  }
  co_return true;
}

// The server's end of a run toward the client: it takes the client's stream (opened with one
// byte) and writes on it until told to stop.
Task<void> accept_pouring(Endpoint ep, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<Published> out) {
  auto a = co_await accept_first_stream(ep);
  if (!a) co_return;
  out->conn = a->conn;
  out->ready.store(true, std::memory_order_release);
  (void)co_await pour_into(a->bi.first, stop);
}

// The client's end of a run toward it: it opens the stream and counts what comes back.
Task<void> dial_counting(Endpoint client, quic::EndpointAddr to) {
  auto conn = co_await client.connect(to, bytes("bench/0"));
  if (!conn) {
    std::fprintf(stderr, "loss: dial failed: %s\n", conn.error().message.c_str());
    co_return;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return;
  const Bytes hello(1, 1);
  if (!co_await bi->first.write_all(hello)) co_return;
  co_await count_stream(std::move(*bi));
  conn->close(0, "done");
}

// Writes until told to stop; the connection goes to `out` for the figures of its path.
Task<void> pour(Endpoint client, quic::EndpointAddr to, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<Published> out) {
  auto conn = co_await client.connect(to, bytes("bench/0"));
  if (!conn) {
    std::fprintf(stderr, "loss: dial failed: %s\n", conn.error().message.c_str());
    co_return;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return;
  out->conn = *conn;
  out->ready.store(true, std::memory_order_release);
  if (!co_await pour_into(bi->first, stop)) co_return;
  conn->close(0, "done");
}

std::optional<quic::EndpointConfig::Congestion> congestion_named(const std::string& name) {
  using C = quic::EndpointConfig::Congestion;
  if (name == "cubic") return C::Cubic;
  if (name == "reno") return C::Reno;
  if (name == "bbr") return C::Bbr;
  return std::nullopt;
}

// One stream through a lossy relay: clean, then 1 % and 5 % of datagrams dropped, then clean
// again; the rate of each second with the sender's congestion state, and how the rate after the
// loss compares with the one before, in the same run.
// `down`: the server sends and the client counts, through the same relay.
void loss_run(int after_seconds, quic::EndpointConfig::Congestion cc, const std::string& cc_name,
              bool down) {
  auto server_rt = bench::bench_runtime("loss-server");
  auto client_rt = bench::bench_runtime("loss-client");
  auto config = [cc] {
    auto c = bench::loopback_endpoint();
    c.congestion = cc;
    return c;
  };
  auto server_ep = server_rt->block_on(quic::bind(config()));
  auto client_ep = client_rt->block_on(quic::bind(config()));
  if (!server_ep || !client_ep) bench::set_up_failed("quic bind");
  bench::EndpointPair pair{std::move(server_rt), std::move(client_rt), std::move(*server_ep),
                           std::move(*client_ep)};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto conn = std::make_shared<Published>();
  if (!down) pair.server_rt->spawn("accept", accept_counting(pair.server, pair.server_rt->handle()));
  if (down) pair.server_rt->spawn("accept", accept_pouring(pair.server, stop, conn));
  SocketAddr server_addr;
  for (const auto& a : pair.server.bound_addrs()) {
    if (a.address().is_v4())
      server_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), a.port());
  }
  LossyRelay relay(server_addr);
  quic::EndpointAddr to(pair.server.id(), {quic::TransportAddr(relay.addr())});
  auto client_task = down ? pair.client_rt->spawn("count", dial_counting(pair.client, to))
                          : pair.client_rt->spawn("pour", pour(pair.client, to, stop, conn));
  struct Phase {
    const char* name;
    int permille;
    int seconds;
  };
  const Phase phases[] = {{"clean", 0, 4}, {"1% loss", 10, 3}, {"5% loss", 50, 3},
                          {"after", 0, after_seconds}};
  std::printf("loss: controller %s, %s; the relay %s the kernel's offload\n", cc_name.c_str(),
              down ? "server to client" : "client to server",
              relay.offload ? "uses" : "runs without");
  std::vector<double> before, after;
  uint64_t last = g_counted.load();
  double cpu_last = cpu_ms();
  for (const auto& ph : phases) {
    relay.drop_permille = ph.permille;
    for (int i = 0; i < ph.seconds; ++i) {
      std::this_thread::sleep_for(1s);
      uint64_t now = g_counted.load();
      const double cpu_now = cpu_ms();
      double mbs = static_cast<double>(now - last) / 1e6;
      quic::PathStats st;
      if (conn->ready.load(std::memory_order_acquire)) st = conn->conn->path_stats();
      std::printf("loss: %-8s second %2d: %8.1f MB/s  cwnd %7.1f KiB  in flight %7.1f KiB  "
                  "srtt %6.0f us  min rtt %4.0f us  cpu %4.0f ms/s\n",
                  ph.name, i + 1, mbs, static_cast<double>(st.cwnd) / 1024,
                  static_cast<double>(st.bytes_in_flight) / 1024,
                  static_cast<double>(st.smoothed_rtt.count()) / 1e3,
                  static_cast<double>(st.min_rtt.count()) / 1e3, cpu_now - cpu_last);
      last = now;
      cpu_last = cpu_now;
      if (ph.permille == 0 && ph.name[0] == 'c' && i > 0) before.push_back(mbs);
      if (ph.name[0] == 'a') after.push_back(mbs);
    }
  }
  *stop = true;
  if (down && conn->ready.load()) conn->conn->close(0, "done");
  (void)pair.client_rt->block_on(client_task.join());
  conn->conn.reset();
  const double clean = median(before);
  double first5 = 0;
  for (size_t i = 0; i < after.size() && i < 5; ++i) first5 = std::max(first5, after[i]);
  // The first second after the loss from which on every second holds 0.9 of the clean rate.
  size_t held_from = after.size();
  while (held_from > 0 && after[held_from - 1] >= 0.9 * clean) --held_from;
  std::vector<double> tail(after.begin() +
                               static_cast<ptrdiff_t>(std::min<size_t>(5, after.size())),
                           after.end());
  std::printf("loss: %s %s: clean %.1f MB/s; after the loss: best of the first 5 s %.2f of it, "
              "median after that %.2f, >= 0.9 from second %zu on%s; relay dropped %llu of %llu "
              "datagrams\n",
              cc_name.c_str(), down ? "down" : "up", clean, first5 / clean, tail.empty() ? 0.0 : median(tail) / clean,
              held_from + 1, held_from == after.size() ? " (never)" : "",
              static_cast<unsigned long long>(relay.dropped.load()),
              static_cast<unsigned long long>(relay.dropped.load() + relay.passed.load()));
  pair.close();
}

}  // namespace

int main(int argc, char** argv) {
  // quic_bench loss [seconds after the loss] [cubic|reno|bbr] [up|down]: the lossy-relay run
  // alone, the client sending (up, the default) or the server.
  if (argc > 1 && std::string(argv[1]) == "loss") {
    const std::string cc_name = argc > 3 ? argv[3] : "cubic";
    auto cc = congestion_named(cc_name);
    if (!cc) {
      std::fprintf(stderr, "unknown controller %s (cubic, reno, bbr)\n", cc_name.c_str());
      return 2;
    }
    const bool down = argc > 4 && std::string(argv[4]) == "down";
    loss_run(argc > 2 ? std::atoi(argv[2]) : 15, *cc, cc_name, down);
    return 0;
  }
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
