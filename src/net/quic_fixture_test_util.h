// The ground the QUIC endpoint's tests share: loopback endpoints of fresh identities, an echo
// server, connections and streams set up in one call (the QuicTest fixture), and a bare UDP peer
// that sends what a test crafted. The tests themselves are in quic_*_test.cpp, one file for each
// part of the endpoint they try.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "net/mdns.h"
#include "net/quic.h"
#include "net/quic_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/quic_probe.h"

namespace qor::quic::fixture {

using namespace std::chrono_literals;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline SocketAddr loopback4() { return SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }
inline SocketAddr loopback6() { return SocketAddr(asio::ip::make_address("::1"), 0); }

inline EndpointConfig config_for(const identity::IdentityKey& key, std::vector<std::string> alpns,
                                 std::vector<SocketAddr> addrs = {loopback4()}) {
  EndpointConfig c;
  c.secret = key.secret();
  for (auto& a : alpns) c.alpns.push_back(bytes(a));
  c.bind_addrs = std::move(addrs);
  return c;
}

inline Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return b;
}

template <class T>
inline T unwrap(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

inline void check(Status st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

// Accepts the next handshaken connection.
inline Task<Result<Connection>> next_conn(Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return io_error(ErrorKind::Other, "endpoint closed");
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(connecting.error());
  co_return co_await connecting->handshake();
}

// Echoes every stream of every connection, until the endpoint closes.
inline Task<void> serve_echo_conn(Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto data = co_await bi->second.read_to_end(64u << 20);
    if (!data) continue;
    (void)co_await bi->first.write_all(std::move(*data));
    (void)bi->first.finish();
  }
}

inline Task<void> echo_forever(Endpoint ep, rt::Handle h) {
  for (;;) {
    auto conn = co_await next_conn(ep);
    if (!conn) co_return;
    rt::spawn(h, "echo-conn", serve_echo_conn(*conn));
  }
}

inline Task<Bytes> echo_once(Connection conn, Bytes payload) {
  auto bi = unwrap(co_await conn.open_bi(), "open");
  check(co_await bi.first.write_all(std::move(payload)), "write");
  check(bi.first.finish(), "finish");
  co_return unwrap(co_await bi.second.read_to_end(64u << 20), "read");
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*rt::Runtime::build(2, "quic-test")); }
  void TearDown() override { rt_.reset(); }

  Endpoint bind_ep(const identity::IdentityKey& key, std::vector<std::string> alpns,
                   std::vector<SocketAddr> addrs = {loopback4()}) {
    auto ep = rt_->block_on(bind(config_for(key, std::move(alpns), std::move(addrs))));
    if (!ep) throw std::runtime_error("bind: " + ep.error().message);
    return *ep;
  }

  Result<Connection> dial(Endpoint from, EndpointAddr to, std::string alpn) {
    return rt_->block_on(from.connect(std::move(to), bytes(alpn)));
  }

  // Two fresh endpoints on loopback, a connection dialled from `client` to `server` on
  // "test/echo", and the server's side of it; nothing, with the failure recorded, when either
  // side does not come up.
  struct Linked {
    Endpoint server;
    Endpoint client;
    Connection conn;
    Connection server_conn;
  };
  std::optional<Linked> link_fresh() {
    Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
    auto accepted = rt_->spawn("accept", next_conn(server));
    auto conn = dial(client, server.addr(), "test/echo");
    if (!conn) {
      ADD_FAILURE() << conn.error().message;
      return std::nullopt;
    }
    auto server_conn = rt_->block_on(accepted.join());
    if (!server_conn || !server_conn->has_value()) {
      ADD_FAILURE() << "the server's side of the connection did not come up";
      return std::nullopt;
    }
    return Linked{server, client, std::move(*conn), std::move(**server_conn)};
  }

  // link_fresh, and a stream opened on the dialled connection.
  struct LinkedStream {
    Linked link;
    BiStream bi;
  };
  std::optional<LinkedStream> link_with_stream() {
    auto link = link_fresh();
    if (!link) return std::nullopt;
    auto bi = rt_->block_on(link->conn.open_bi());
    if (!bi) {
      ADD_FAILURE() << "open: " << bi.error().message;
      return std::nullopt;
    }
    return LinkedStream{std::move(*link), std::move(*bi)};
  }

  // A server of `server_cfg` that echoes every stream, and a connection to it from a client of
  // `client_cfg`; nothing, with the failure recorded, when the dial fails or times out.
  struct EchoLink {
    Endpoint server;
    Endpoint client;
    Connection conn;
  };
  std::optional<EchoLink> echo_link(const EndpointConfig& server_cfg,
                                    const EndpointConfig& client_cfg,
                                    TestAccess::TestSettings client_test = {});
  // The same for two fresh endpoints on loopback, with congestion controller `cc` at both ends.
  std::optional<EchoLink> echo_link(EndpointConfig::Congestion cc) {
    auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
    server_cfg.congestion = cc;
    auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
    client_cfg.congestion = cc;
    return echo_link(server_cfg, client_cfg);
  }
  // The same for two fresh endpoints of the default settings on loopback.
  std::optional<EchoLink> echo_link() {
    return echo_link(config_for(identity::generate_identity(), {"test/echo"}),
                     config_for(identity::generate_identity(), {"test/echo"}));
  }

  std::unique_ptr<rt::Runtime> rt_;
};

inline Task<std::expected<Bytes, rt::Elapsed>> echo_bounded(Connection conn, Bytes payload) {
  co_return co_await rt::timeout(60s, echo_once(std::move(conn), std::move(payload)));
}

// A bare UDP socket on 127.0.0.1 that sends what a test crafted and collects the answers.
struct RawPeer {
  RawPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~RawPeer() { ::close(fd); }
  void send_to(const SocketAddr& to, const Bytes& b) {
    ::sendto(fd, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    sent += b.size();
  }
  // Every datagram that arrives until `quiet` passes without one.
  std::vector<Bytes> drain(std::chrono::milliseconds quiet) {
    std::vector<Bytes> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      Bytes b(2048);
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n < 0) return out;
      b.resize(static_cast<size_t>(n));
      received += b.size();
      out.push_back(std::move(b));
    }
  }
  int fd;
  size_t sent = 0;
  size_t received = 0;
};

// Whether `ep` holds no connection within `bound`: a closed connection leaves the table once its
// close has been seen, which on a loaded machine can take a while.
inline bool holds_none_within(const Endpoint& ep, std::chrono::milliseconds bound) {
  return qor::testing::eventually([&] { return ep.connection_count() == 0; }, bound);
}

inline SocketAddr v4_addr_of(const Endpoint& ep) {
  for (const auto& a : ep.bound_addrs()) {
    if (a.address().is_v4()) return a;
  }
  throw std::runtime_error("no IPv4 socket");
}

inline Task<Bytes> echo_of(Connection conn, size_t n) {
  co_return co_await echo_once(conn, pattern(n));
}

inline std::optional<QuicTest::EchoLink> QuicTest::echo_link(const EndpointConfig& server_cfg,
                                                             const EndpointConfig& client_cfg,
                                                             TestAccess::TestSettings client_test) {
  Endpoint server = unwrap(rt_->block_on(bind(server_cfg)), "bind");
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = unwrap(rt_->block_on(TestAccess::bind(client_cfg, std::move(client_test))),
                           "bind");
  auto conn = rt_->block_on(rt::timeout(10s, client.connect(server.addr(), bytes("test/echo"))));
  if (!conn.has_value()) {
    ADD_FAILURE() << "dial timed out";
    return std::nullopt;
  }
  if (!conn->has_value()) {
    ADD_FAILURE() << (*conn).error().message;
    return std::nullopt;
  }
  return EchoLink{server, client, std::move(**conn)};
}

}  // namespace qor::quic::fixture
