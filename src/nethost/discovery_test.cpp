// Two nodes in separate processes on one machine, finding each other over multicast DNS: the
// peer runs in a qor_test_node process, the node under test in this one.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/mdns.h"
#include "net/pairing/meet.h"
#include "net/pairing/totp.h"
#include "nethost/nethost.h"
#include "nethost/nethost_test_util.h"
#include "tests/support/mdns_forger.h"
#include "tests/support/mdns_socket.h"
#include "tests/support/node_process.h"

namespace qor::nethost {
namespace {

using namespace std::chrono_literals;
using endpoint::BindMode;
using endpoint::NetAddr;
using qor::testing::NodeProcess;
using testing::TempHome;

// This process's subnet: rendezvous endpoints are found over the local network, so test
// processes that run at the same time must not share a name.
const std::string& home() {
  static const std::string name = "home-" + std::to_string(::getpid());
  return name;
}

const subnet::Seed kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The code of the current step, after waiting out the last seconds of a window.
std::string settled_code() {
  if (30 - pairhost::ceremony_now() % 30 < 6) std::this_thread::sleep_for(7s);
  return totp::code_string(kSeed, totp::step_of(pairhost::ceremony_now()));
}

// Everything multicast to 224.0.0.251:5353 on the interfaces an agent would use, as parsed
// messages: what the nodes of this machine say on the local network.
class GroupListener {
 public:
  GroupListener() {
    // Every process of the machine multicasts here, some of them floods: room for all of it
    // until the test reads, so that what it waits for is not dropped in the meantime.
    sock_.set_receive_buffer(4 << 20);
    sock_.join_on_every_interface();
  }

  // Whether any packet within `wait` names `id` (its instance, or a sighting of it; with
  // `goodbye`, a sighting with TTL 0).
  bool hears_of(const std::string& id_hex, std::chrono::milliseconds wait, bool goodbye = false) {
    identity::PublicKeyBytes id{};
    from_hex_into(id_hex, id);
    const mdns::Name instance = mdns::instance_name(id);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      uint8_t buf[mdns::kMaxPacket];
      ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = mdns::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!m) continue;
      for (const auto& s : mdns::sightings(*m)) {
        if (s.id == id && (!goodbye || s.ttl == 0)) return true;
      }
      for (const auto& q : m->questions) {
        if (q.name == instance && !goodbye) return true;
      }
    }
  }

 private:
  qor::testing::MdnsSocket sock_;  // 0.0.0.0:5353
};

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mdns::has_multicast_interface()) {
      GTEST_SKIP() << "no multicast-capable interface on this machine: multicast DNS cannot "
                      "be tested here";
    }
  }
  // The node under test, in this process, with discovery on.
  std::shared_ptr<QuicNetHost> local(const TempHome& home) {
    auto h = nethost::start(NetHostConfig{.files = home.files(),
                                          .relay = endpoint::RelaySetting::Disabled(),
                                          .identity = identity::generate_identity(),
                                          .bind = BindMode::Loopback(),
                                          .no_mdns = false});
    EXPECT_TRUE(h) << h.error().message;
    return h ? *h : nullptr;
  }
};

TEST_F(DiscoveryTest, NetDialWithOnlyThePeersIdConnects) {
  auto peer = NodeProcess::start({});
  ASSERT_TRUE(peer) << peer.error().message;
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  const auto started = std::chrono::steady_clock::now();
  auto conn = host->dial(NetAddr(peer->id()));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->remote_id_hex, peer->id_hex());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  host->close();
}

TEST_F(DiscoveryTest, PairJoinWithoutAResponderAddressJoinsByCodeAlone) {
  auto peer = NodeProcess::start({.subnet = home(), .seed_hex = to_hex(kSeed)});
  ASSERT_TRUE(peer) << peer.error().message;
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  const std::string code = settled_code();
  const auto started = std::chrono::steady_clock::now();
  auto joined = host->pair_join(home(), code, std::nullopt);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, "joined subnet '" + home() + "'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const subnet::SubnetStore s = subnet::SubnetStore::load(files.env());
  ASSERT_NE(s.find(home()), nullptr);
  EXPECT_EQ(s.find(home())->seed(), std::optional<subnet::Seed>(kSeed));
  host->close();
}

TEST_F(DiscoveryTest, ANodeThatClosesIsForgottenAfterItsGoodbye) {
  auto peer = NodeProcess::start({});
  ASSERT_TRUE(peer) << peer.error().message;
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->dial(NetAddr(peer->id())));
  GroupListener group;
  ASSERT_TRUE(peer->close());
  // The goodbye goes out before the peer answers "closed", so it is waiting here already; the
  // bound only ends the test if it never comes, however loaded the machine.
  EXPECT_TRUE(group.hears_of(peer->id_hex(), 10s, /*goodbye=*/true));
  auto again = host->dial(NetAddr(peer->id()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "connect failed: no address found for endpoint " +
                                       peer->id_hex() + " on the local network");
  host->close();
}

TEST_F(DiscoveryTest, ANodeWithoutDiscoveryNeitherAdvertisesNorAnswers) {
  GroupListener group;
  // The listener hears a node with discovery on announce itself...
  auto heard = NodeProcess::start({});
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_TRUE(group.hears_of(heard->id_hex(), 3s));
  // ...and nothing of one without.
  auto silent = NodeProcess::start(
      {.no_mdns = true, .loopback = true, .subnet = {}, .seed_hex = {}});
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_FALSE(group.hears_of(silent->id_hex(), 2500ms));
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  auto conn = host->dial(NetAddr(silent->id()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "connect failed: no address found for endpoint " +
                                      silent->id_hex() + " on the local network");
  // Its own address still works.
  EXPECT_TRUE(host->dial(silent->addr()));
  host->close();
}

// A stranger answers every lookup of the peer's id with 16 addresses where nothing listens,
// before and after the peer's own answer: the dial still reaches the peer, well within the
// host's 10 s bound for one operation (tried one by one they cost a second each).
TEST_F(DiscoveryTest, ADialByIdReachesThePeerThoughSixteenSilentAddressesAreForgedForIt) {
  auto peer = NodeProcess::start({});
  ASSERT_TRUE(peer) << peer.error().message;
  const auto peer_id = peer->id().bytes();
  qor::testing::MdnsForger
      forger([peer_id] { return std::vector<identity::PublicKeyBytes>{peer_id}; },
             qor::testing::MdnsForger::silent(16));
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  const auto started = std::chrono::steady_clock::now();
  auto conn = host->dial(NetAddr(peer->id()));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->remote_id_hex, peer->id_hex());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GT(forger.answered(), 0u);
  host->close();
}

// The same stranger answers for the rendezvous endpoints: a join by code alone still joins.
TEST_F(DiscoveryTest, PairJoinByCodeAloneJoinsThoughSixteenSilentAddressesAreForged) {
  auto peer = NodeProcess::start({.subnet = home(), .seed_hex = to_hex(kSeed)});
  ASSERT_TRUE(peer) << peer.error().message;
  qor::testing::MdnsForger forger(
      [] {
        const uint64_t w = totp::step_of(pairhost::ceremony_now());
        std::vector<identity::PublicKeyBytes> ids;
        for (uint64_t s = w - 2; s <= w + 2; ++s)
          ids.push_back(meet::rendezvous_id(home(), s).bytes());
        return ids;
      },
      qor::testing::MdnsForger::silent(16));
  TempHome files;
  auto host = local(files);
  ASSERT_TRUE(host);
  const std::string code = settled_code();
  const auto started = std::chrono::steady_clock::now();
  auto joined = host->pair_join(home(), code, std::nullopt);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GT(forger.answered(), 0u);
  host->close();
}

}  // namespace
}  // namespace qor::nethost
