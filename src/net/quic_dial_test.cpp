// Tests of the QUIC endpoint's dials: falling back between addresses, refusals, concurrent dials
// of the addresses the local network gave, and the bounds on attempts in flight.

#include "net/quic.h"

#include "net/quic_fixture_test_util.h"

namespace qor::quic {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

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
    auto server = rt_->block_on(
        TestAccess::bind(cfg, TestAccess::TestSettings::presenting(c.server_cert)));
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
    const bool all_tried = qor::testing::eventually(
        [&] {
          most = std::max(most, TestAccess::protocol_states(*client));
          return silent.attempts() >= wanted;
        },
        60s);
    EXPECT_TRUE(all_tried) << silent.attempts() << " of " << wanted << " attempts made";
    EXPECT_LE(most, c.bound);
    EXPECT_GE(most, c.bound / 2) << "the load never came near the bound";
    for (auto& d : dials) d.abort();
    for (auto& d : dials) (void)rt_->block_on(d.join());
  }
}

}  // namespace
}  // namespace qor::quic
