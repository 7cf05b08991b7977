// Figures of peer streams on loopback, in MiB/s of 64 KiB sends:
//   1. the anchor: one stream between two bare endpoints (each on a runtime of its own with the
//      host's two workers), from the first write until the receiver has read the last byte;
//   2. one stream between two network hosts: from the first `NetHost::send` on the dialling host
//      until the client subscribed on the other host has read the end frame, every data frame
//      decoded (JSON and base64) on the way, as a client does;
//   3. the same through the loopback row of one host (the in-memory pipe pair).
// 1 and 2 alternate round by round, so that the machine's load falls on both alike.
//
//   streams_bench [MiB per round] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "ipc/msg_b64.h"
#include "ipc/msg_net.h"
#include "nethost/nethost.h"
#include "platform/local_socket.h"

using namespace qor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSend = 64u << 10;

using bench::median;
using bench::ms;

double mib_per_s(size_t bytes, double millis) {
  return static_cast<double>(bytes) / double(1u << 20) * 1000.0 / millis;
}

Bytes block() {
  Bytes b(kSend);
  for (size_t i = 0; i < kSend; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A subscribed local client that decodes every frame and reports the byte count and arrival
// time of each end frame.
struct End {
  Clock::time_point at;
  size_t bytes = 0;
};

class Client {
 public:
  Client()
      : client_([bytes = size_t{0}](const frame::Envelope& f, std::optional<End>& out) mutable {
          if (f.kind == "net-stream-eof") {
            out = End{Clock::now(), bytes};
            bytes = 0;
            return true;
          }
          auto d = read_json<msg::NetStreamData>(f.payload);
          if (!d) return false;
          auto b = msg::b64_decode(d->data_b64);
          if (!b) return false;
          bytes += b->size();
          return true;
        }) {}
  const transport::ConnWriterRef& writer() const { return client_.writer(); }
  std::optional<End> next(std::chrono::milliseconds wait = 60s) { return client_.next(wait); }

 private:
  bench::HostClient<End> client_;
};

std::shared_ptr<nethost::QuicNetHost> host() { return bench::loopback_host(); }

// ---- 1: the bare endpoint stream

rt::Task<void> sink(endpoint::Endpoint ep) {
  auto conn = co_await bench::next_connection(ep);
  if (!conn) co_return;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    uint64_t total = 0;
    for (;;) {
      auto chunk = co_await bi->second.read_chunk(nethost::STREAM_READ_MAX);
      if (!chunk || !*chunk) break;
      total += (*chunk)->size();
    }
    std::string answer = std::to_string(total);
    (void)co_await bi->first.write_all(Bytes(answer.begin(), answer.end()));
    (void)bi->first.finish();
  }
}

rt::Task<double> bare_round(endpoint::Connection conn, size_t sends) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return -1;
  const Bytes b = block();
  auto began = Clock::now();
  for (size_t i = 0; i < sends; ++i) {
    if (!co_await bi->first.write_all(b)) co_return -1;
  }
  (void)bi->first.finish();
  auto answer = co_await bi->second.read_to_end(64);
  double took = ms(Clock::now() - began);
  if (!answer || std::string(answer->begin(), answer->end()) != std::to_string(sends * kSend)) {
    co_return -1;
  }
  co_return took;
}

// ---- 2 and 3: the host's path, from send to the client's end frame

// Sends `sends` blocks and the end on `id` of `from`, and waits for `client`'s end frame, which
// must have seen `earlier` bytes more than this round sent.
double host_round(nethost::QuicNetHost& from, uint64_t id, size_t sends, Client& client,
                  size_t earlier) {
  const Bytes b = block();
  auto began = Clock::now();
  for (size_t i = 0; i < sends; ++i) {
    if (!from.send(id, b, false)) return -1;
  }
  if (!from.send(id, {}, true)) return -1;
  auto end = client.next();
  if (!end || end->bytes != sends * kSend + earlier) return -1;
  return ms(end->at - began);
}

uint64_t wait_for_peer_stream(nethost::QuicNetHost& h, size_t count) {
  for (int i = 0; i < 5000; ++i) {
    auto s = h.streams();
    if (s.size() >= count) {
      uint64_t newest = 0;
      for (auto& x : s) newest = std::max(newest, x.stream_id);
      return newest;
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t sends = mib * ((1u << 20) / kSend);
  const size_t bytes = sends * kSend;

  auto bare = bench::host_endpoint_pair();
  bare.server_rt->spawn("sink", sink(bare.server));
  auto bare_conn =
      bare.client_rt->block_on(endpoint::connect_net(bare.client, endpoint::own_addr(bare.server)));
  if (!bare_conn) {
    std::fprintf(stderr, "bare dial failed: %s\n", bare_conn.error().text().c_str());
    return 1;
  }

  auto a = host();
  auto b = host();
  auto dialed = b->dial(*endpoint::net_addr_from_json(a->addr_json()));
  if (!dialed) {
    std::fprintf(stderr, "dial failed: %s\n", dialed.error().message.c_str());
    return 1;
  }
  auto loop_host = host();
  const uint64_t loop_conn = loop_host->dial_loopback().conn_id;

  std::vector<double> bare_path, quic_path, loop_path, host_chunks;
  for (int round = -1; round < rounds; ++round) {  // one round of warm-up
    double bare_ms = bare.client_rt->block_on(bare_round(*bare_conn, sends));

    // A fresh stream per round, so that every round starts with an empty replay buffer.
    auto opened = b->open_stream(dialed->conn_id);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
      return 1;
    }
    const uint8_t hello = 0;
    if (!b->send(*opened, std::span(&hello, 1), false)) return 1;
    uint64_t on_a = wait_for_peer_stream(*a, static_cast<size_t>(round + 2));
    Client client;
    if (!on_a || !a->subscribe_stream(on_a, client.writer(), 0)) return 1;
    double host_ms = host_round(*b, *opened, sends, client, 1);
    for (auto& x : a->streams()) {
      if (x.stream_id == on_a && round >= 0) host_chunks.push_back(double(x.next_seq));
    }

    auto loop_id = loop_host->open_stream(loop_conn);
    if (!loop_id) return 1;
    Client loop_client;
    if (!loop_host->subscribe_stream(*loop_id - 1, loop_client.writer(), 0)) return 1;
    double loop_ms = host_round(*loop_host, *loop_id, sends, loop_client, 0);

    if (bare_ms < 0 || host_ms < 0 || loop_ms < 0) {
      std::fprintf(stderr, "a round failed (bare %.1f, host %.1f, loopback %.1f)\n", bare_ms,
                   host_ms, loop_ms);
      return 1;
    }
    if (round < 0) continue;
    bare_path.push_back(mib_per_s(bytes, bare_ms));
    quic_path.push_back(mib_per_s(bytes, host_ms));
    loop_path.push_back(mib_per_s(bytes, loop_ms));
  }
  const double anchor = median(bare_path);
  std::printf("%zu MiB per round, %d rounds, medians:\n", mib, rounds);
  std::printf("  bare endpoint stream (anchor)        %8.1f MiB/s\n", anchor);
  std::printf("  host send -> subscribed client       %8.1f MiB/s  (%.0f%% of the anchor)\n",
              median(quic_path), 100.0 * median(quic_path) / anchor);
  std::printf("  host path chunks per round (median)  %8.0f  (%.1f KiB each)\n",
              median(host_chunks), double(bytes) / 1024.0 / median(host_chunks));
  std::printf("  loopback row send -> client          %8.1f MiB/s\n", median(loop_path));

  bare.close();
  return 0;
}
