// Tests of the dial scheduler against strangers: junk answers to a dial's Initials, a refusal
// from a key that is not the dialled id, and forged answers from the peer's own machine.

#include "net/quic_dial.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/mdns.h"
#include "net/quic.h"
#include "net/quic_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/junk_answerers.h"
#include "tests/support/mdns_forger.h"

namespace qor::quic {
namespace {

using namespace std::chrono_literals;

// What the broker allows a dial by id: past it the user sees "peer unresponsive".
constexpr auto kOperationBound = 10s;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

SocketAddr at(const char* ip) { return SocketAddr(asio::ip::make_address(ip), 0); }

EndpointConfig config_for(const identity::IdentityKey& key, std::vector<SocketAddr> addrs,
                          bool discovery) {
  EndpointConfig c;
  c.secret = key.secret();
  c.alpns.push_back(bytes("test/echo"));
  c.bind_addrs = std::move(addrs);
  c.local_discovery = discovery;
  return c;
}

SocketAddr v4_addr_of(const Endpoint& ep) {
  for (const auto& a : ep.bound_addrs()) {
    if (a.address().is_v4()) return a;
  }
  throw std::runtime_error("no IPv4 socket");
}

// Takes every connection and keeps it until the endpoint closes.
Task<void> accept_forever(Endpoint ep) {
  std::vector<Connection> kept;
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (conn) kept.push_back(std::move(*conn));
  }
}

Task<void> dial_and_drop(Endpoint ep, EndpointAddr to) {
  (void)co_await ep.connect(std::move(to), bytes("test/echo"));
}

class QuicDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mdns::has_multicast_interface()) {
      GTEST_SKIP() << "no multicast-capable interface on this machine";
    }
    rt_ = std::move(*rt::Runtime::build(2, "dial-test"));
  }
  void TearDown() override { rt_.reset(); }

  Endpoint bind_ep(const identity::IdentityKey& key, std::vector<SocketAddr> addrs,
                   bool discovery) {
    auto ep = rt_->block_on(bind(config_for(key, std::move(addrs), discovery)));
    if (!ep) throw std::runtime_error("bind: " + ep.error().message);
    return *ep;
  }
  // A dial within the operation bound; the error, or the bound's, otherwise.
  Result<Connection> dial(Endpoint from, EndpointAddr to) {
    auto r = rt_->block_on(
        rt::timeout(kOperationBound, from.connect(std::move(to), bytes("test/echo"))));
    if (!r) return io_error(ErrorKind::TimedOut, "the dial exceeded the operation bound");
    return std::move(*r);
  }

  std::unique_ptr<rt::Runtime> rt_;
};

// A stranger answers the lookups of four ids the client dials with sixteen addresses each, and
// each Initial that reaches them with junk to the client's connection id: the attempts fill
// every place of the endpoint. Junk proves no id, so an honest dial still gets a place (from an
// attempt that has not proved its id within the bound) and reaches its peer.
TEST_F(QuicDialTest, JunkAnswersToEveryInitialHoldNoDialPlace) {
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {at("127.0.0.4")}, false);
  rt_->spawn("accept", accept_forever(server));
  qor::testing::JunkAnswerers junk(mdns::kMaxAddrsPerId, "127.0.0.2");
  std::vector<EndpointId> keys;
  std::vector<identity::PublicKeyBytes> ids;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(identity::generate_identity().public_key());
    ids.push_back(keys.back().bytes());
  }
  qor::testing::MdnsForger forger([ids] { return ids; }, junk.addrs());
  Endpoint client = bind_ep(identity::generate_identity(), {at("127.0.0.1")}, true);
  std::vector<rt::JoinHandle<void>> crowd;
  for (const auto& k : keys) {
    crowd.push_back(rt_->spawn("crowd", dial_and_drop(client, EndpointAddr(k))));
  }
  ASSERT_TRUE(qor::testing::eventually(
      [&] { return TestAccess::protocol_states(client) >= 64 && junk.sent() >= 64; }, 30s))
      << TestAccess::protocol_states(client) << " attempts, " << junk.sent() << " junk answers";

  auto conn = dial(client, EndpointAddr(server_key.public_key(), {v4_addr_of(server)}));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->remote_id(), server_key.public_key());
  for (auto& d : crowd) d.abort();
  for (auto& d : crowd) (void)rt_->block_on(d.join());
}

// At the caller's own addresses, a refusal by a key other than the dialled id can come from
// anyone who saw the Initial: it does not end the dial while another address can still prove
// the id; it is the dial's answer once none did.
TEST_F(QuicDialTest, ARefusalByAnotherKeyEndsAGivenDialOnlyWhenNoAddressProvesTheId) {
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {at("127.0.0.4")}, false);
  Endpoint stranger = bind_ep(identity::generate_identity(), {at("127.0.0.3")}, false);
  rt_->spawn("accept", accept_forever(server));
  rt_->spawn("stranger", accept_forever(stranger));
  Endpoint client = bind_ep(identity::generate_identity(), {at("127.0.0.1")}, false);
  // The stranger's address sorts first, so its refusal comes before the peer is tried.
  auto conn = dial(client, EndpointAddr(server_key.public_key(),
                                        {v4_addr_of(stranger), v4_addr_of(server)}));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->remote_id(), server_key.public_key());

  auto alone = dial(client, EndpointAddr(server_key.public_key(), {v4_addr_of(stranger)}));
  ASSERT_FALSE(alone.has_value());
  EXPECT_NE(alone.error().message.find("is not the dialled id"), std::string::npos)
      << alone.error().message;
}

// A dialler with nothing cached, and a forger on the responder's machine (the source of the
// responder's own answers) that answers each query with a crowd of silent addresses for the true
// id, at once or 50 ms after the query: every fresh dial by id reaches the peer.
TEST_F(QuicDialTest, AForgerOnThePeersMachineDoesNotKeepAFreshDialFromThePeer) {
  struct Case {
    const char* what;
    size_t crowd;
    std::chrono::milliseconds after;
  };
  const Case cases[] = {
      {"16 addresses at once", 16, 0ms},
      {"16 addresses 50 ms after each query", 16, 50ms},
      {"64 addresses at once", 64, 0ms},
  };
  auto server_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {at("127.0.0.1")}, true);
  rt_->spawn("accept", accept_forever(server));
  const auto id = server_key.public_key().bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qor::testing::MdnsForger forger([id] { return std::vector<identity::PublicKeyBytes>{id}; },
                                    qor::testing::MdnsForger::silent(c.crowd),
                                    qor::testing::MdnsForger::Manner{.on_peer_host = true,
                                                                     .after = c.after});
    for (int i = 0; i < 3; ++i) {
      Endpoint client = bind_ep(identity::generate_identity(), {at("127.0.0.1")}, true);
      auto conn = dial(client, EndpointAddr(server_key.public_key()));
      EXPECT_TRUE(conn.has_value()) << "dial " << i << ": " << conn.error().message;
      rt_->block_on(client.close());
    }
  }
}

}  // namespace
}  // namespace qor::quic
