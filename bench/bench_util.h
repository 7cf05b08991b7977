// Small helpers shared by the benchmark programs: a temporary folder, readings of time and memory,
// order statistics, the loopback endpoint configuration the QUIC figures start from, a pair of
// endpoints on runtimes of their own, the next connection an endpoint admits, a network host on
// loopback, and a local client of a host read on a thread of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/fatal.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "net/endpoint.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "nethost/nethost.h"
#include "platform/local_socket.h"
#include "proto/identity.h"
#include "tests/support/temp_dir.h"

namespace qor::bench {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fresh folder under /tmp, `<prefix>-XXXXXX`, removed with everything in it when this goes,
// whichever way the benchmark ends. The program ends when it cannot be made.
class TempDir : public testing::TempDir {
 public:
  explicit TempDir(const std::string& prefix) : testing::TempDir(made_or_exit(prefix)) {}

 private:
  static testing::TempDir made_or_exit(const std::string& prefix) {
    auto made = testing::TempDir::make_in("/tmp", prefix);
    if (!made) {
      std::fprintf(stderr, "cannot make a folder under /tmp\n");
      std::exit(1);
    }
    return std::move(*made);
  }
};

template <class Rep, class Period>
double ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The process's resident memory in KiB, or -1 when /proc does not say.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The value at fraction `p` of the sorted sample (0.5 the median, 1 the largest); -1 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Ends the program with `what` on standard error: a benchmark whose set-up fails has no figure.
[[noreturn]] inline void set_up_failed(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// An endpoint of a fresh identity on 127.0.0.1, any port, speaking `alpn`.
inline quic::EndpointConfig loopback_endpoint(std::string_view alpn = "bench/0") {
  quic::EndpointConfig c;
  c.secret = identity::generate_identity().secret();
  c.alpns = {bytes(alpn)};
  c.bind_addrs =
      std::vector<quic::SocketAddr>{quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

// The next connection `ep` admits whose handshake completes, passing over the attempts that fail
// on the way; nothing once the endpoint is closed. The same for the network host's endpoints,
// which are QUIC endpoints.
inline rt::Task<std::optional<quic::Connection>> next_connection(quic::Endpoint ep) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return std::nullopt;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (conn) co_return std::move(*conn);
  }
}

// A network host on loopback with a fresh identity, no relay and no local discovery; the
// program ends when it cannot start.
inline std::shared_ptr<nethost::QuicNetHost> loopback_host() {
  auto h = nethost::start(nethost::NetHostConfig{.relay = endpoint::RelaySetting::Disabled(),
                                                 .identity = identity::generate_identity(),
                                                 .bind = endpoint::BindMode::Loopback(),
                                                 .no_mdns = true});
  if (!h) {
    std::fprintf(stderr, "start failed: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return *h;
}

// A runtime with the network host's two workers, for one side of a figure.
inline std::unique_ptr<rt::Runtime> bench_runtime(std::string thread_name) {
  auto r = rt::Runtime::build(nethost::kRuntimeWorkers, std::move(thread_name));
  if (!r) set_up_failed(r.error().message);
  return std::move(*r);
}

// Two endpoints on loopback, a server and a client, each on a runtime of its own with the network
// host's two workers.
struct EndpointPair {
  std::unique_ptr<rt::Runtime> server_rt;
  std::unique_ptr<rt::Runtime> client_rt;
  quic::Endpoint server;
  quic::Endpoint client;

  void close() {
    client_rt->block_on(client.close());
    server_rt->block_on(server.close());
  }
};

// The QUIC layer's own endpoints (`loopback_endpoint`), their runtimes named `<name>-server`
// and `<name>-client`.
inline EndpointPair quic_pair(const std::string& name) {
  auto server_rt = bench_runtime(name + "-server");
  auto client_rt = bench_runtime(name + "-client");
  auto server = server_rt->block_on(quic::bind(loopback_endpoint()));
  auto client = client_rt->block_on(quic::bind(loopback_endpoint()));
  if (!server || !client) set_up_failed("quic bind");
  return EndpointPair{std::move(server_rt), std::move(client_rt), std::move(*server),
                      std::move(*client)};
}

// Bare endpoints of the network host's layer, speaking the host's ALPN with fresh identities,
// their runtimes named "bench-server" and "bench-client": the anchor of the host's figures.
inline EndpointPair host_endpoint_pair() {
  auto server_rt = bench_runtime("bench-server");
  auto client_rt = bench_runtime("bench-client");
  const std::vector<Bytes> alpns{Bytes(endpoint::kNetAlpn.begin(), endpoint::kNetAlpn.end())};
  auto bind = [&](rt::Runtime& r) {
    auto ep = r.block_on(endpoint::bind(identity::generate_identity(),
                                        endpoint::RelaySetting::Disabled(), true, alpns,
                                        endpoint::BindMode::Loopback()));
    if (!ep) set_up_failed("endpoint bind");
    return std::move(*ep);
  };
  auto server = bind(*server_rt);
  auto client = bind(*client_rt);
  return EndpointPair{std::move(server_rt), std::move(client_rt), std::move(server),
                      std::move(client)};
}

// A local client of a network host: one end of a socket pair is the writer the bench subscribes
// with, the other is read on a thread of its own. Each frame goes to `on_frame`, which may give
// an item for `next` (by setting `out`) and returns false to stop reading (a frame the bench
// cannot take). The thread ends then, or when the client goes.
template <class T>
class HostClient {
 public:
  using OnFrame = std::function<bool(const frame::Envelope& frame, std::optional<T>& out)>;

  explicit HostClient(OnFrame on_frame) {
    auto pair = platform::LocalStream::pair();
    if (!pair) set_up_failed(pair.error().message);
    writer_ = transport::ConnWriter::make(
        std::make_unique<platform::LocalStream>(std::move(pair->first)));
    read_ = std::make_shared<platform::LocalReadHalf>(std::move(pair->second).split().first);
    auto [tx, rx] = channel<T>();
    rx_ = std::move(rx);
    thread_ = spawn_joinable("bench-client", [read = read_, tx = std::move(tx),
                                              on_frame = std::move(on_frame)]() mutable {
      for (;;) {
        auto f = codec::read_frame(*read);
        if (!f) return;
        std::optional<T> item;
        if (!on_frame(*f, item)) return;
        if (item && tx.try_send(std::move(*item)) != TrySend::Ok) return;
      }
    });
  }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient() {
    read_->shutdown();
    thread_.join();
  }

  const transport::ConnWriterRef& writer() const { return writer_; }

  // The next item, or nothing after `wait` (or once the reading thread has ended).
  std::optional<T> next(std::chrono::milliseconds wait) {
    std::optional<T> out;
    if (rx_.recv_for(wait, out) != RecvStatus::Value) return std::nullopt;
    return out;
  }

 private:
  transport::ConnWriterRef writer_;
  std::shared_ptr<platform::LocalReadHalf> read_;
  Receiver<T> rx_;
  std::thread thread_;
};

}  // namespace qor::bench
