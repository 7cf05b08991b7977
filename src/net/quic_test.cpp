#include "net/quic.h"

#include <gtest/gtest.h>

namespace qor::quic {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

SocketAddr loopback4() { return SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }
SocketAddr loopback6() { return SocketAddr(asio::ip::make_address("::1"), 0); }

EndpointConfig config_for(const identity::IdentityKey& key, std::vector<std::string> alpns,
                          std::vector<SocketAddr> addrs = {loopback4()}) {
  EndpointConfig c;
  c.secret = key.secret();
  for (auto& a : alpns) c.alpns.push_back(bytes(a));
  c.bind_addrs = std::move(addrs);
  return c;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return b;
}

template <class T>
T unwrap(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

void check(Status st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

// Accepts the next handshaken connection.
Task<Result<Connection>> next_conn(Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return io_error(ErrorKind::Other, "endpoint closed");
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(connecting.error());
  co_return co_await connecting->handshake();
}

// Echoes every stream of every connection, until the endpoint closes.
Task<void> serve_echo_conn(Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto data = co_await bi->second.read_to_end(64u << 20);
    if (!data) continue;
    (void)co_await bi->first.write_all(std::move(*data));
    (void)bi->first.finish();
  }
}

Task<void> echo_forever(Endpoint ep, rt::Handle h) {
  for (;;) {
    auto conn = co_await next_conn(ep);
    if (!conn) co_return;
    rt::spawn(h, "echo-conn", serve_echo_conn(*conn));
  }
}

Task<Bytes> echo_once(Connection conn, Bytes payload) {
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

  std::unique_ptr<rt::Runtime> rt_;
};

struct ServerView {
  EndpointId client_id;
  CloseInfo closed;
  rt::Clock::time_point closed_at;
};

// Accepts one connection, echoes one stream, then waits for the connection's end.
Task<ServerView> echo_one_then_wait(Endpoint ep) {
  auto conn = unwrap(co_await next_conn(ep), "accept");
  auto bi = unwrap(co_await conn.accept_bi(), "accept_bi");
  auto data = unwrap(co_await bi.second.read_to_end(64u << 20), "read");
  (void)co_await bi.first.write_all(std::move(data));
  (void)bi.first.finish();
  CloseInfo closed = co_await conn.closed();
  co_return ServerView{conn.remote_id(), closed, rt::Clock::now()};
}

TEST_F(QuicTest, EchoWithBothIdsProvenAndCloseSeenWithCodeAndReason) {
  auto server_key = identity::generate_identity();
  auto client_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {"test/echo"});
  Endpoint client = bind_ep(client_key, {"test/echo"});
  auto server_task = rt_->spawn("server", echo_one_then_wait(server));

  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->remote_id(), server_key.public_key());
  EXPECT_EQ(conn->alpn(), bytes("test/echo"));
  // More than the stream and connection flow-control windows, so both must be credited back.
  Bytes payload = pattern(9u << 20);
  EXPECT_EQ(rt_->block_on(echo_once(*conn, payload)), payload);

  auto closed_at = rt::Clock::now();
  conn->close(7, "bye");
  auto view = rt_->block_on(server_task.join());
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(view->client_id, client_key.public_key());
  EXPECT_EQ(view->closed.kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(view->closed.code, 7u);
  EXPECT_EQ(view->closed.reason, bytes("bye"));
  EXPECT_LT(view->closed_at - closed_at, 1s);
  EXPECT_EQ(conn->close_reason()->kind, CloseInfo::Kind::LocallyClosed);
}

TEST_F(QuicTest, WrongIdIsRefusedAndTheEndpointKeepsServing) {
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));

  EndpointAddr wrong(identity::generate_identity().public_key(), server.addr().addrs);
  auto refused = dial(client, wrong, "test/echo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("is not the dialled id"), std::string::npos)
      << refused.error().message;

  auto ok = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(rt_->block_on(echo_once(*ok, bytes("still here"))), bytes("still here"));
}

Task<Bytes> accepted_alpn(Endpoint ep) {
  auto conn = unwrap(co_await next_conn(ep), "accept");
  co_return conn.alpn();
}

TEST_F(QuicTest, AlpnRoutesBetweenTwoLabelsAndAnUnknownLabelIsRefused) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/a", "test/b"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/a"});
  for (std::string label : {"test/b", "test/a"}) {
    auto seen = rt_->spawn("alpn", accepted_alpn(server));
    auto conn = dial(client, server.addr(), label);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(conn->alpn(), bytes(label));
    auto got = rt_->block_on(seen.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes(label));
  }
  auto refused = dial(client, server.addr(), "test/c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("application protocol"), std::string::npos)
      << refused.error().message;
  // Nothing of the refused attempt reached the accept queue: the next accept is the next dial.
  auto seen = rt_->spawn("alpn", accepted_alpn(server));
  auto again = dial(client, server.addr(), "test/a");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto got = rt_->block_on(seen.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes("test/a"));
}

struct BoundOps {
  bool accept_bi_elapsed = false;
  bool read_elapsed = false;
  Bytes read_after;
};

Task<BoundOps> bounded_ops_on(Connection conn) {
  BoundOps out;
  out.accept_bi_elapsed = !(co_await rt::timeout(50ms, conn.accept_bi())).has_value();
  auto bi = unwrap(co_await conn.open_bi(), "open");
  check(co_await bi.first.write_all(bytes("ping")), "write");
  // The echo comes only after the finish: a bounded read expires first, and loses nothing.
  out.read_elapsed = !(co_await rt::timeout(50ms, bi.second.read_chunk(100))).has_value();
  (void)bi.first.finish();
  out.read_after = unwrap(co_await bi.second.read_to_end(100), "read");
  co_return out;
}

TEST_F(QuicTest, TimeBoundsCancelOperationsAndLeaveTheConnectionUsable) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto ops = rt_->block_on(bounded_ops_on(*conn));
  EXPECT_TRUE(ops.accept_bi_elapsed);
  EXPECT_TRUE(ops.read_elapsed);
  EXPECT_EQ(ops.read_after, bytes("ping"));

  // A dial to a socket that never answers, cut by its bound, leaves no connection behind.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EndpointAddr nowhere(identity::generate_identity().public_key(), {silent.local_endpoint()});
  size_t before = client.connection_count();
  auto start = rt::Clock::now();
  auto r = rt_->block_on(rt::timeout(200ms, client.connect(nowhere, bytes("test/echo"))));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(rt::Clock::now() - start, 2s);
  EXPECT_EQ(client.connection_count(), before);
}

Task<std::optional<Incoming>> accept_one(Endpoint ep) { co_return co_await ep.accept(); }

TEST_F(QuicTest, ClosingTheEndpointEndsItsConnectionsAndAcceptGivesNothing) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto accepted = rt_->spawn("accept", next_conn(server));
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto server_conn = rt_->block_on(accepted.join());
  ASSERT_TRUE(server_conn.has_value() && server_conn->has_value());

  auto pending = rt_->spawn("accept", accept_one(server));
  rt_->block_on(server.close());
  auto none = rt_->block_on(pending.join());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(rt_->block_on(server.accept()).has_value());
  EXPECT_TRUE(server.is_closed());

  auto info = rt_->block_on(rt::timeout(2s, conn->closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ((*server_conn)->close_reason()->kind, CloseInfo::Kind::EndpointClosed);
  EXPECT_FALSE(dial(client, server.addr(), "test/echo").has_value());
}

TEST_F(QuicTest, DroppingTheLastHandleClosesTheConnection) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto accepted = rt_->spawn("accept", next_conn(server));
  {
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
  }
  auto server_conn = rt_->block_on(accepted.join());
  ASSERT_TRUE(server_conn.has_value() && server_conn->has_value());
  auto info = rt_->block_on(rt::timeout(2s, (*server_conn)->closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info->code, 0u);
}

TEST_F(QuicTest, DialFallsBackToTheNextAddressWhenOneIsSilent) {
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {"test/echo"}, {loopback4(), loopback6()});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"},
                            {loopback4(), loopback6()});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  SocketAddr v6;
  for (const auto& a : server.bound_addrs()) {
    if (a.address().is_v6()) v6 = a;
  }
  EndpointAddr to(server_key.public_key(), {silent.local_endpoint(), v6});
  auto start = rt::Clock::now();
  auto conn = dial(client, to, "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_LT(rt::Clock::now() - start, 5s);
  ASSERT_EQ(conn->paths().size(), 1u);
  EXPECT_EQ(conn->paths()[0].remote, v6);
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("via v6"))), bytes("via v6"));
}

// More streams, one after another, than the peer's initial stream limit: the limit is raised as
// streams close.
Task<size_t> many_streams(Connection conn, int count) {
  size_t ok = 0;
  for (int i = 0; i < count; ++i) {
    std::string msg = "stream " + std::to_string(i);
    if (co_await echo_once(conn, bytes(msg)) == bytes(msg)) ++ok;
  }
  co_return ok;
}

TEST_F(QuicTest, StreamLimitIsRaisedAsStreamsClose) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(rt_->block_on(many_streams(*conn, 250)), 250u);
}

Task<void> send_then(Connection conn, Bytes data, int how) {
  auto bi = unwrap(co_await conn.open_bi(), "open");
  (void)co_await bi.first.write_all(std::move(data));
  if (how == 0) {
    (void)bi.first.finish();
  } else {
    bi.first.reset(5);
  }
  // Keep the receiving half open until the peer is done with the stream.
  (void)co_await bi.second.read_to_end(16);
}

Task<std::vector<IoError>> read_failures(Connection conn) {
  std::vector<IoError> out;
  auto a = unwrap(co_await conn.accept_bi(), "accept a");
  auto exact = co_await a.second.read_exact(10);  // 4 bytes then finish
  out.push_back(exact ? IoError{} : exact.error());
  auto b = unwrap(co_await conn.accept_bi(), "accept b");
  auto limited = co_await b.second.read_to_end(8);  // 20 bytes then finish
  out.push_back(limited ? IoError{} : limited.error());
  auto c = unwrap(co_await conn.accept_bi(), "accept c");
  auto reset = co_await c.second.read_to_end(1u << 20);  // reset by the sender
  out.push_back(reset ? IoError{} : reset.error());
  co_return out;
}

TEST_F(QuicTest, ReadsFailOnEarlyEndOverlongStreamsAndReset) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto accepted = rt_->spawn("accept", next_conn(server));
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto server_conn = rt_->block_on(accepted.join());
  ASSERT_TRUE(server_conn.has_value() && server_conn->has_value());
  auto failures = rt_->spawn("reader", read_failures(**server_conn));
  rt_->spawn("a", send_then(*conn, bytes("four"), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("b", send_then(*conn, pattern(20), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("c", send_then(*conn, pattern(1000), 1));
  auto errs = rt_->block_on(failures.join());
  ASSERT_TRUE(errs.has_value()) << errs.error().text();
  ASSERT_EQ(errs->size(), 3u);
  EXPECT_EQ((*errs)[0].kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ((*errs)[0].message, "stream finished early: 4 of 10 bytes");
  EXPECT_EQ((*errs)[1].message, "stream longer than its limit of 8 bytes");
  EXPECT_EQ((*errs)[2].message, "stream reset by peer: error code 5");
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionAndTheIdleTimeoutEndsOneWithout) {
  auto quick = [](std::chrono::milliseconds keep_alive) {
    auto t = std::make_shared<TransportConfig>();
    t->keep_alive_interval = keep_alive;
    t->max_idle_timeout = 400ms;
    return t;
  };
  auto server_cfg = config_for(identity::generate_identity(), {"test/idle"});
  server_cfg.transport = quick(0ms);
  auto server = rt_->block_on(bind(server_cfg));
  ASSERT_TRUE(server.has_value());
  std::vector<std::pair<std::chrono::milliseconds, bool>> cases = {{100ms, true}, {0ms, false}};
  for (auto [keep_alive, stays_open] : cases) {
    auto client_cfg = config_for(identity::generate_identity(), {"test/idle"});
    client_cfg.transport = quick(keep_alive);
    auto client = rt_->block_on(bind(client_cfg));
    ASSERT_TRUE(client.has_value());
    auto conn = dial(*client, server->addr(), "test/idle");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto ended = rt_->block_on(rt::timeout(1500ms, conn->closed()));
    EXPECT_EQ(ended.has_value(), !stays_open) << "keep-alive " << keep_alive.count() << " ms";
    if (ended) {
      EXPECT_EQ(ended->kind, CloseInfo::Kind::TimedOut);
    }
  }
}

Task<void> wait_for_stream(Connection conn) { (void)co_await conn.accept_bi(); }

// The network host drops its runtime before its endpoint: tasks blocked on the endpoint are
// abandoned, and the handles that remain still work (closing) and are released safely.
TEST(QuicRuntimeDrop, DroppingTheRuntimeBeforeTheEndpointIsSafe) {
  auto rt = std::move(*rt::Runtime::build(2, "quic-drop"));
  auto server = rt->block_on(bind(config_for(identity::generate_identity(), {"test/drop"})));
  auto client = rt->block_on(bind(config_for(identity::generate_identity(), {"test/drop"})));
  ASSERT_TRUE(server && client);
  auto accepted = rt->spawn("accept", next_conn(*server));
  auto conn = rt->block_on(client->connect(server->addr(), bytes("test/drop")));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto server_conn = rt->block_on(accepted.join());
  ASSERT_TRUE(server_conn.has_value() && server_conn->has_value());
  rt->spawn("blocked", wait_for_stream(*conn));
  rt->spawn("blocked", wait_for_stream(**server_conn));
  rt->spawn("accept", echo_forever(*server, rt->handle()));
  std::this_thread::sleep_for(20ms);
  rt.reset();
  conn->close(3, "after the runtime");
  EXPECT_EQ(conn->close_reason()->kind, CloseInfo::Kind::LocallyClosed);
  EXPECT_EQ(client->connection_count(), 0u);
}

}  // namespace
}  // namespace qor::quic
