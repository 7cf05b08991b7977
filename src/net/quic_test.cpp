// Tests of the QUIC endpoint's connections: the handshake that proves both ids, ALPN, time
// bounds, keep-alive and idle time-out, the ends of connections and of endpoints, and what the
// acceptor is handed.

#include "net/quic.h"

#include "net/quic_fixture_test_util.h"

namespace qor::quic {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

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
  auto link = echo_link();
  ASSERT_TRUE(link);
  auto& [server, client, conn] = *link;
  auto ops = rt_->block_on(bounded_ops_on(conn));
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
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;

  auto pending = rt_->spawn("accept", accept_one(server));
  rt_->block_on(server.close());
  auto none = rt_->block_on(pending.join());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(rt_->block_on(server.accept()).has_value());
  EXPECT_TRUE(server.is_closed());

  auto info = rt_->block_on(rt::timeout(2s, conn.closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(server_conn.close_reason()->kind, CloseInfo::Kind::EndpointClosed);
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
    // Far past the 400 ms idle time-out (or three probe time-outs, on a slow machine), far
    // inside the ten keep-alives that must hold the other connection open.
    auto ended = rt_->block_on(rt::timeout(3s, conn->closed()));
    EXPECT_EQ(ended.has_value(), !stays_open) << "keep-alive " << keep_alive.count() << " ms";
    if (ended) {
      EXPECT_EQ(ended->kind, CloseInfo::Kind::TimedOut);
    }
  }
}

Task<void> wait_for_stream(Connection conn) { (void)co_await conn.accept_bi(); }

// Counts itself in `begun`, then runs `task`. A task that has begun on a worker waits on the
// endpoint by the time that worker stops: a worker finishes the step it runs before stopping.
Task<void> begun(std::shared_ptr<std::atomic<int>> count, Task<void> task) {
  count->fetch_add(1);
  co_await std::move(task);
}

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
  auto started = std::make_shared<std::atomic<int>>(0);
  rt->spawn("blocked", begun(started, wait_for_stream(*conn)));
  rt->spawn("blocked", begun(started, wait_for_stream(**server_conn)));
  rt->spawn("accept", begun(started, echo_forever(*server, rt->handle())));
  ASSERT_TRUE(qor::testing::eventually([&] { return started->load() == 3; }));
  rt.reset();
  conn->close(3, "after the runtime");
  EXPECT_EQ(conn->close_reason()->kind, CloseInfo::Kind::LocallyClosed);
  EXPECT_EQ(client->connection_count(), 0u);
}

Task<std::optional<Connection>> accept_handshaken(Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return std::nullopt;
  auto connecting = in->accept();
  if (!connecting) co_return std::nullopt;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::nullopt;
  co_return *conn;
}

TEST_F(QuicTest, AConnectionThatEndedBeforeAcceptIsStillHandedOver) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  auto client_key = identity::generate_identity();
  Endpoint client = bind_ep(client_key, {"test/echo"});
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  conn->close(9, "gone at once");
  // Wait until the server has seen the close and forgotten the connection.
  ASSERT_TRUE(holds_none_within(server, 20s));

  auto got = rt_->block_on(rt::timeout(10s, accept_handshaken(server)));
  ASSERT_TRUE(got.has_value()) << "accept gave nothing for a connection that completed";
  ASSERT_TRUE(got->has_value()) << "the ended connection failed its handshake";
  Connection& accepted = **got;
  EXPECT_EQ(accepted.remote_id(), client_key.public_key());
  EXPECT_EQ(accepted.alpn(), bytes("test/echo"));
  auto info = rt_->block_on(rt::timeout(1s, accepted.closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(info->code, 9u);
}

// Records what an acceptor does with every connection: connected at the handshake, ended when
// `closed` returns.
struct Tally {
  std::atomic<size_t> connected{0};
  std::atomic<size_t> ended{0};
};

Task<void> watch_end(Connection conn, std::shared_ptr<Tally> t) {
  (void)co_await conn.closed();
  ++t->ended;
}

Task<void> admit_all(Endpoint ep, rt::Handle h, std::shared_ptr<Tally> t) {
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (!conn) continue;
    ++t->connected;
    rt::spawn(h, "watch", watch_end(*conn, t));
  }
}

Task<size_t> dial_and_close(Endpoint client, EndpointAddr to, int count) {
  size_t made = 0;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await client.connect(to, bytes("test/echo"));
    if (!conn) continue;
    ++made;
    conn->close(0, "done");
  }
  co_return made;
}

TEST_F(QuicTest, EveryDialThatClosesAtOnceIsAdmittedByTheAcceptorToo) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto tally = std::make_shared<Tally>();
  rt_->spawn("admit", admit_all(server, rt_->handle(), tally));
  const int kDiallers = 4, kEach = 250;
  std::vector<rt::JoinHandle<size_t>> diallers;
  for (int i = 0; i < kDiallers; ++i) {
    diallers.push_back(rt_->spawn("dial", dial_and_close(client, server.addr(), kEach)));
  }
  size_t made = 0;
  for (auto& d : diallers) {
    auto n = rt_->block_on(d.join());
    ASSERT_TRUE(n.has_value());
    made += *n;
  }
  EXPECT_EQ(made, static_cast<size_t>(kDiallers * kEach));
  (void)qor::testing::eventually([&] { return tally->connected >= made && tally->ended >= made; },
                                 2s);
  EXPECT_EQ(tally->connected.load(), made);
  EXPECT_EQ(tally->ended.load(), made);
}

// A connection's QUIC and TLS state goes as soon as its end is known, on the end that closed it
// (its closing period) as on the end that heard the close (its draining period): after a burst
// of connections ends, what they held is not kept for the probe time-outs of those periods.
TEST_F(QuicTest, ClosingAndDrainingConnectionsFreeTheirProtocolStateAtOnce) {
  for (bool server_closes : {true, false}) {
    SCOPED_TRACE(server_closes ? "the server closes" : "the client closes");
    auto linked = link_fresh();
    ASSERT_TRUE(linked);
    EXPECT_EQ(TestAccess::protocol_states(linked->server), 1u);
    EXPECT_EQ(TestAccess::protocol_states(linked->client), 1u);
    Connection& closer = server_closes ? linked->server_conn : linked->conn;
    Connection& peer = server_closes ? linked->conn : linked->server_conn;
    Endpoint closer_ep = server_closes ? linked->server : linked->client;
    Endpoint peer_ep = server_closes ? linked->client : linked->server;
    closer.close(7, "bye");
    EXPECT_EQ(TestAccess::protocol_states(closer_ep), 0u);
    auto seen = rt_->block_on(rt::timeout(10s, peer.closed()));
    ASSERT_TRUE(seen.has_value()) << "the close was not heard";
    EXPECT_EQ(seen->kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_EQ(seen->code, 7u);
    EXPECT_EQ(seen->reason, bytes("bye"));
    EXPECT_EQ(TestAccess::protocol_states(peer_ep), 0u);
    // Both still leave the table when their periods have passed.
    EXPECT_TRUE(holds_none_within(linked->server, 10s));
    EXPECT_TRUE(holds_none_within(linked->client, 10s));
  }
}

// A one-client UDP relay in front of an endpoint on loopback: what the client sends goes on to
// the endpoint while `forward` is set, and what the endpoint answers comes back while `answer`
// is.
class GatedRelay {
 public:
  explicit GatedRelay(const SocketAddr& server) {
    front_ = bound_socket();
    back_ = bound_socket();
    if (::connect(back_, server.data(), static_cast<socklen_t>(server.size())) != 0) {
      throw std::runtime_error("relay: connect");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~GatedRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  SocketAddr addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  }
  std::atomic<bool> forward{true};
  std::atomic<bool> answer{true};
  std::atomic<size_t> answers_dropped{0};
  // A stranger who saw the client's datagrams sends junk in its name: every 100 ms the client's
  // first datagram again, and its last one with the tail (where the tag lies) spoilt.
  std::atomic<bool> junk{false};
  std::atomic<size_t> junk_sent{0};

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("relay: socket");
    }
    return fd;
  }
  void run() {
    sockaddr_storage client{};
    socklen_t client_len = 0;
    Bytes buf(65536);
    Bytes first, last;
    auto next_junk = std::chrono::steady_clock::now();
    while (!stop_) {
      if (junk && !first.empty() && std::chrono::steady_clock::now() >= next_junk) {
        next_junk = std::chrono::steady_clock::now() + 100ms;
        Bytes spoilt = last;
        for (size_t i = spoilt.size() > 16 ? spoilt.size() - 16 : 0; i < spoilt.size(); ++i) {
          spoilt[i] ^= 0x5a;
        }
        (void)::send(back_, first.data(), first.size(), 0);
        (void)::send(back_, spoilt.data(), spoilt.size(), 0);
        ++junk_sent;
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        client_len = sizeof client;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) {
          last.assign(buf.begin(), buf.begin() + n);
          if (first.empty()) first = last;
        }
        if (n > 0 && forward) (void)::send(back_, buf.data(), static_cast<size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n <= 0 || client_len == 0) continue;
        if (!answer) {
          ++answers_dropped;
          continue;
        }
        (void)::sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&client), client_len);
      }
    }
  }
  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A dial given up before any answer came (cancelled, or beaten by a dial of another address)
// closes in its first packet, and the server, which has begun the handshake, hears that close
// and lets the connection go; when the close is lost and the client says nothing more, the
// server lets it go too, instead of keeping its state until the handshake time-out; junk that a
// stranger sends to the connection's ids in the client's name does not keep it.
TEST_F(QuicTest, ADialGivenUpBeforeAnyAnswerEndsTheServersHalfOfIt) {
  struct Case {
    const char* name;
    bool close_heard;
    bool junk;
  };
  for (const Case& k : {Case{"its close reaches the server", true, false},
                        Case{"it goes silent instead", false, false},
                        Case{"it goes silent and a stranger sends junk in its name", false, true}}) {
    SCOPED_TRACE(k.name);
    Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
    GatedRelay relay(v4_addr_of(server));
    relay.answer = false;
    EndpointAddr via(server.addr().id, {TransportAddr(relay.addr())});
    auto dial = rt_->spawn("dial", client.connect(via, bytes("test/echo")));
    // Given up once the server has answered, so that it holds the handshake's state.
    ASSERT_TRUE(qor::testing::eventually([&] { return relay.answers_dropped.load() > 0; }, 10s))
        << "the server never answered the Initial";
    relay.forward = k.close_heard;
    relay.junk = k.junk;
    dial.abort();
    auto dialled = rt_->block_on(dial.join());
    ASSERT_FALSE(dialled.has_value() && dialled->has_value())
        << "the dial went through a relay that answers nothing";
    // Silent, the server's half goes when nothing came for a few seconds: well before the
    // handshake time-out of 20 s.
    EXPECT_TRUE(holds_none_within(server, 12s))
        << server.connection_count() << " connection(s) kept, "
        << TestAccess::protocol_states(server) << " with their handshake state";
    if (k.junk) {
      EXPECT_GT(relay.junk_sent.load(), 0u) << "no junk was sent";
    }
  }
}

}  // namespace
}  // namespace qor::quic
