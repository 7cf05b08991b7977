#include "net/quic.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "net/mdns.h"
#include "net/quic_test_util.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/quic_probe.h"
#include "tests/support/eventually.h"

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
                                    const EndpointConfig& client_cfg);
  // The same for two fresh endpoints of the default settings on loopback.
  std::optional<EchoLink> echo_link() {
    return echo_link(config_for(identity::generate_identity(), {"test/echo"}),
                     config_for(identity::generate_identity(), {"test/echo"}));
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
  auto link = echo_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(rt_->block_on(many_streams(link->conn, 250)), 250u);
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
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  auto failures = rt_->spawn("reader", read_failures(server_conn));
  // Opened 50 ms apart, so that they arrive in this order and each stream's data is out before
  // the next one starts: a stream reset before any of its bytes left reaches the peer as a bare
  // RESET_STREAM, which ngtcp2 accounts for without ever opening the stream there.
  rt_->spawn("a", send_then(conn, bytes("four"), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("b", send_then(conn, pattern(20), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("c", send_then(conn, pattern(1000), 1));
  auto errs = rt_->block_on(failures.join());
  ASSERT_TRUE(errs.has_value()) << errs.error().text();
  ASSERT_EQ(errs->size(), 3u);
  EXPECT_EQ((*errs)[0].kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ((*errs)[0].message, "stream finished early: 4 of 10 bytes");
  EXPECT_EQ((*errs)[1].message, "stream longer than its limit of 8 bytes");
  EXPECT_EQ((*errs)[2].message, "stream reset by peer: error code 5");
}

// What a reader with a spare saw: the bytes, and for each chunk whether it came in the spare.
struct SpareReads {
  Bytes data;
  std::vector<bool> in_spare;
  bool over_max = false;
  bool spare_left_alone = true;  // a chunk that did not use the spare left it as it was
};

// Reads the next stream to its end, 64 KiB at a time, offering a fresh spare of 64 KiB to every
// read (a used one is replaced). It lets the bytes pile up for a moment before the first read.
Task<SpareReads> read_with_spares(Connection conn) {
  SpareReads out;
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  co_await rt::sleep(200ms);
  Bytes spare;
  for (;;) {
    if (spare.empty()) spare = Bytes(64u << 10);
    const uint8_t* offered = spare.data();
    auto chunk = unwrap(co_await bi.second.read_chunk(64u << 10, &spare), "read");
    if (!chunk) co_return out;
    const bool used = chunk->data() == offered;
    out.in_spare.push_back(used);
    if (used != spare.empty()) out.spare_left_alone = false;
    if (!used && (spare.data() != offered || spare.size() != (64u << 10))) {
      out.spare_left_alone = false;
    }
    if (chunk->size() > (64u << 10)) out.over_max = true;
    out.data.insert(out.data.end(), chunk->begin(), chunk->end());
  }
}

Task<void> send_and_finish(Connection conn, Bytes data) {
  auto bi = unwrap(co_await conn.open_bi(), "open");
  check(co_await bi.first.write_all(std::move(data)), "write");
  check(bi.first.finish(), "finish");
  (void)co_await bi.second.read_to_end(16);
}

// A chunk that fills at least half of the spare is read into it; a smaller one gets memory of
// its own and the spare stays for the next read. Either way the bytes arrive whole, in order.
TEST_F(QuicTest, AReadWithASpareTakesItOnlyForAChunkThatFillsHalfOfIt) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;

  const size_t sizes[] = {10, 3u << 20};
  for (size_t n : sizes) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    auto reads = rt_->spawn("reader", read_with_spares(server_conn));
    rt_->spawn("sender", send_and_finish(conn, pattern(n)));
    auto got = rt_->block_on(reads.join());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->data, pattern(n));
    EXPECT_FALSE(got->over_max);
    EXPECT_TRUE(got->spare_left_alone);
    const size_t used =
        static_cast<size_t>(std::count(got->in_spare.begin(), got->in_spare.end(), true));
    if (n == 10) {
      EXPECT_EQ(used, 0u);  // 10 bytes never fill half of 64 KiB
    } else {
      ASSERT_FALSE(got->in_spare.empty());
      EXPECT_TRUE(got->in_spare.front());  // far more than 32 KiB had come by the first read
    }
  }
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

// Reads the next stream to its end in pieces of at most `piece` bytes.
Task<Bytes> read_in_pieces(Connection conn, size_t piece) {
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  Bytes out;
  for (;;) {
    auto chunk = unwrap(co_await bi.second.read_chunk(piece), "read");
    if (!chunk) co_return out;
    if (chunk->size() > piece) throw std::runtime_error("a read gave more than it was asked");
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

Task<std::expected<Bytes, rt::Elapsed>> read_in_pieces_bounded(Connection conn, size_t piece) {
  co_return co_await rt::timeout(60s, read_in_pieces(conn, piece));
}

// Small reads while more arrives: every byte of a stream many flow-control windows long comes
// whole and in order, and the credit for what was read reaches the sender, which never stalls.
TEST_F(QuicTest, SmallReadsWhileBytesArriveGetEveryByteOfALongStream) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  const Bytes data = pattern(40u << 20);
  auto reads = rt_->spawn("reader", read_in_pieces_bounded(server_conn, 3001));
  rt_->spawn("sender", send_and_finish(conn, data));
  auto got = rt_->block_on(reads.join());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value()) << "the stream stalled";
  ASSERT_EQ((*got)->size(), data.size());
  EXPECT_TRUE(**got == data);
}

Task<std::expected<Bytes, rt::Elapsed>> echo_bounded(Connection conn, Bytes payload) {
  co_return co_await rt::timeout(60s, echo_once(std::move(conn), std::move(payload)));
}

// A long stream comes back whole both ways whichever way the kernel takes the datagrams: plain
// datagrams from the start (the offload refused at bind), a kernel that refuses every segmented
// send of one end (that end falls back on its first), and the offload on both ends.
TEST_F(QuicTest, ALongStreamEchoesWholeWithAndWithoutTheKernelsUdpOffload) {
  using Offload = EndpointConfig::UdpOffload;
  struct Case {
    const char* name;
    Offload server, client;
  };
  const Case cases[] = {
      {"plain datagrams on both ends", Offload::Off, Offload::Off},
      {"the server's segmented sends refused", Offload::RefusedOnSend, Offload::Auto},
      {"the client's segmented sends refused", Offload::Auto, Offload::RefusedOnSend},
      {"offload on both ends", Offload::Auto, Offload::Auto},
  };
  // Several flow-control windows, so credit and acknowledgements cross the plain path too.
  const Bytes data = pattern(12u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
    server_cfg.udp_offload = c.server;
    auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
    client_cfg.udp_offload = c.client;
    Endpoint server = unwrap(rt_->block_on(bind(std::move(server_cfg))), "bind");
    Endpoint client = unwrap(rt_->block_on(bind(std::move(client_cfg))), "bind");
    rt_->spawn("echo", echo_forever(server, rt_->handle()));
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto echoed = rt_->block_on(echo_bounded(*conn, data));
    ASSERT_TRUE(echoed.has_value()) << "the stream stalled";
    ASSERT_EQ(echoed->size(), data.size());
    EXPECT_TRUE(*echoed == data);
    rt_->block_on(client.close());
    rt_->block_on(server.close());
  }
}

// try_write queues all or nothing, never waits, and fails as write_all does.
TEST_F(QuicTest, TryWriteQueuesAllOrNothingAndFailsAsWriteAllDoes) {
  auto linked = link_with_stream();
  ASSERT_TRUE(linked);
  auto& server_conn = linked->link.server_conn;
  SendStream& out = linked->bi.first;

  // The whole send buffer at once fits.
  Bytes first = pattern(4u << 20);
  auto queued = out.try_write(first);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(first.empty());
  // The peer reads nothing, so no more than its stream window (2 MiB) of that can be
  // acknowledged: more than the rest of the buffer does not fit, and is left as it was.
  Bytes second = pattern((2u << 20) + 1);
  queued = out.try_write(second);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_FALSE(*queued);
  EXPECT_EQ(second, pattern((2u << 20) + 1));

  ASSERT_TRUE(out.finish());
  Bytes late = pattern(10);
  queued = out.try_write(late);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "stream already finished");
  EXPECT_EQ(late.size(), 10u);

  auto got = rt_->block_on(read_in_pieces_bounded(server_conn, 64u << 10));
  ASSERT_TRUE(got.has_value()) << "the stream stalled";
  EXPECT_TRUE(*got == pattern(4u << 20));
}

// try_write_final queues the data with the stream's end, or nothing at all and the stream open.
TEST_F(QuicTest, TryWriteFinalQueuesTheDataWithItsEndOrNothing) {
  auto linked = link_with_stream();
  ASSERT_TRUE(linked);
  auto& server_conn = linked->link.server_conn;
  SendStream& out = linked->bi.first;

  Bytes too_big = pattern((4u << 20) + 1);  // more than the whole send buffer
  auto queued = out.try_write_final(too_big);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_FALSE(*queued);
  EXPECT_EQ(too_big.size(), (4u << 20) + 1);

  Bytes answer = pattern(3000);
  queued = out.try_write_final(answer);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(answer.empty());
  Bytes late = pattern(10);
  queued = out.try_write(late);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "stream already finished");
  EXPECT_FALSE(out.finish());

  auto got = rt_->block_on(read_in_pieces_bounded(server_conn, 1000));
  ASSERT_TRUE(got.has_value()) << "the stream did not end";
  EXPECT_TRUE(*got == pattern(3000));
}

// However the sending side of a stream was shut before its end, by the peer's stop or by our own
// reset, every later write and the finish fail alike, with the one text true of both.
TEST_F(QuicTest, WritesToAStreamStoppedByThePeerOrResetFailAlike) {
  enum class Shut { PeerStops, WeReset };
  for (Shut how : {Shut::PeerStops, Shut::WeReset}) {
    SCOPED_TRACE(how == Shut::PeerStops ? "the peer stops reading" : "we reset");
    auto linked = link_with_stream();
    ASSERT_TRUE(linked);
    auto& server_conn = linked->link.server_conn;
    SendStream& out = linked->bi.first;
    Bytes hello = bytes("hello");
    ASSERT_TRUE(out.try_write(hello).value_or(false));
    std::optional<BiStream> theirs;
    if (how == Shut::PeerStops) {
      auto accepted = rt_->block_on(server_conn.accept_bi());
      ASSERT_TRUE(accepted) << accepted.error().message;
      theirs.emplace(std::move(*accepted));
      theirs->second.stop(7);
      // The sender learns of the stop with the first bytes it sends after the stop came.
      ASSERT_TRUE(qor::testing::eventually([&] {
        Bytes more = bytes("more");
        return !out.try_write(more).has_value();
      }));
    } else {
      out.reset(3);
    }
    Bytes more = bytes("more");
    auto tried = out.try_write(more);
    ASSERT_FALSE(tried);
    auto written = rt_->block_on(out.write_all(bytes("more")));
    ASSERT_FALSE(written);
    auto finished = out.finish();
    ASSERT_FALSE(finished);
    for (const IoError& e : {tried.error(), written.error(), finished.error()}) {
      EXPECT_EQ(e.kind, ErrorKind::BrokenPipe);
      EXPECT_EQ(e.message, "stream stopped or reset");
    }
  }
}

// The connection whose peer's hang-up the seam waits for, inside try_write_final's call.
std::atomic<const Connection*> hang_up_watched{nullptr};

void wait_for_the_hang_up() {
  if (const Connection* c = hang_up_watched.load()) {
    (void)qor::testing::eventually([c] { return c->close_reason().has_value(); });
  }
}

// Reads the first `n` bytes of the next stream and hangs up at once, as a rendezvous prober
// does with its answer.
Task<void> read_and_hang_up(Connection conn, size_t n) {
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  (void)co_await bi.second.read_exact(n);
  conn.close(0, "got it");
}

// However early the peer hangs up once it has the data, the end queued with that data cannot
// fail: nothing of the connection comes between the two. The seam holds the call, after its
// queue and flush, until the hang-up has come in; a write of the data and a later finish would
// meet the closed connection there.
TEST_F(QuicTest, APeerThatHangsUpOnTheDataCannotFailTheEndQueuedWithIt) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  auto reader = rt_->spawn("hang up", read_and_hang_up(server_conn, 100));
  auto bi = rt_->block_on(conn.open_bi());
  ASSERT_TRUE(bi);

  Bytes answer = pattern(100);
  hang_up_watched = &conn;
  TestAccess::set_after_queue_hook(client, wait_for_the_hang_up);
  auto queued = bi->first.try_write_final(answer);
  TestAccess::set_after_queue_hook(client, nullptr);
  hang_up_watched = nullptr;

  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(answer.empty());
  ASSERT_TRUE(conn.close_reason().has_value()) << "the peer never hung up";
  EXPECT_EQ(conn.close_reason()->kind, CloseInfo::Kind::ApplicationClosed);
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

// ---- Foreign peers: other versions, floods, no ALPN ----------------------------------------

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
bool holds_none_within(const Endpoint& ep, std::chrono::milliseconds bound) {
  return qor::testing::eventually([&] { return ep.connection_count() == 0; }, bound);
}

SocketAddr v4_addr_of(const Endpoint& ep) {
  for (const auto& a : ep.bound_addrs()) {
    if (a.address().is_v4()) return a;
  }
  throw std::runtime_error("no IPv4 socket");
}

TEST_F(QuicTest, InitialsOfOtherVersionsGetVersionNegotiationAndNoState) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Versions ngtcp2 knows but we cannot agree on, and a reserved one it does not know.
  for (uint32_t version : {probe::kDraft29, probe::kV2Draft, 0x1a2a3a4au}) {
    SCOPED_TRACE(version);
    RawPeer peer;
    peer.send_to(v4_addr_of(server), unwrap(maker->make(version, alpn), "initial"));
    auto answers = peer.drain(300ms);
    ASSERT_EQ(answers.size(), 1u);
    auto a = probe::classify(answers[0]);
    EXPECT_EQ(a.kind, probe::Answer::Kind::VersionNegotiation);
    EXPECT_EQ(a.versions, std::vector<uint32_t>{probe::kVersion1});
    EXPECT_EQ(server.connection_count(), 0u);
  }
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("v1 only"))), bytes("v1 only"));
}

// A client Initial as a test crafted it: the datagram, and the destination id its keys (and
// the server's answer) are made from.
struct Crafted {
  Bytes datagram;
  Bytes key_dcid;
};

// The client Initial of a fresh dial whose ClientHello has its transport parameters renamed to
// `tp_as`, or removed when that is absent; still protected with the Initial keys, so the server
// reads the ClientHello.
Crafted initial_with_transport_parameters_as(probe::InitialMaker& maker,
                                             std::optional<uint16_t> tp_as) {
  const Bytes alpn[] = {bytes("test/echo")};
  auto p = unwrap(probe::open_initial(unwrap(maker.make(probe::kVersion1, alpn), "initial")),
                  "open");
  constexpr uint16_t kTransportParameters = 0x39;
  p.payload = unwrap(probe::edit_client_hello(p.payload, kTransportParameters, tp_as), "edit");
  return {unwrap(probe::seal_initial(p, p.dcid, true), "seal"), p.dcid};
}

// The error code of the transport CONNECTION_CLOSE in a server's Initial answer, if it holds one.
std::optional<uint64_t> initial_close_code(const Bytes& answer, const Bytes& key_dcid) {
  auto p = probe::open_initial(answer, key_dcid, false);
  if (!p) return std::nullopt;
  size_t pos = 0;
  while (pos < p->payload.size() && p->payload[pos] == 0) ++pos;  // PADDING
  if (pos + 1 >= p->payload.size() || p->payload[pos] != 0x1c) return std::nullopt;
  ++pos;
  size_t n = size_t{1} << (p->payload[pos] >> 6);
  if (pos + n > p->payload.size()) return std::nullopt;
  uint64_t code = p->payload[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) code = (code << 8) | p->payload[pos + i];
  return code;
}

// Datagrams that once ended the whole process: each is dropped, or its attempt refused without
// keeping state, and the endpoint goes on serving.
TEST_F(QuicTest, ADatagramThatCannotStartAConnectionLeavesTheServerServing) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const uint64_t kMissingExtension = 0x100 + 109;  // CRYPTO_ERROR with that TLS alert
  struct Case {
    const char* name;
    Crafted sent;
    std::optional<uint64_t> close_code;  // nothing: no answer at all
  };
  const Case cases[] = {
      {"empty datagram", {}, std::nullopt},
      {"ClientHello without transport parameters",
       initial_with_transport_parameters_as(*maker, std::nullopt), kMissingExtension},
      {"transport parameters under the old draft code point only",
       initial_with_transport_parameters_as(*maker, 0xffa5), kMissingExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's echo connection is gone first, so that what is counted below is
    // only what the datagram left.
    ASSERT_TRUE(holds_none_within(server, 20s));
    RawPeer peer;
    peer.send_to(v4_addr_of(server), c.sent.datagram);
    auto answers = peer.drain(1s);
    if (c.close_code) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(initial_close_code(answers[0], c.sent.key_dcid), c.close_code);
    } else {
      EXPECT_TRUE(answers.empty());
    }
    EXPECT_EQ(server.connection_count(), 0u);
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("served"))), bytes("served"));
    conn->close(0, "next case");
  }
}

Task<bool> dial_within(Endpoint from, EndpointAddr to, std::chrono::milliseconds bound) {
  auto r = co_await rt::timeout(bound, from.connect(std::move(to), bytes("test/echo")));
  co_return r.has_value() && r->has_value();
}

// A "server" that answers a dial with an empty datagram: the dial gets nothing from it, and the
// dialling endpoint goes on dialling.
TEST_F(QuicTest, ADialAnsweredWithAnEmptyDatagramLeavesTheClientDialling) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  RawPeer fake;
  sockaddr_in fake_sa{};
  socklen_t fake_len = sizeof fake_sa;
  ::getsockname(fake.fd, reinterpret_cast<sockaddr*>(&fake_sa), &fake_len);
  SocketAddr fake_addr(asio::ip::make_address("127.0.0.1"), ntohs(fake_sa.sin_port));
  auto attempt = rt_->spawn(
      "dial", dial_within(client, EndpointAddr(identity::generate_identity().public_key(),
                                               {fake_addr}),
                          500ms));
  ASSERT_FALSE(fake.drain(300ms).empty()) << "the dial sent nothing";
  fake.send_to(v4_addr_of(client), Bytes{});
  auto made = rt_->block_on(attempt.join());
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(*made);
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("dialled"))), bytes("dialled"));
}

// A first datagram of an unknown version with connection ids of the lengths other versions allow
// (up to 255 bytes each): Version Negotiation that gives both ids back, swapped. A datagram too
// short to start a connection gets nothing.
TEST_F(QuicTest, VersionNegotiationAnswersConnectionIdsOfEveryLength) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  struct Case {
    size_t dcid_len, scid_len, size;
  };
  const Case cases[] = {{0, 0, 1200}, {8, 8, 1200},     {21, 0, 1200},
                        {0, 255, 1200}, {255, 255, 1200}, {20, 20, 1199}};
  for (auto [dcid_len, scid_len, size] : cases) {
    SCOPED_TRACE(::testing::Message() << dcid_len << " + " << scid_len << " bytes of ids in "
                                      << size << " bytes");
    Bytes dcid = pattern(dcid_len), scid(scid_len, 0xa5);
    Bytes datagram = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, static_cast<uint8_t>(dcid_len)};
    datagram.insert(datagram.end(), dcid.begin(), dcid.end());
    datagram.push_back(static_cast<uint8_t>(scid_len));
    datagram.insert(datagram.end(), scid.begin(), scid.end());
    datagram.resize(size, 0);
    RawPeer peer;
    peer.send_to(v4_addr_of(server), datagram);
    auto answers = peer.drain(300ms);
    if (size < 1200) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    auto a = probe::classify(answers[0]);
    EXPECT_EQ(a.kind, probe::Answer::Kind::VersionNegotiation);
    EXPECT_EQ(a.versions, std::vector<uint32_t>{probe::kVersion1});
    EXPECT_EQ(a.dcid, scid);
    EXPECT_EQ(a.scid, dcid);
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(QuicTest, AFloodOfInitialsIsAnsweredWithRetryAndARealPeerStillGetsIn) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  RawPeer flood;
  const size_t kFlood = 300;
  std::vector<Bytes> initials;
  for (size_t i = 0; i < kFlood; ++i) initials.push_back(unwrap(maker->make(1, alpn), "initial"));
  // In small bursts, so that neither side's socket buffer overflows on a loaded machine.
  std::vector<Bytes> answers;
  for (size_t i = 0; i < initials.size(); ++i) {
    flood.send_to(v4_addr_of(server), initials[i]);
    if (i % 10 == 9) {
      for (auto& b : flood.drain(5ms)) answers.push_back(std::move(b));
    }
  }
  for (auto& b : flood.drain(300ms)) answers.push_back(std::move(b));
  size_t retries = 0;
  for (const auto& b : answers) retries += probe::classify(b).kind == probe::Answer::Kind::Retry;
  // A few handshakes start unproven; everything past them costs the endpoint nothing.
  EXPECT_LE(server.connection_count(), 64u);
  EXPECT_GE(retries, kFlood - 64);
  // Toward an address that never proved itself the endpoint sends at most three times what it
  // received.
  EXPECT_LE(flood.received, 3 * flood.sent);

  // The half-open handshakes are still there: a real peer is asked to prove its address, does,
  // and is admitted at once.
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto start = rt::Clock::now();
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // At once: a dial that had to wait for a half-open handshake to time out would take far longer.
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("proven"))), bytes("proven"));
}

// A client that returned a Retry token has proven its address: the server may send it more than
// three times what it received. A server whose certificate makes its handshake flight larger
// than that shows it: the whole flight comes back for the one Initial, where toward an unproven
// address the server would stop at three times its size and wait for more.
TEST_F(QuicTest, AClientProvenByRetryIsNotHeldToTheAmplificationLimit) {
  const auto cert = unwrap(
      probe::make_certificate(GNUTLS_PK_EDDSA_ED25519,
                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 6000),
      "certificate");
  auto cfg = config_for(identity::generate_identity(), {"test/echo"});
  cfg.test_certificate =
      tls::TestCertificate{.none = false, .cert_pem = cert.cert_pem, .key_pem = cert.key_pem,
                           .priority = {}};
  Endpoint server = unwrap(rt_->block_on(bind(std::move(cfg))), "bind");
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Enough unproven handshakes that every further Initial is asked to prove its address.
  RawPeer flood;
  for (size_t i = 0; i < 64; ++i) {
    flood.send_to(v4_addr_of(server), unwrap(maker->make(1, alpn), "initial"));
    if (i % 10 == 9) flood.drain(5ms);
  }
  ASSERT_TRUE(qor::testing::eventually([&] { return server.connection_count() >= 64; }, 5s));

  RawPeer client;
  const Bytes first = unwrap(maker->make(1, alpn), "initial");
  client.send_to(v4_addr_of(server), first);
  auto answers = client.drain(300ms);
  ASSERT_EQ(answers.size(), 1u);
  const probe::Answer retry = probe::classify(answers[0]);
  ASSERT_EQ(retry.kind, probe::Answer::Kind::Retry);
  ASSERT_FALSE(retry.token.empty());
  // The same ClientHello again, to the id the Retry gave, with its token.
  probe::InitialPacket again = unwrap(probe::open_initial(first), "open");
  again.dcid = retry.scid;
  again.token = retry.token;
  client.sent = 0;
  client.received = 0;
  client.send_to(v4_addr_of(server), unwrap(probe::seal_initial(again, again.dcid, true), "seal"));
  const auto give_up = rt::Clock::now() + 3s;
  while (client.received <= 3 * client.sent && rt::Clock::now() < give_up) client.drain(100ms);
  EXPECT_GT(client.received, 3 * client.sent);
}

// A server that answers with Version Negotiation listing none of our versions ends the dial at
// once with that cause, and the attempt leaves nothing behind: there is no CONNECTION_CLOSE to
// send after Version Negotiation, so no closing period either.
TEST_F(QuicTest, ADialAnsweredWithVersionNegotiationFailsAtOnceAndKeepsNothing) {
  RawPeer server;
  sockaddr_in sa{};
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(::getsockname(server.fd, reinterpret_cast<sockaddr*>(&sa), &sa_len), 0);
  const SocketAddr server_addr(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  std::thread answer([&] {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    Bytes in(2048);
    pollfd p{server.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::recvfrom(server.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 7) return;
    // The client's ids, swapped, and one version that is not QUIC v1.
    const size_t dcid_len = in[5];
    const size_t scid_len = in[6 + dcid_len];
    Bytes vn = {0x80, 0, 0, 0, 0, static_cast<uint8_t>(scid_len)};
    vn.insert(vn.end(), in.begin() + 7 + static_cast<ptrdiff_t>(dcid_len),
              in.begin() + 7 + static_cast<ptrdiff_t>(dcid_len + scid_len));
    vn.push_back(static_cast<uint8_t>(dcid_len));
    vn.insert(vn.end(), in.begin() + 6, in.begin() + 6 + static_cast<ptrdiff_t>(dcid_len));
    for (uint8_t b : {0x70, 0x9a, 0x50, 0xc4}) vn.push_back(b);
    ::sendto(server.fd, vn.data(), vn.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  const auto start = rt::Clock::now();
  auto conn = dial(client, EndpointAddr(identity::generate_identity().public_key(), {server_addr}),
                   "test/echo");
  answer.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "the peer speaks no QUIC version of ours");
  // At once, not at a time-out.
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(client.connection_count(), 0u);
}

TEST_F(QuicTest, AnInitialWithAForgedRetryTokenIsClosedWithoutState) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Shaped like one of our Retry tokens (its first byte), but not made with the endpoint's key.
  Bytes forged(80, 0x5a);
  forged[0] = 0xb6;
  RawPeer peer;
  peer.send_to(v4_addr_of(server), unwrap(maker->make(1, alpn, forged), "initial"));
  auto answers = peer.drain(300ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(probe::classify(answers[0]).kind, probe::Answer::Kind::Initial);
  EXPECT_LT(answers[0].size(), 200u) << "more than a CONNECTION_CLOSE came back";
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(QuicTest, AClientWithoutAnAcceptedAlpnHearsNoApplicationProtocol) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  const uint64_t kNoApplicationProtocol = 0x100 + 120;  // CRYPTO_ERROR with that TLS alert
  std::vector<std::vector<Bytes>> offers = {{}, {bytes("test/other")}};
  for (const auto& offer : offers) {
    SCOPED_TRACE(offer.size());
    auto code = probe::server_close_code(v4_addr_of(server), offer, 2s);
    ASSERT_TRUE(code.has_value()) << code.error().message;
    ASSERT_TRUE(code->has_value()) << "the server never closed the attempt";
    EXPECT_EQ(**code, kNoApplicationProtocol);
  }
}

TEST_F(QuicTest, ARefusedDialEndsWithItsOwnErrorOnceNoOtherAddressProvesTheId) {
  struct Case {
    const char* name;
    bool wrong_id;
    std::optional<tls::TestCertificate> server_cert;
  };
  std::vector<Case> cases = {
      {"wrong id", true, std::nullopt},
      {"no server certificate", false,
       tls::TestCertificate{.none = true, .cert_pem = {}, .key_pem = {}, .priority = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_key = identity::generate_identity();
    auto cfg = config_for(server_key, {"test/echo"});
    cfg.test_certificate = c.server_cert;
    auto server = rt_->block_on(bind(cfg));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    rt_->spawn("echo", echo_forever(*server, rt_->handle()));
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"},
                              {loopback4(), loopback6()});
    EndpointId id = c.wrong_id ? identity::generate_identity().public_key()
                               : server_key.public_key();
    // The refusing peer's address sorts first; the second one would answer nothing.
    asio::io_context io;
    asio::ip::udp::socket second(io, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    second.non_blocking(true);
    auto alone = dial(client, EndpointAddr(id, {v4_addr_of(*server)}), "test/echo");
    auto both = dial(client, EndpointAddr(id, {v4_addr_of(*server), second.local_endpoint()}),
                     "test/echo");
    ASSERT_FALSE(alone.has_value());
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message, alone.error().message);
    // A refusal that proves no id may be anyone's: the next address was still given its turn.
    std::array<uint8_t, 2048> buf;
    std::error_code ec;
    second.receive(asio::buffer(buf), 0, ec);
    EXPECT_FALSE(ec) << "the next address was not tried";
  }
}

// Whether `ep` holds exactly `n` connections within `bound`: a connection that heard from its
// peer leaves the table only after its closing period.
bool holds_within(const Endpoint& ep, size_t n, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (ep.connection_count() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A dial by id alone, over the addresses the local network answered: two where nothing answers,
// a stranger that answers with another id, then the peer, in the order they are tried. Every
// one is dialled (the silent ones are still waiting when the peer's handshake wins), and once the
// dial has returned the endpoint keeps the winning connection alone: the attempts still waiting
// are closed at once, the stranger's after its closing period, and the stranger's side ends too.
TEST_F(QuicTest, AConcurrentDialKeepsOnlyTheWinningConnection) {
  if (!mdns::has_multicast_interface()) {
    GTEST_SKIP() << "no multicast-capable interface on this machine";
  }
  // Every address of 127/8 is this machine's: the third byte orders the candidates.
  auto at = [](const char* ip) { return SocketAddr(asio::ip::make_address(ip), 0); };
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {"test/echo"}, {at("127.0.0.4")});
  Endpoint stranger = bind_ep(identity::generate_identity(), {"test/echo"}, {at("127.0.0.3")});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  rt_->spawn("stranger", echo_forever(stranger, rt_->handle()));
  asio::io_context io;
  std::vector<asio::ip::udp::socket> silent;
  std::vector<mdns::IpPort> found;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(io, at("127.0.0.2"));
    found.push_back(mdns::ip_port_of(silent.back().local_endpoint()));
  }
  found.push_back(mdns::ip_port_of(v4_addr_of(stranger)));
  found.push_back(mdns::ip_port_of(v4_addr_of(server)));
  const auto id = server_key.public_key().bytes();
  qor::testing::MdnsForger answers([id] { return std::vector<identity::PublicKeyBytes>{id}; },
                                   found);
  auto cfg = config_for(identity::generate_identity(), {"test/echo"});
  cfg.local_discovery = true;
  auto client = rt_->block_on(bind(cfg));
  ASSERT_TRUE(client.has_value()) << client.error().message;

  auto conn = dial(*client, EndpointAddr(server_key.public_key()), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_EQ(conn->paths().size(), 1u);
  EXPECT_EQ(conn->paths()[0].remote, v4_addr_of(server));
  for (auto& s : silent) {
    pollfd p{s.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "a silent address was not dialled";
  }
  // The attempts that heard nothing are gone as the dial returns (left open, they would wait for
  // the handshake time-out); only the stranger's may still be in its closing period.
  EXPECT_LE(client->connection_count(), 2u);
  EXPECT_TRUE(holds_within(*client, 1, 10s)) << client->connection_count() << " connections";
  EXPECT_TRUE(holds_within(stranger, 0, 20s)) << "the stranger keeps its side of the attempt";
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("won"))), bytes("won"));
}

// UDP sockets where nothing answers, counting the dial attempts that reach them: an attempt is
// known by the destination connection id of its Initials, which its retransmissions repeat.
class SilentAddrs {
 public:
  SilentAddrs(size_t n, const char* ip) {
    for (size_t i = 0; i < n; ++i) {
      socks_.emplace_back(io_, SocketAddr(asio::ip::make_address(ip), 0));
      socks_.back().non_blocking(true);
    }
  }
  std::vector<mdns::IpPort> addrs() const {
    std::vector<mdns::IpPort> out;
    for (const auto& s : socks_) out.push_back(mdns::ip_port_of(s.local_endpoint()));
    return out;
  }
  // Reads what has come; the attempts seen so far.
  size_t attempts() {
    uint8_t buf[2048];
    for (auto& s : socks_) {
      for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        // Long header: first byte, version, then the destination id with its length.
        if (n < 6 || (buf[0] & 0x80) == 0 || buf[5] > 20 || n < 6 + buf[5]) continue;
        seen_.insert(Bytes(buf + 6, buf + 6 + buf[5]));
      }
    }
    return seen_.size();
  }

 private:
  asio::io_context io_;
  std::vector<asio::ip::udp::socket> socks_;
  std::set<Bytes> seen_;
};

Task<void> dial_and_drop(Endpoint ep, EndpointAddr to) {
  (void)co_await ep.connect(std::move(to), bytes("test/echo"));
}

// Lookups answered with addresses where nothing answers: the attempts in flight stay within the
// bound per id (three dials of one id) and within the bound in all (dials of many ids), however
// many are wanted, and every address is still tried in its turn.
TEST_F(QuicTest, DialAttemptsInFlightAreBoundedPerIdAndInAllAndEachAddressGetsItsTurn) {
  if (!mdns::has_multicast_interface()) {
    GTEST_SKIP() << "no multicast-capable interface on this machine";
  }
  struct Case {
    const char* what;
    size_t ids;
    size_t dials_per_id;
    size_t bound;  // what the attempts in flight must stay within
  };
  const Case cases[] = {
      {"three dials of one id", 1, 3, 16},
      {"one dial of each of eight ids", 8, 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentAddrs silent(mdns::kMaxAddrsPerId, "127.0.0.2");
    std::vector<EndpointId> keys;
    std::vector<identity::PublicKeyBytes> ids;
    for (size_t i = 0; i < c.ids; ++i) {
      keys.push_back(identity::generate_identity().public_key());
      ids.push_back(keys.back().bytes());
    }
    qor::testing::MdnsForger answers([ids] { return ids; }, silent.addrs());
    auto cfg = config_for(identity::generate_identity(), {"test/echo"});
    cfg.local_discovery = true;
    auto client = rt_->block_on(bind(cfg));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    std::vector<rt::JoinHandle<void>> dials;
    for (const auto& key : keys) {
      for (size_t k = 0; k < c.dials_per_id; ++k) {
        dials.push_back(rt_->spawn("dial", dial_and_drop(*client, EndpointAddr(key))));
      }
    }
    // Until every address has been tried by every dial, the attempts holding a handshake's state
    // never pass the bound.
    const size_t wanted = c.ids * c.dials_per_id * mdns::kMaxAddrsPerId;
    size_t most = 0;
    const bool all_tried = qor::testing::eventually([&] {
      most = std::max(most, TestAccess::protocol_states(*client));
      return silent.attempts() >= wanted;
    }, 60s);
    EXPECT_TRUE(all_tried) << silent.attempts() << " of " << wanted << " attempts made";
    EXPECT_LE(most, c.bound);
    EXPECT_GE(most, c.bound / 2) << "the load never came near the bound";
    for (auto& d : dials) d.abort();
    for (auto& d : dials) (void)rt_->block_on(d.join());
  }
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
  (void)qor::testing::eventually(
      [&] { return tally->connected >= made && tally->ended >= made; }, 2s);
  EXPECT_EQ(tally->connected.load(), made);
  EXPECT_EQ(tally->ended.load(), made);
}

// ---- Datagram sizes ------------------------------------------------------------------------

// The endpoint advertises kMaxDatagramTaken, and a peer may send that much from its very first
// packet on: such an Initial is answered. A client's first datagram comes before it can know that
// size, so one larger is answered too, up to the largest UDP datagram, where the kernel joins
// datagrams (UDP_GRO) and so reads into room for any; without the offload the kernel cuts it to
// the advertised size and it is dropped, leaving no state.
TEST_F(QuicTest, AnInitialOfAnySizeIsAnsweredWhereTheKernelGivesRoomForIt) {
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  struct Sent {
    Bytes datagram;
    Bytes scid;  // what the server's answers are addressed to
  };
  auto initial_of = [&](size_t size) {
    auto p = unwrap(probe::open_initial(unwrap(maker->make(probe::kVersion1, alpn), "initial")),
                    "open");
    Sent c{unwrap(probe::seal_initial(p, p.dcid, true, size), "seal"), p.scid};
    EXPECT_EQ(c.datagram.size(), size);
    return c;
  };
  // The destination id of a long-header answer, which is in the clear (the fixed bit may be
  // greased, so the packet is not opened).
  auto answer_dcid = [](const Bytes& a) {
    if (a.size() < 6 || !(a[0] & 0x80) || a.size() < 6 + size_t{a[5]}) return Bytes();
    return Bytes(a.begin() + 6, a.begin() + 6 + a[5]);
  };
  using Offload = EndpointConfig::UdpOffload;
  for (Offload offload : {Offload::Auto, Offload::Off}) {
    SCOPED_TRACE(offload == Offload::Auto ? "offload" : "no offload");
    auto cfg = config_for(identity::generate_identity(), {"test/echo"});
    cfg.udp_offload = offload;
    Endpoint server = unwrap(rt_->block_on(bind(cfg)), "bind");
    size_t taken = 0;
    for (size_t size : {size_t{1300}, size_t{2049}, size_t{9000}, kMaxDatagramTaken,
                        kMaxDatagramTaken + 1, size_t{20000}, size_t{65507}}) {
      SCOPED_TRACE(size);
      const bool expected = offload == Offload::Auto || size <= kMaxDatagramTaken;
      RawPeer peer;
      // A small one follows from the same socket: the server reads them in order, so once the
      // second is answered the first had its chance.
      Sent tried = initial_of(size);
      Sent marker = initial_of(1300);
      peer.send_to(v4_addr_of(server), tried.datagram);
      peer.send_to(v4_addr_of(server), marker.datagram);
      taken += expected ? 2 : 1;
      bool tried_answered = false;
      bool marker_answered = false;
      // The first answer within a bound generous for a loaded machine, then what follows it.
      pollfd pf{peer.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&pf, 1, 10000), 1) << "no answer";
      const auto give_up = rt::Clock::now() + 10s;
      while (!marker_answered && rt::Clock::now() < give_up) {
        for (const auto& a : peer.drain(300ms)) {
          tried_answered |= answer_dcid(a) == tried.scid;
          marker_answered |= answer_dcid(a) == marker.scid;
        }
      }
      ASSERT_TRUE(marker_answered);
      EXPECT_EQ(tried_answered, expected);
      EXPECT_EQ(server.connection_count(), taken);
    }
  }
}

Task<Bytes> echo_of(Connection conn, size_t n) { co_return co_await echo_once(conn, pattern(n)); }

std::optional<QuicTest::EchoLink> QuicTest::echo_link(const EndpointConfig& server_cfg,
                                                      const EndpointConfig& client_cfg) {
  Endpoint server = unwrap(rt_->block_on(bind(server_cfg)), "bind");
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = unwrap(rt_->block_on(bind(client_cfg)), "bind");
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

// A dialler whose datagrams are large from the start (a path of jumbo frames) connects, and its
// stream's datagrams, all of that size, are taken whole.
TEST_F(QuicTest, APeerSendingDatagramsUpToTheAdvertisedSizeConnectsAndIsRead) {
  using Offload = EndpointConfig::UdpOffload;
  for (Offload offload : {Offload::Auto, Offload::Off}) {
    for (size_t size : {size_t{2049}, size_t{9000}, kMaxDatagramTaken}) {
      SCOPED_TRACE(::testing::Message() << size << (offload == Offload::Auto ? " offload" : ""));
      auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
      server_cfg.udp_offload = offload;
      auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
      client_cfg.test_datagram_size = size;
      auto link = echo_link(server_cfg, client_cfg);
      ASSERT_TRUE(link);
      auto echoed = rt_->block_on(rt::timeout(20s, echo_of(link->conn, 1u << 20)));
      ASSERT_TRUE(echoed.has_value()) << "echo timed out";
      EXPECT_EQ(*echoed, pattern(1u << 20));
      EXPECT_EQ(link->conn.path_stats().largest_sent, size);
    }
  }
}

// Path MTU discovery runs: after a bulk transfer both ends send datagrams larger than the 1200
// bytes every path carries, as large as loopback takes from us, on IPv4 and IPv6.
TEST_F(QuicTest, BulkDatagramsGrowToWhatThePathCarries) {
  for (const SocketAddr& addr : {loopback4(), loopback6()}) {
    SCOPED_TRACE(addr.address().to_string());
    auto bound = rt_->block_on(
        bind(config_for(identity::generate_identity(), {"test/echo"}, {addr})));
    if (!bound && addr.address().is_v6()) GTEST_SKIP() << "no IPv6 loopback";
    Endpoint server = unwrap(std::move(bound), "bind");
    rt_->spawn("echo", echo_forever(server, rt_->handle()));
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"}, {addr});
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(rt_->block_on(echo_of(*conn, 8u << 20)), pattern(8u << 20));
    const PathStats st = conn->path_stats();
    EXPECT_GT(st.path_max_datagram, 1400u);
    EXPECT_GT(st.largest_sent, 1400u);
    EXPECT_LE(st.largest_sent, st.path_max_datagram);
  }
}


// Each congestion controller an endpoint may choose carries a stream whole, both ways, and the
// sender's path figures report the controller's state: a window, round-trip times of which the
// least is no more than the smoothed one, and a pacing rate of its own where the controller is
// one that sets it (BBR), which tells that the chosen one runs.
TEST_F(QuicTest, EveryCongestionControllerCarriesAStreamWholeAndReportsItsWindow) {
  using Cc = EndpointConfig::Congestion;
  for (Cc cc : {Cc::Cubic, Cc::Reno, Cc::Bbr}) {
    SCOPED_TRACE(static_cast<int>(cc));
    auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
    server_cfg.congestion = cc;
    auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
    client_cfg.congestion = cc;
    auto link = echo_link(server_cfg, client_cfg);
    ASSERT_TRUE(link);
    auto echoed = rt_->block_on(rt::timeout(30s, echo_of(link->conn, 4u << 20)));
    ASSERT_TRUE(echoed.has_value()) << "echo timed out";
    EXPECT_EQ(*echoed, pattern(4u << 20));
    const PathStats st = link->conn.path_stats();
    EXPECT_GT(st.cwnd, 0u);
    EXPECT_GT(st.min_rtt.count(), 0);
    EXPECT_LE(st.min_rtt, st.smoothed_rtt);
    link->conn.close(0, "done");
  }
}

// Each controller an endpoint may choose moves data at a fair share of the default's rate on the
// same path: a controller that carries a stream but keeps its window at a few packets (as the
// newer BBR of the old library line did, at a tenth of the rate) is not one to offer. Rounds
// alternate between the controllers and each one's best round counts, so that a loaded machine
// slows them alike.
TEST_F(QuicTest, EachOfferedCongestionControllerReachesAShareOfTheDefaultsRate) {
  using Cc = EndpointConfig::Congestion;
  const Cc offered[] = {Cc::Cubic, Cc::Reno, Cc::Bbr};
  std::vector<EchoLink> links;
  for (Cc cc : offered) {
    auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
    server_cfg.congestion = cc;
    auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
    client_cfg.congestion = cc;
    auto link = echo_link(server_cfg, client_cfg);
    ASSERT_TRUE(link);
    links.push_back(std::move(*link));
  }
  constexpr size_t kBytes = 8u << 20;
  std::vector<rt::Clock::duration> best(links.size(), rt::Clock::duration::max());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < links.size(); ++i) {
      const auto start = rt::Clock::now();
      auto echoed = rt_->block_on(rt::timeout(60s, echo_of(links[i].conn, kBytes)));
      ASSERT_TRUE(echoed.has_value()) << "echo timed out";
      ASSERT_EQ(echoed->size(), kBytes);
      best[i] = std::min(best[i], rt::Clock::now() - start);
    }
  }
  for (size_t i = 1; i < links.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(offered[i]));
    const double share = std::chrono::duration<double>(best[0]) /
                         std::chrono::duration<double>(best[i]);
    EXPECT_GE(share, 0.25) << "best round " << std::chrono::duration<double>(best[i]).count()
                           << " s against " << std::chrono::duration<double>(best[0]).count();
  }
  for (auto& l : links) l.conn.close(0, "done");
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
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        client_len = sizeof client;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&client), &client_len);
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
// server lets it go too, instead of keeping its state until the handshake time-out.
TEST_F(QuicTest, ADialGivenUpBeforeAnyAnswerEndsTheServersHalfOfIt) {
  for (bool close_heard : {true, false}) {
    SCOPED_TRACE(close_heard ? "its close reaches the server" : "it goes silent instead");
    Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
    GatedRelay relay(v4_addr_of(server));
    relay.answer = false;
    EndpointAddr via(server.addr().id, {TransportAddr(relay.addr())});
    auto dial = rt_->spawn("dial", client.connect(via, bytes("test/echo")));
    // Given up once the server has answered, so that it holds the handshake's state.
    ASSERT_TRUE(qor::testing::eventually([&] { return relay.answers_dropped.load() > 0; }, 10s))
        << "the server never answered the Initial";
    relay.forward = close_heard;
    dial.abort();
    auto dialled = rt_->block_on(dial.join());
    ASSERT_FALSE(dialled.has_value() && dialled->has_value())
        << "the dial went through a relay that answers nothing";
    // Silent, the server's half goes when nothing came for a few seconds: well before the
    // handshake time-out of 20 s.
    EXPECT_TRUE(holds_none_within(server, 12s))
        << server.connection_count() << " connection(s) kept, "
        << TestAccess::protocol_states(server) << " with their handshake state";
  }
}


}  // namespace
}  // namespace qor::quic
