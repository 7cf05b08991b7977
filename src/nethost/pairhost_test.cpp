#include "nethost/pairhost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "base/log_test_util.h"
#include "broker/broker_test_util.h"
#include "net/mdns.h"
#include "net/mesh/registry.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/totp.h"
#include "nethost/machineid.h"
#include "nethost/nethost.h"
#include "nethost/nethost_test_util.h"
#include "store/peeraddrs.h"

namespace qor::pairhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endpoint::BindMode;
using endpoint::NetAddr;
using nethost::testing::TempHome;
using HostPtr = std::shared_ptr<nethost::QuicNetHost>;

const subnet::Seed kSeed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

using qor::testing::LineCapture;
using nethost::testing::put;
using nethost::testing::read;

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The code of the current step, after waiting out the last seconds of a window: a code read
// and used across a window's end would make a test depend on the moment it runs.
uint64_t settled_step() {
  if (30 - ceremony_now() % 30 < 6) std::this_thread::sleep_for(std::chrono::seconds(7));
  return totp::step_of(ceremony_now());
}
std::string code_of(uint64_t step) { return totp::code_string(kSeed, step); }

// One node: its files, then its host on loopback.
struct Node {
  explicit Node(std::map<std::string, std::string, std::less<>> vars = {})
      : home(std::move(vars)), key(identity::generate_identity()) {}

  void hold_subnet(std::string_view name) {
    subnet::SubnetStore s = subnet::SubnetStore::load(home.env());
    ASSERT_TRUE(s.add(name, kSeed, 3));
    ASSERT_TRUE(s.save(home.env()));
  }
  void start(bool discovery = false) {
    auto h = nethost::start(nethost::NetHostConfig{.files = home.files(),
                                                   .relay = endpoint::RelaySetting::Disabled(),
                                                   .identity = key,
                                                   .bind = BindMode::Loopback(),
                                                   .no_mdns = !discovery});
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
  }
  std::string hex() const { return identity::public_key_hex(key.public_key()); }
  NetAddr addr() const { return endpoint::net_addr_from_json(host->addr_json()).value(); }
  roster::RosterStore roster() const { return roster::RosterStore::load(home.env()); }
  subnet::SubnetStore subnets() const { return subnet::SubnetStore::load(home.env()); }

  TempHome home;
  identity::IdentityKey key;
  HostPtr host;
};

const roster::RosterEntry* member(const roster::RosterStore& r, std::string_view subnet,
                                  std::string_view key) {
  for (const auto& m : r.members) {
    if (m.subnet == subnet && m.pubkey_hex == key) return &m;
  }
  return nullptr;
}

class PairJoinTest : public broker::testing::BrokerTest {};

// The whole road by address: broker, joiner, responder; what each side then holds.
TEST_F(PairJoinTest, ThroughTheBrokerByAddressBothSidesRecordThePairing) {
  Node responder;
  responder.hold_subnet("home");
  Node joiner(std::map<std::string, std::string, std::less<>>{{"COMPUTERNAME", "laptop"}});
  put(joiner.home.machine_guid_path(), "guid-of-the-laptop\n");
  const std::string joiner_mid = machineid::hash_machine_guid("guid-of-the-laptop");
  joiner.hold_subnet("work");  // held already: it gets the node's own entry too
  joiner.start();
  // The responder knew this joiner before (it keeps that entry), had tombstoned it, and its
  // registry still lists the laptop's old node.
  const std::string old_node(64, 'a');
  {
    roster::RosterStore r;
    r.members.push_back({joiner.hex(), "home", "kept", "kept-mid", std::nullopt, "5", 5});
    r.add_tombstone("home", joiner.hex(), "1");
    ASSERT_TRUE(r.save(responder.home.env()));
    registry::SubnetRegistry reg;
    registry::Instance old;
    old.node = old_node;
    old.node_label = "laptop";
    old.machine_id = joiner_mid;
    reg.by_id["old"] = {old};
    put(responder.home.identity_dir() / "registry" / "home.json", registry::write_text(reg).value());
  }
  responder.start();

  LineCapture lines;
  broker::Broker b = bind(joiner.host);
  broker::testing::Conversation conv(b);
  conv.client().hello();
  const uint64_t step = settled_step();
  Json req = {{"subnet", "home"},
              {"code", code_of(step)},
              {"responder_addr", responder.host->addr_json()}};
  EXPECT_EQ(conv.client().ask("pair-join", req.dump()),
            R"(pair-joined {"ok":true,"detail":"joined subnet 'home'"})");

  // The joiner: the seed, its own entry, the responder's entry with its address, and the
  // responder's address in the peer-address file.
  const subnet::SubnetStore joined_subnets = joiner.subnets();
  const subnet::SubnetRecord* rec = joined_subnets.find("home");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed(), std::optional<subnet::Seed>(kSeed));
  EXPECT_EQ(rec->epoch, 3u);
  roster::RosterStore jr = joiner.roster();
  const roster::RosterEntry* self = member(jr, "home", joiner.hex());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->label, "laptop");
  EXPECT_EQ(self->machine_id, joiner_mid);
  EXPECT_NE(member(jr, "work", joiner.hex()), nullptr);
  const roster::RosterEntry* resp = member(jr, "home", responder.hex());
  ASSERT_NE(resp, nullptr);
  ASSERT_TRUE(resp->address.has_value());
  EXPECT_EQ(resp->address->at("id"), responder.hex());
  auto addrs = peeraddrs::PeerAddrStore::load_from(peeraddrs::peer_addrs_path(joiner.home.env()));
  EXPECT_EQ(addrs.addrs.count(responder.hex()), 1u);

  // The responder: its roster saved with the tombstone cleared, the old node tombstoned and
  // evicted, the joiner's earlier entry unchanged.
  ASSERT_TRUE(eventually([&] { return lines.count_starting("PAIRED: ") == 1; }));
  EXPECT_TRUE(lines.has("PAIRED: joiner " + joiner.hex() + " recorded in subnet 'home'"));
  EXPECT_EQ(lines.count_starting("MACHINE_REKEYED:home machine 'laptop' "), 1u);
  roster::RosterStore rr = responder.roster();
  EXPECT_FALSE(rr.is_tombstoned("home", joiner.hex()));
  EXPECT_TRUE(rr.is_tombstoned("home", old_node));
  const roster::RosterEntry* kept = member(rr, "home", joiner.hex());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, (roster::RosterEntry{joiner.hex(), "home", "kept", "kept-mid", std::nullopt,
                                        "5", 5}));
  EXPECT_NE(member(rr, "home", responder.hex()), nullptr);
  EXPECT_TRUE(registry::read_text(read(responder.home.identity_dir() / "registry" / "home.json"))
                  ->by_id.empty());
  EXPECT_NE(read(responder.home.identity_dir() / "registry" / "repair-evict.meta").find(old_node),
            std::string::npos);
  EXPECT_TRUE(conv.finish());
}

TEST_F(PairJoinTest, ThroughTheBrokerByRendezvousWithoutAnAddress) {
  if (!mdns::has_multicast_interface()) {
    GTEST_SKIP() << "no multicast-capable interface on this machine";
  }
  // Rendezvous endpoints are found over the local network: a subnet name of this process.
  const std::string home = "home-" + std::to_string(::getpid());
  LineCapture lines;
  Node responder;
  responder.hold_subnet(home);
  responder.start(/*discovery=*/true);  // the rendezvous endpoints are found through it
  Node joiner;
  joiner.start(/*discovery=*/true);
  ASSERT_TRUE(eventually(
      [&] { return lines.count_starting("PAIR_MEET_UP:" + home + " step=") >= 1; }));

  broker::Broker b = bind(joiner.host);
  broker::testing::Conversation conv(b);
  conv.client().hello();
  Json req = {{"subnet", home}, {"code", code_of(settled_step())}};
  EXPECT_EQ(conv.client().ask("pair-join", req.dump()),
            R"(pair-joined {"ok":true,"detail":"joined subnet ')" + home + R"('"})");
  // At least one window's endpoint answered (two, when the search spans a window's end).
  EXPECT_GE(lines.count_starting("PAIR_MEET_ANSWERED:" + home + " step="), 1u);
  ASSERT_NE(joiner.subnets().find(home), nullptr);
  ASSERT_TRUE(eventually([&] { return member(responder.roster(), home, joiner.hex()); }));
  // Without a machine name the joiner sent no intro: empty label and machine id.
  const roster::RosterStore rr = responder.roster();
  const roster::RosterEntry* m = member(rr, home, joiner.hex());
  EXPECT_EQ(m->label, "");
  EXPECT_EQ(m->machine_id, "");
  ASSERT_TRUE(m->address.has_value());
  EXPECT_TRUE(conv.finish());
}

TEST(PairHostTest, AWrongCodeIsRetriedExactlyOnceAndNothingIsSaved) {
  LineCapture lines;
  Node responder;
  responder.hold_subnet("home");
  responder.start();
  Node joiner;
  joiner.start();
  const uint64_t step = settled_step();
  std::string wrong = "000000";
  while (wrong == code_of(step) || wrong == code_of(step - 1)) wrong[0]++;

  const auto started = std::chrono::steady_clock::now();
  auto joined = joiner.host->pair_join("home", wrong, responder.addr());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, nethost::PairJoinError::Kind::WrongCode);
  EXPECT_EQ(joined.error().display(), "pairing confirmation failed (wrong code?)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  ASSERT_TRUE(eventually([&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.count_starting("PAIRING_ATTEMPT_FAIL: "), 2u);
  EXPECT_FALSE(fs::exists(perch::subnet_path(joiner.home.env())));
  EXPECT_FALSE(fs::exists(perch::roster_path(joiner.home.env())));
  EXPECT_FALSE(fs::exists(perch::roster_path(responder.home.env())));
}

TEST(PairHostTest, TheCodeOfThePreviousStepIsAcceptedOnTheRetryWithANotice) {
  LineCapture lines;
  Node responder;
  responder.hold_subnet("home");
  responder.start();
  Node joiner;
  joiner.start();
  const uint64_t step = settled_step();
  auto joined = joiner.host->pair_join("home", code_of(step - 1), responder.addr());
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  EXPECT_TRUE(lines.has("(code had just rotated \u2014 accepted against the previous step)"));
}

TEST(PairHostTest, ADetachedSubnetIsUnknownToTheResponder) {
  Node responder;
  responder.hold_subnet("home");
  put(responder.home.identity_dir() / "attachment.json", R"({"detached":["home"]})");
  responder.start();
  Node joiner;
  joiner.start();
  auto joined = joiner.host->pair_join("home", code_of(settled_step()), responder.addr());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, nethost::PairJoinError::Kind::UnknownSubnet);
  EXPECT_EQ(joined.error().display(), "responder holds no subnet 'home'");
}

// A client of its own runtime that holds pairing connections open.
struct RawClient {
  RawClient() : rt(std::move(*rt::Runtime::build(1, "raw-pair"))) {
    auto bound = rt->block_on(endpoint::bind(identity::generate_identity(),
                                             endpoint::RelaySetting::Disabled(), true,
                                             {Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end())},
                                             BindMode::Loopback()));
    if (!bound) throw std::runtime_error(bound.error().text());
    ep.emplace(*bound);
  }
  ~RawClient() { rt->block_on(endpoint::close(*ep)); }
  endpoint::Connection connect(const NetAddr& to) {
    auto c = rt->block_on(
        endpoint::connect(*ep, to, Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end())));
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  std::unique_ptr<rt::Runtime> rt;
  std::optional<endpoint::Endpoint> ep;
};

TEST(PairHostTest, WhileOneCeremonyRunsAnotherConnectionIsClosedAsBusy) {
  LineCapture lines;
  Node responder;
  responder.hold_subnet("home");
  responder.start();
  RawClient raw;
  endpoint::Connection holder = raw.connect(responder.addr());  // says nothing: holds the lock
  std::this_thread::sleep_for(300ms);

  endpoint::Connection second = raw.connect(responder.addr());
  auto why = raw.rt->block_on(rt::timeout(5s, second.closed()));
  ASSERT_TRUE(why) << "the second connection stayed open";
  EXPECT_EQ(why->kind, quic::CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(why->code, kBusyCloseCode);
  EXPECT_EQ(why->reason, Bytes(kBusyCloseReason.begin(), kBusyCloseReason.end()));

  // A joiner meanwhile fails on the closed connection, with no retry.
  Node joiner;
  joiner.start();
  auto busy = joiner.host->pair_join("home", code_of(settled_step()), responder.addr());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, nethost::PairJoinError::Kind::Other) << busy.error().display();
  EXPECT_EQ(lines.count_starting("PAIRING_"), 0u);  // a busy refusal prints nothing

  // Once the first ceremony ends, the lock is free again.
  holder.close(0, std::string_view("gone"));
  ASSERT_TRUE(eventually([&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == 1; }));
  auto joined = joiner.host->pair_join("home", code_of(settled_step()), responder.addr());
  EXPECT_TRUE(joined) << joined.error().display();
}

// The responder on its own: a ceremony that never ends is stopped by its bound.
rt::Task<void> accept_and_respond(endpoint::Endpoint ep, PairingLock lock, NodeFiles files,
                                  Limits limits) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return;
  auto connecting = in->accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return;
  co_await respond(*conn, endpoint::public_key(ep), std::move(lock), std::move(files), limits);
}

TEST(PairHostTest, ARespondersCeremonyPastItsBoundIsReportedAndSavesNothing) {
  LineCapture lines;
  TempHome home;
  {
    subnet::SubnetStore s;
    ASSERT_TRUE(s.add("home", kSeed, 1));
    ASSERT_TRUE(s.save(home.env()));
  }
  auto runtime = std::move(*rt::Runtime::build(2, "respond-test"));
  auto ep = runtime->block_on(endpoint::bind(identity::generate_identity(),
                                             endpoint::RelaySetting::Disabled(), true,
                                             {Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end())},
                                             BindMode::Loopback()));
  ASSERT_TRUE(ep);
  Limits limits;
  limits.ceremony = 1s;
  limits.close_wait = 1s;
  auto served = runtime->spawn("respond", accept_and_respond(*ep, std::make_shared<rt::AsyncMutex<ratelimit::PairingRateLimiter>>(),
                                                              home.files(), limits));
  RawClient raw;
  endpoint::Connection silent = raw.connect(endpoint::own_addr(*ep));
  ASSERT_TRUE(runtime->block_on(rt::timeout(5s, served.join())));
  EXPECT_TRUE(lines.has("PAIRING_TIMEOUT: ceremony exceeded 1s"));
  EXPECT_FALSE(fs::exists(perch::roster_path(home.env())));
  runtime->block_on(endpoint::close(*ep));
}

TEST(PairHostTest, AnUnreachableResponderIsNoSeedHolder) {
  auto runtime = std::move(*rt::Runtime::build(2, "connect-test"));
  auto ep = runtime->block_on(endpoint::bind(identity::generate_identity(),
                                             endpoint::RelaySetting::Disabled(), false,
                                             {Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end())},
                                             BindMode::Loopback()));
  ASSERT_TRUE(ep);
  // An address with no transport address that nobody publishes.
  auto direct = runtime->block_on(connect_responder(
      *ep, "home", NetAddr(identity::generate_identity().public_key()), Limits{}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, nethost::PairJoinError::Kind::NoSeedHolder);
  EXPECT_EQ(direct.error().display().rfind("no seed-holder found: connect failed: ", 0), 0u)
      << direct.error().display();

  // Without an address the search goes on, a pause after each failure, until its bound.
  Limits limits;
  limits.search = 1500ms;
  limits.search_pause = 500ms;
  const auto started = std::chrono::steady_clock::now();
  auto sought = runtime->block_on(connect_responder(*ep, "nowhere", std::nullopt, limits));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sought);
  EXPECT_EQ(sought.error().kind, nethost::PairJoinError::Kind::NoSeedHolder);
  EXPECT_EQ(sought.error().display().rfind("no seed-holder found: rendezvous meet", 0), 0u)
      << sought.error().display();
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  runtime->block_on(endpoint::close(*ep));
}

TEST(PairHostTest, CeremonyErrorsMapToTheJoinsCases) {
  using K = nethost::PairJoinError::Kind;
  using wire::PairError;
  struct Case {
    PairError from;
    K kind;
    std::string display;
  };
  const Case cases[] = {
      {PairError::io("stream reset"), K::Other, "stream reset"},
      {PairError::protocol("bad tag"), K::Other, "bad tag"},
      {PairError::refused(ratelimit::PairRefusal::rate_limited(8)), K::Refused,
       "rate-limited \u2014 retry in 8s"},
      {PairError::refused(ratelimit::PairRefusal::busy()), K::Refused,
       "responder busy with another ceremony"},
      {PairError::totp_window(), K::ClockSkew, "TOTP step rejected \u2014 check this machine's clock"},
      {PairError::unknown_subnet("work"), K::UnknownSubnet, "responder holds no subnet 'work'"},
      {PairError::from_spake(spake::SpakeError::confirmation_failed()), K::WrongCode,
       "pairing confirmation failed (wrong code?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    auto e = nethost::PairJoinError::from_pair_error(c.from);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST(PairHostTest, RendezvousWindowsBindModesAndAttachedSubnets) {
  const std::pair<uint64_t, uint64_t> sleeps[] = {{0, 30}, {29, 1}, {30, 30}, {45, 15}, {59, 1}};
  for (const auto& [now, secs] : sleeps) EXPECT_EQ(secs_until_next_window(now), secs) << now;

  EXPECT_EQ(meet_bind_mode(BindMode::Port(4433)), BindMode::Default());
  EXPECT_EQ(meet_bind_mode(BindMode::Loopback(7)), BindMode::Loopback(7));
  EXPECT_EQ(meet_bind_mode(BindMode::Default()), BindMode::Default());

  TempHome home;
  subnet::SubnetStore s;
  for (const char* name : {"work", "home", "lab"}) ASSERT_TRUE(s.add(name, kSeed, 1));
  ASSERT_TRUE(s.save(home.env()));
  put(home.identity_dir() / "attachment.json", R"({"detached":["home"]})");
  EXPECT_EQ(attached_subnets(home.env()), (std::vector<std::string>{"work", "lab"}));
}

}  // namespace
}  // namespace qor::pairhost
