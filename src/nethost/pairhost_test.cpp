#include "nethost/pairhost.h"

#include <gtest/gtest.h>

#include <atomic>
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
#include "net/pairing/wire_io.h"
#include "net/quic_addr.h"
#include "nethost/host_access_test_util.h"
#include "nethost/machineid.h"
#include "nethost/nethost.h"
#include "nethost/nethost_test_util.h"
#include "nethost/registryhost.h"
#include "store/peeraddrs.h"
#include "tests/support/eventually.h"

namespace qor::pairhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using endpoint::BindMode;
using endpoint::NetAddr;
using nethost::testing::TempHome;
using HostPtr = std::shared_ptr<nethost::QuicNetHost>;
using nethost::QuicNetHostTestAccess;

const subnet::Seed kSeed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

using qor::testing::LineCapture;
using nethost::testing::put;
using nethost::testing::read;

constexpr qor::testing::Eventually eventually{30s, 10ms};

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
    put(responder.home.identity_dir() / "registry" / "home.json",
        registry::write_text(reg).value());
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

// A roster member as a pairing leaves it: 64-hex key and machine id, a short label, one IPv4
// address, a ten-digit last_seen (281 bytes in a Seed frame).
roster::RosterEntry ordinary_member(std::string_view subnet, int i) {
  const auto key = identity::generate_identity().public_key();
  NetAddr addr(key);
  addr.addrs.insert(quic::parse_socket_addr("127.0.0.1:" + std::to_string(40000 + i)).value());
  return roster::RosterEntry{identity::public_key_hex(key), std::string(subnet),
                             "node-" + std::to_string(i), std::string(64, 'e'),
                             endpoint::net_addr_to_json(addr), "1765880000", 1};
}

// A responder whose roster does not fit in one Seed frame: its own failure, said as such, with
// no retry and no back-off for the joiner.
TEST_F(PairJoinTest, ARosterTooLargeToSendIsTheRespondersFailureNotAWrongCode) {
  LineCapture lines;
  Node responder;
  responder.hold_subnet("home");
  {
    roster::RosterStore r;
    for (int i = 0; i < 233; ++i) r.members.push_back(ordinary_member("home", i));
    ASSERT_TRUE(r.save(responder.home.env()));
  }
  responder.start();
  Node joiner;
  joiner.start();

  broker::Broker b = bind(joiner.host);
  broker::testing::Conversation conv(b);
  conv.client().hello();
  const std::string reply =
      R"x(pair-joined {"ok":false,"class":"other","detail":"responder could not complete the )x"
      R"x(pairing (a failure on its side, not a wrong code)"})x";
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Json req = {{"subnet", "home"},
                {"code", code_of(settled_step())},
                {"responder_addr", responder.host->addr_json()}};
    // The second join is not rate-limited: the first counted nothing against the joiner.
    EXPECT_EQ(conv.client().ask("pair-join", req.dump()), reply);
    // One ceremony per join: no retry against the previous step.
    ASSERT_TRUE(
        eventually([&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == attempt; }));
  }
  // Every ceremony the joins ran has begun on the responder by now: once none holds the lock,
  // every line of theirs is out, and a retry would have added one.
  ASSERT_TRUE(eventually([&] { return !QuicNetHostTestAccess::pairing_busy(*responder.host); }));
  EXPECT_EQ(lines.count_starting("PAIRING_ATTEMPT_FAIL: "), 2u);
  const std::string said = "PAIRING_ATTEMPT_FAIL: responder could not complete the pairing: roster "
                           "too large to send: seed message of ";
  EXPECT_EQ(lines.count_starting(said), 2u);
  EXPECT_FALSE(lines.has("(code had just rotated — accepted against the previous step)"));
  EXPECT_EQ(joiner.subnets().find("home"), nullptr);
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
  // The join has returned, so every ceremony it ran has begun on the responder: once none holds
  // the lock, every line is out, and a third attempt would have added one.
  ASSERT_TRUE(eventually([&] { return !QuicNetHostTestAccess::pairing_busy(*responder.host); }));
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
    auto bound = rt->block_on(
        endpoint::bind(identity::generate_identity(), endpoint::RelaySetting::Disabled(), true,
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
  Node joiner;
  joiner.start();
  // Everything up to the holder's close must fit in the responder's 10 s step bound, so the
  // code (which may wait out a window's end) is had first.
  const std::string busy_code = code_of(settled_step());
  RawClient raw;
  endpoint::Connection holder = raw.connect(responder.addr());  // says nothing: holds the lock
  ASSERT_TRUE(eventually([&] { return QuicNetHostTestAccess::pairing_busy(*responder.host); }));

  endpoint::Connection second = raw.connect(responder.addr());
  auto why = raw.rt->block_on(rt::timeout(20s, second.closed()));
  ASSERT_TRUE(why) << "the second connection stayed open";
  EXPECT_EQ(why->kind, quic::CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ(why->code, kBusyCloseCode);
  EXPECT_EQ(why->reason, Bytes(kBusyCloseReason.begin(), kBusyCloseReason.end()));

  // A joiner meanwhile fails on the closed connection, with no retry.
  auto busy = joiner.host->pair_join("home", busy_code, responder.addr());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, nethost::PairJoinError::Kind::Other) << busy.error().display();
  EXPECT_EQ(lines.count_starting("PAIRING_"), 0u);  // a busy refusal prints nothing

  // Once the first ceremony ends, the lock is free again.
  holder.close(0, std::string_view("gone"));
  ASSERT_TRUE(eventually([&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == 1; }));
  auto joined = joiner.host->pair_join("home", code_of(settled_step()), responder.addr());
  EXPECT_TRUE(joined) << joined.error().display();
}

// The responder's side of one pairing connection.
rt::Task<void> handshake_and_respond(endpoint::Incoming in, endpoint::Endpoint ep, PairingLock lock,
                                     NodeFiles files, Limits limits) {
  auto connecting = in.accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return;
  co_await respond(*conn, endpoint::public_key(ep), std::move(lock), std::move(files), limits);
}

// The responder on its own: a ceremony that never ends is stopped by its bound.
rt::Task<void> accept_and_respond(endpoint::Endpoint ep, PairingLock lock, NodeFiles files,
                                  Limits limits) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return;
  co_await handshake_and_respond(std::move(*in), ep, std::move(lock), std::move(files), limits);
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
  auto ep = runtime->block_on(
      endpoint::bind(identity::generate_identity(), endpoint::RelaySetting::Disabled(), true,
                     {Bytes(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end())},
                     BindMode::Loopback()));
  ASSERT_TRUE(ep);
  Limits limits;
  limits.ceremony = 1s;
  limits.close_wait = 1s;
  auto served = runtime->spawn(
      "respond",
      accept_and_respond(*ep, std::make_shared<rt::AsyncMutex<ratelimit::PairingRateLimiter>>(),
                         home.files(), limits));
  RawClient raw;
  endpoint::Connection silent = raw.connect(endpoint::own_addr(*ep));
  // Without its bound the ceremony would wait its 60 s; 20 s is room for a loaded machine.
  ASSERT_TRUE(runtime->block_on(rt::timeout(20s, served.join())));
  EXPECT_TRUE(lines.has("PAIRING_TIMEOUT: ceremony exceeded 1s"));
  EXPECT_FALSE(fs::exists(perch::roster_path(home.env())));
  runtime->block_on(endpoint::close(*ep));
}

// A responder that serves every pairing connection, as the network host's accept loop does.
rt::Task<void> respond_all(endpoint::Endpoint ep, PairingLock lock, NodeFiles files,
                           Limits limits) {
  const rt::Handle h = co_await rt::current();
  rt::TaskSet<void> running;
  for (;;) {
    auto in = co_await endpoint::accept(ep);
    if (!in) co_return;
    running.spawn(h, "respond", handshake_and_respond(std::move(*in), ep, lock, files, limits));
  }
}

// A joiner that sends its Hello for `subnet`, reads the Announce (so it surely holds the
// ceremony) and then says nothing while it keeps the stream open.
rt::Task<void> quiet_after_hello(endpoint::Connection conn, std::string subnet,
                                 std::atomic<bool>* admitted) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return;
  auto hello = wire::encode_hello(subnet, totp::step_of(ceremony_now()), std::nullopt);
  if (!co_await wire::write_frame(bi->first, std::move(hello))) co_return;
  auto announce = co_await wire::read_frame(bi->second);
  if (announce && announce->get_if<wire::PairMsg::Announce>()) admitted->store(true);
  (void)co_await rt::timeout(30s, conn.closed());
}

// How `conn` was closed, or that it is still open: what a failing case says of its connection.
std::string close_reason(RawClient& raw, endpoint::Connection& conn) {
  auto why = raw.rt->block_on(rt::timeout(1s, conn.closed()));
  if (!why) return "still open";
  return why->text();
}

// A joiner that goes quiet holds the node's only ceremony for one step bound, not for the
// whole ceremony's: then an honest joiner pairs at once.
TEST(PairHostTest, AJoinerGoneQuietFreesThePairingLockAfterOneStepBound) {
  LineCapture lines;
  TempHome home;
  TempHome joiner_home;
  {
    subnet::SubnetStore s;
    ASSERT_TRUE(s.add("home", kSeed, 1));
    ASSERT_TRUE(s.save(home.env()));
  }
  auto runtime = std::move(*rt::Runtime::build(2, "respond-test"));
  const Bytes alpn(wire::PAIR_ALPN.begin(), wire::PAIR_ALPN.end());
  auto bind_one = [&] {
    return runtime->block_on(endpoint::bind(identity::generate_identity(),
                                            endpoint::RelaySetting::Disabled(), true, {alpn},
                                            BindMode::Loopback()));
  };
  auto ep = bind_one();
  auto joiner_ep = bind_one();
  ASSERT_TRUE(ep && joiner_ep);
  Limits limits;  // the whole ceremony keeps its 60 s
  // Each step of the honest join must also fit in it, also under the sanitizers on a loaded
  // machine, and it stays far below the whole ceremony's bound.
  limits.step = 4s;
  limits.close_wait = 1s;
  const PairingLock pairing = std::make_shared<rt::AsyncMutex<ratelimit::PairingRateLimiter>>();
  auto serving = runtime->spawn("respond-all", respond_all(*ep, pairing, home.files(), limits));

  RawClient raw;
  struct Case {
    const char* name;
    bool hello;  // sends its Hello first, and is admitted
  };
  for (const Case c : {Case{"opens no stream", false}, Case{"quiet after its Hello", true}}) {
    SCOPED_TRACE(c.name);
    const size_t failed = lines.count_starting("PAIRING_ATTEMPT_FAIL: ");
    endpoint::Connection quiet = raw.connect(endpoint::own_addr(*ep));
    std::atomic<bool> admitted{false};
    std::optional<rt::JoinHandle<void>> quiet_task;
    if (c.hello) {
      quiet_task = raw.rt->spawn("quiet", quiet_after_hello(quiet, "home", &admitted));
      ASSERT_TRUE(eventually([&] { return admitted.load(); }, 30s))
          << "not admitted; the connection: " << close_reason(raw, quiet);
    }
    const auto held_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == failed + 1; }, 30s));
    const auto held = std::chrono::steady_clock::now() - held_from;
    // Far short of the whole ceremony's 60 s, with room for a loaded machine.
    EXPECT_LT(held, limits.step + 10s);
    EXPECT_TRUE(lines.has("PAIRING_ATTEMPT_FAIL: pairing wire io: joiner sent nothing within the "
                          "4s step bound"));

    // The code first: near a window's end it waits for the next window, which is no part of
    // the join's time.
    const std::string code = code_of(settled_step());
    const auto join_from = std::chrono::steady_clock::now();
    auto joined = runtime->block_on(join(*joiner_ep, "home", code, endpoint::own_addr(*ep),
                                         joiner_home.files(), limits));
    EXPECT_TRUE(joined) << joined.error().display();
    // Far inside the whole ceremony's 60 s, which a lock still held would take, with room for
    // a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - join_from, 20s);
    if (quiet_task) quiet_task->abort();
    // The joiner is through before the responder has recorded the join and let the lock go:
    // the next case's connection would be refused as busy.
    ASSERT_TRUE(eventually([&] { return !pairing->is_locked(); }, 30s));
  }
  EXPECT_EQ(lines.count_starting("PAIRING_TIMEOUT: "), 0u);
  serving.abort();
  runtime->block_on(endpoint::close(*joiner_ep));
  runtime->block_on(endpoint::close(*ep));
}

// Sends a Hello for `subnet` and reads the responder's answer.
rt::Task<wire::PairResult<wire::PairMsg>> hello_only(endpoint::Connection conn,
                                                     std::string subnet) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(wire::PairError::io(bi.error().message));
  auto hello = wire::encode_hello(subnet, totp::step_of(ceremony_now()), std::nullopt);
  if (auto w = co_await wire::write_frame(bi->first, std::move(hello)); !w) {
    co_return std::unexpected(w.error());
  }
  co_return co_await wire::read_frame(bi->second);
}

// Names and labels from a peer cannot forge a line of the responder's own.
TEST(PairHostTest, APeersTextIsEscapedInTheLinesItEnters) {
  LineCapture lines;
  Node responder;
  responder.hold_subnet("home");
  responder.start();
  RawClient raw;
  const std::string forged = "nosuch\nPAIRED: joiner ffff\u2026 recorded in subnet 'home'";
  auto answer = raw.rt->block_on(hello_only(raw.connect(responder.addr()), forged));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(eventually([&] { return lines.count_starting("PAIRING_ATTEMPT_FAIL: ") == 1; }));
  EXPECT_TRUE(lines.has("PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nosuch\\nPAIRED: "
                        "joiner ffff\u2026 recorded in subnet 'home'"));
  EXPECT_EQ(lines.count_starting("PAIRED: "), 0u);

  // A joiner's label (its Hello's intro, matching an earlier instance of that machine) in the
  // registry repair's notice.
  const std::string label = "laptop\r\x1b[2KPAIRED: forged";
  TempHome home;
  const fs::path registry_dir = home.identity_dir() / "registry";
  registry::SubnetRegistry reg;
  registry::Instance old;
  old.node = std::string(64, 'a');
  old.node_label = label;
  old.machine_id = std::string(64, 'd');
  reg.by_id["old"] = {old};
  put(registry_dir / "home.json", registry::write_text(reg).value());
  roster::RosterStore r;
  registryhost::repair_evict(r, "home", std::string(64, 'b'),
                             wire::Intro{label, std::string(64, 'd')}, registry_dir);
  ASSERT_EQ(lines.count_starting("MACHINE_REKEYED:home machine "), 1u);
  EXPECT_EQ(lines.count_starting("MACHINE_REKEYED:home machine 'laptop\\r\\x1b[2KPAIRED: forged' "),
            1u);
  for (const auto& line : lines.lines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

TEST(PairHostTest, AnUnreachableResponderIsNoSeedHolder) {
  auto runtime = std::move(*rt::Runtime::build(2, "connect-test"));
  auto ep = runtime->block_on(
      endpoint::bind(identity::generate_identity(), endpoint::RelaySetting::Disabled(), false,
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
      {PairError::totp_window(), K::ClockSkew,
       "TOTP step rejected \u2014 check this machine's clock"},
      {PairError::unknown_subnet("work"), K::UnknownSubnet, "responder holds no subnet 'work'"},
      {PairError::from_spake(spake::SpakeError::confirmation_failed()), K::WrongCode,
       "pairing confirmation failed (wrong code?)"},
      {PairError::responder_failed(), K::Other,
       "responder could not complete the pairing (a failure on its side, not a wrong code)"},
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
