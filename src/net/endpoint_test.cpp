/*
 * Exercises the endpoint layer with real sockets and the address JSON with fixed texts. The
 * fixture gives each network test its own runtime; the test thread drives coroutines through
 * block_on, while the accepting side runs as a spawned task so that both ends of a handshake can
 * progress. The network tests cover which sockets are bound, how failures are reported, what each
 * peer sees of the other, closing and local discovery. The remaining tests need no runtime and pin
 * exact values and error texts, so rewording a message breaks them.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include "net/mdns.h"

namespace qor::endpoint {
namespace {

using namespace std::chrono_literals;
using quic::SocketAddr;

// Repeats the helper of endpoint.cpp, which sits in an unnamed namespace there and can't be
// reached from here.
Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

SocketAddr addr_of(const char* ip, uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

// The first label is the one connect_net offers, so an endpoint bound with this list can answer
// it.
std::vector<Bytes> host_alpns() { return {label("qor-core/net/0"), label("qor-core/pair/0")}; }

// Endpoints and connections are locals of the test bodies, so they are destroyed before TearDown
// drops the runtime they run on. Keep them out of the fixture's members, or that order changes.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*rt::Runtime::build(2, "endpoint-test")); }
  void TearDown() override { rt_.reset(); }

  // Throws on failure because gtest's ASSERT macros work only in functions returning void; gtest
  // reports the exception as a test failure. Discovery is off unless asked for, which keeps the
  // endpoints of unrelated tests from finding one another.
  Endpoint bind_ok(const identity::IdentityKey& key, BindMode mode, bool no_mdns = true) {
    auto ep = rt_->block_on(bind(key, RelaySetting::Disabled(), no_mdns, host_alpns(), mode));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }

  std::unique_ptr<rt::Runtime> rt_;
};

// Turns each socket address into the variant type and drops the order, so that a list of bound
// sockets can be compared with NetAddr::addrs.
std::set<TransportAddr> as_set(const std::vector<SocketAddr>& v) {
  return std::set<TransportAddr>(v.begin(), v.end());
}

// Runs once with port 0 and once with 4242, and expects the same kind of result from both: two
// loopback sockets on ports the system chose.
TEST_F(EndpointTest, LoopbackBindsExactlyTheTwoLoopbackSocketsWhateverThePort) {
  auto key = identity::generate_identity();
  std::vector<uint16_t> seen_ports;
  std::vector<Endpoint> kept;
  for (uint16_t port : {uint16_t{0}, uint16_t{4242}}) {
    Endpoint ep = bind_ok(key, BindMode::Loopback(port));
    // Keeps the first endpoint alive through the second pass. Without it the system could hand out
    // the same port again, and the comparison after the loop would prove nothing.
    kept.push_back(ep);
    auto bound = ep.bound_addrs();
    // ASSERT rather than EXPECT, because the lines below index both elements.
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(bound[0].address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(bound[1].address(), asio::ip::make_address("::1"));
    EXPECT_NE(bound[0].port(), 0);
    EXPECT_NE(bound[0].port(), 4242);
    seen_ports.push_back(bound[0].port());
    NetAddr own = own_addr(ep);
    EXPECT_EQ(own.id, key.public_key());
    EXPECT_EQ(own.addrs, as_set(bound));  // no relay URL, no other address
    EXPECT_EQ(id_hex(ep), identity::public_key_hex(key.public_key()));
    EXPECT_EQ(id_hex(ep).size(), 64u);
    EXPECT_TRUE(share(ep) == ep);
  }
  // Two endpoints alive at once each got ports of their own.
  EXPECT_NE(seen_ports[0], seen_ports[1]);
}

TEST_F(EndpointTest, PortZeroBindsBothAnyAddresses) {
  Endpoint ep = bind_ok(identity::generate_identity(), BindMode::Port(0));
  auto bound = ep.bound_addrs();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_EQ(bound[1].address(), asio::ip::make_address("::"));
  EXPECT_NE(bound[0].port(), 0);
  EXPECT_NE(bound[1].port(), 0);
}

TEST_F(EndpointTest, BindFailureIsEndpointErrorBind) {
  asio::io_context io;
  // Occupies a port of the system's choosing, so the test relies on no fixed number. The socket
  // has to stay open until the bind below has failed.
  asio::ip::udp::socket taken(io, addr_of("0.0.0.0", 0));
  uint16_t port = taken.local_endpoint().port();
  auto ep = rt_->block_on(bind(identity::generate_identity(), RelaySetting::Default(), true,
                               host_alpns(), BindMode::Port(port)));
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().kind(), EndpointError::Kind::Bind);
  // rfind with position 0 matches only at the start, so this is a prefix test. It pins the address
  // that failed and leaves the reason after the last colon open.
  EXPECT_EQ(ep.error().text().rfind("endpoint bind failed: failed to bind 0.0.0.0:" +
                                        std::to_string(port) + ": ",
                                    0),
            0u)
      << ep.error().text();
}

Task<std::optional<Incoming>> accept_next(Endpoint ep) { co_return co_await accept(ep); }

// Takes one connection through the server's three steps: wait for an attempt, accept it, finish
// the handshake. A failure at any step ends the task with a text, and an empty accept means that
// the endpoint was closed.
Task<std::expected<Connection, std::string>> accept_conn(Endpoint ep) {
  auto in = co_await accept(ep);
  if (!in) co_return std::unexpected(std::string("endpoint closed"));
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(connecting.error().message);
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::unexpected(conn.error().message);
  co_return *conn;
}

TEST_F(EndpointTest, APeerConnectsByTheOwnAddressAndSeesTheDialersAddress) {
  auto server_key = identity::generate_identity();
  auto client_key = identity::generate_identity();
  Endpoint server = bind_ok(server_key, BindMode::Loopback());
  Endpoint client = bind_ok(client_key, BindMode::Loopback());
  // Started before the client connects: block_on below holds the test thread until the client's
  // handshake ends, so the server's side has to run as a task of its own.
  auto accepted = rt_->spawn("accept", accept_conn(server));
  auto conn = rt_->block_on(connect_net(client, own_addr(server)));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), server_key.public_key());
  EXPECT_EQ(conn->alpn(), label("qor-core/net/0"));
  EXPECT_EQ(peer_addr(*conn).id, server_key.public_key());
  EXPECT_EQ(peer_addr(*conn).addrs.size(), 1u);

  auto server_conn = rt_->block_on(accepted.join());
  // Two layers are checked: the outer value says that the task could be joined, the inner one that
  // accept_conn produced a connection.
  ASSERT_TRUE(server_conn.has_value() && server_conn->has_value());
  NetAddr seen = peer_addr(**server_conn);
  EXPECT_EQ(seen.id, client_key.public_key());
  // The client dialled 127.0.0.1 from its IPv4 loopback socket.
  EXPECT_EQ(seen.addrs, (std::set<TransportAddr>{client.bound_addrs()[0]}));

  // Once the connection has ended its path is closed: the peer address has no transport address.
  conn->close(0, "done");
  (void)rt_->block_on((*server_conn)->closed());
  // The server's closed() is awaited first, because the close made on the client takes time to
  // reach the other side.
  EXPECT_TRUE(peer_addr(**server_conn).addrs.empty());
}

TEST_F(EndpointTest, AFailedConnectIsEndpointErrorConnectAndTheEndpointServesOn) {
  Endpoint server = bind_ok(identity::generate_identity(), BindMode::Loopback());
  Endpoint client = bind_ok(identity::generate_identity(), BindMode::Loopback());
  // The public key of an identity that no endpoint here is bound with.
  auto unknown = identity::generate_identity().public_key();
  auto no_addrs = rt_->block_on(connect_net(client, NetAddr(unknown)));
  ASSERT_FALSE(no_addrs.has_value());
  EXPECT_EQ(no_addrs.error().kind(), EndpointError::Kind::Connect);
  EXPECT_EQ(no_addrs.error().text(), "connect failed: no direct address known for endpoint " +
                                         identity::public_key_hex(unknown));
  // Real addresses under the wrong id: the server is reachable but can't prove the unknown key, so
  // the connect must fail. Only the prefix is compared, since the detail comes from the handshake.
  auto wrong = rt_->block_on(connect_net(client, NetAddr(unknown, own_addr(server).addrs)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text().rfind("connect failed: ", 0), 0u);

  auto accepted = rt_->spawn("accept", accept_conn(server));
  // The same two endpoints are used again, which shows that neither failure above left them unable
  // to connect.
  auto ok = rt_->block_on(connect_net(client, own_addr(server)));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // Checks only that the task could be joined; the client's successful connect is the evidence
  // that the server still serves.
  EXPECT_TRUE(rt_->block_on(accepted.join()).has_value());
}

// Covers both orders: an accept spawned before the close and one made after it. Each must return
// empty rather than hang.
TEST_F(EndpointTest, AcceptAfterCloseGivesNothing) {
  Endpoint ep = bind_ok(identity::generate_identity(), BindMode::Loopback());
  auto pending = rt_->spawn("accept", accept_next(ep));
  rt_->block_on(close(ep));
  auto r = rt_->block_on(pending.join());
  // The outer value is the join's result and the inner one is what accept returned, so success
  // here is a finished task holding nothing.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(rt_->block_on(accept(ep)).has_value());
}

TEST_F(EndpointTest, LocalDiscoveryFindsAnEndpointByItsIdAlone) {
  // Discovery needs multicast, which a build machine may lack, so the test is skipped there
  // instead of failing.
  if (!mdns::has_multicast_interface()) {
    GTEST_SKIP() << "no multicast-capable interface on this machine";
  }
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ok(server_key, BindMode::Loopback(), /*no_mdns=*/false);
  Endpoint seeker = bind_ok(identity::generate_identity(), BindMode::Loopback(), false);
  // The control case: set up like the seeker but with discovery off, it shows that the seeker's
  // success comes from discovery.
  Endpoint blind = bind_ok(identity::generate_identity(), BindMode::Loopback(), true);
  auto accepted = rt_->spawn("accept", accept_conn(server));
  // The address carries an id and no transport address, so the connect works only if the lookup
  // supplies one.
  auto conn = rt_->block_on(connect_net(seeker, NetAddr(server_key.public_key())));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), server_key.public_key());
  (void)rt_->block_on(accepted.join());
  // Without discovery an address with no transport address cannot be reached.
  EXPECT_FALSE(rt_->block_on(connect_net(blind, NetAddr(server_key.public_key()))).has_value());
  // A closed endpoint is forgotten after its goodbye.
  rt_->block_on(close(server));
  // The seeker found this server earlier, so the failure also shows that the old answer is no
  // longer used after the close.
  EXPECT_FALSE(rt_->block_on(connect_net(seeker, NetAddr(server_key.public_key()))).has_value());
}

TEST(EndpointSettings, TransportConfigAndErrorTexts) {
  auto c = transport_config();
  EXPECT_EQ(c->keep_alive_interval, 15s);
  EXPECT_EQ(c->max_idle_timeout, 60s);
  // Compares the shared pointers, not the settings, so it holds as long as each call allocates a
  // new object.
  EXPECT_NE(transport_config(), c);  // a fresh value per bind
  EXPECT_EQ(EndpointError::Bind("x").text(), "endpoint bind failed: x");
  EXPECT_EQ(EndpointError::Connect("y").text(), "connect failed: y");
}

// Kept in lower case because the tests compare it with the writer's output, and it must remain a
// valid public key for test_id.
const char* kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Neither step is checked, so this relies on kId being well formed: dereferencing a failed parse
// would be undefined.
identity::IdentityPublicKey test_id() {
  identity::PublicKeyBytes b{};
  from_hex_into(kId, b);
  return *identity::parse_public_key(b);
}

TEST(NetAddrJson, WritesSortedAndReadsASet) {
  NetAddr a(test_id());
  // Inserted out of order on purpose, so that the expected text shows the set's order and not the
  // order of insertion.
  a.addrs.insert(addr_of("::1", 9));
  a.addrs.insert(quic::RelayUrl{"https://relay.example/"});
  a.addrs.insert(addr_of("127.0.0.1", 80));
  a.addrs.insert(addr_of("10.0.0.1", 443));
  std::string text = net_addr_to_json(a).dump();
  EXPECT_EQ(text, std::string("{\"id\":\"") + kId +
                      "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},"
                      "{\"Ip\":\"10.0.0.1:443\"},{\"Ip\":\"127.0.0.1:80\"},{\"Ip\":\"[::1]:9\"}]}");
  auto back = net_addr_from_json(Json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);

  // Order ignored, repeats merged, unknown keys ignored, upper-case hex accepted.
  std::string upper(kId);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Five entries with [::1]:9 given twice must read back as the four of `a`, and "addrs" stands
  // before "id" to show that keys are looked up by name.
  auto shuffled = net_addr_from_json(Json::parse(
      "{\"addrs\":[{\"Ip\":\"[::1]:9\"},{\"Ip\":\"127.0.0.1:80\"},{\"Ip\":\"[::1]:9\"},"
      "{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.1:443\"}],\"id\":\"" +
      upper + "\",\"extra\":1}"));
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error();
  EXPECT_EQ(*shuffled, a);

  NetAddr empty(test_id());
  EXPECT_EQ(net_addr_to_json(empty).dump(), std::string("{\"id\":\"") + kId + "\",\"addrs\":[]}");
  EXPECT_EQ(*net_addr_from_json(net_addr_to_json(empty)), empty);

  // 255 is the largest byte the reader accepts. The round trip skips the text form, so the reader
  // sees the number types exactly as the writer stored them.
  quic::CustomAddr custom{7, {1, 2, 255}};
  NetAddr with_custom(test_id(), {custom});
  EXPECT_EQ(*net_addr_from_json(net_addr_to_json(with_custom)), with_custom);
}

TEST(NetAddrJson, RefusesMalformedAddresses) {
  // Includes the JSON quotes, so it can be pasted into the cases as a complete string value.
  std::string id = std::string("\"") + kId + "\"";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct NetAddr"},
      {"{\"addrs\":[]}", "missing field `id`"},
      {"{\"id\":" + id + "}", "missing field `addrs`"},
      {"{\"id\":5,\"addrs\":[]}", "invalid type: integer `5`, expected a 64-character hex string"},
      {"{\"id\":\"abc\",\"addrs\":[]}",
       "invalid value: string \"abc\", expected a 64-character hex string"},
      // 32 bytes whose y gives no curve point
      {"{\"id\":\"0200000000000000000000000000000000000000000000000000000000000000\","
       "\"addrs\":[]}",
       "invalid ed25519 public key"},
      {"{\"id\":" + id + ",\"addrs\":{}}", "invalid type: map, expected a sequence"},
      {"{\"id\":" + id + ",\"addrs\":[{\"Tcp\":\"1.2.3.4:5\"}]}",
       "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]}", "invalid socket address syntax"},
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4:70000\"}]}",
       "invalid socket address syntax"},
      // A NUL ends the text for the C library, not for the reader: what follows it counts.
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"127.0.0.1\\u0000x:80\"}]}",
       "invalid socket address syntax"},
      {"{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"[::1\\u0000x]:80\"}]}",
       "invalid socket address syntax"},
      {"{\"id\":" + id + ",\"addrs\":[\"1.2.3.4:5\"]}",
       "invalid type: string \"1.2.3.4:5\", expected enum TransportAddr"},
      {"{\"id\":" + id + ",\"addrs\":[{\"Relay\":\"relay\"}]}", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = net_addr_from_json(Json::parse(c.json));
    // Stops at an input that was wrongly accepted, since r.error() may not be read on success. The
    // JSON is printed to identify the case.
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qor::endpoint
