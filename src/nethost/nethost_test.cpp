#include "nethost/nethost.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <functional>
#include <limits>

#include "net/pairing/ceremony.h"
#include "net/pairing/ntp.h"
#include "nethost/host_access_test_util.h"
#include "nethost/nethost_test_util.h"
#include "tests/support/eventually.h"

namespace qor::nethost {
namespace {

using namespace std::chrono_literals;
using endpoint::BindMode;
using endpoint::NetAddr;
using testing::FrameTap;
using HostPtr = std::shared_ptr<QuicNetHost>;

// One private data root for every host of this process: the pairing host reads it, and none
// of these tests pairs.
const testing::TempHome& shared_home() {
  static const testing::TempHome home;
  return home;
}

HostPtr start_host(BindMode mode = BindMode::Loopback(),
                   identity::IdentityKey key = identity::generate_identity(),
                   std::shared_ptr<const MeshSeedSource> mesh_seeds = nullptr,
                   std::chrono::milliseconds op_bound = std::chrono::milliseconds(OP_BOUND_MS)) {
  auto host = start(NetHostConfig{.files = shared_home().files(),
                                  .relay = endpoint::RelaySetting::Disabled(),
                                  .identity = key,
                                  .mesh_seeds = std::move(mesh_seeds),
                                  .bind = mode,
                                  .no_mdns = true,
                                  .op_bound = op_bound});
  if (!host) throw std::runtime_error(host.error().message);
  return *host;
}

NetAddr addr_of(QuicNetHost& host) {
  return endpoint::net_addr_from_json(host.addr_json()).value();
}

uint64_t next_seq(QuicNetHost& host) { return host.shared()->presence.lock()->next_seq(); }
uint64_t next_conn_id(QuicNetHost& host) { return host.shared()->next_conn_id.load(); }

using qor::testing::eventually;

// Threads of this process whose name is `name`.
size_t threads_named(std::string_view name) {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

std::string id_field(const Json& addr) { return addr.is_object() ? addr.value("id", "") : ""; }

TEST(NetHostTest, StartSetsTheNtpSwitchRunsTwoNamedWorkersAndKnowsItsId) {
  struct Case {
    const char* name;
    BindMode mode;
    bool ntp_on;
  };
  const Case cases[] = {
      {"loopback", BindMode::Loopback(), false},
      {"port 0", BindMode::Port(0), true},
      {"default", BindMode::Default(), true},
  };
  const size_t before = 0;
  ASSERT_TRUE(eventually([&] { return threads_named(kRuntimeThreadName) == before; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ntp::set_enabled(!c.ntp_on);
    auto key = identity::generate_identity();
    HostPtr host = start_host(c.mode, key);
    EXPECT_EQ(ntp::is_enabled(), c.ntp_on);
    EXPECT_EQ(threads_named(kRuntimeThreadName), before + 2);
    const std::string hex = identity::public_key_hex(key.public_key());
    EXPECT_EQ(host->node_id_hex(), hex);
    EXPECT_EQ(id_field(host->addr_json()), hex);
    EXPECT_FALSE(host->addr_json()["addrs"].empty());
    EXPECT_EQ(host->op_bound(), std::chrono::milliseconds(OP_BOUND_MS));
    host.reset();
    // A joined thread can linger in /proc for a moment after the join.
    EXPECT_TRUE(eventually([&] { return threads_named(kRuntimeThreadName) == before; }));
  }
  ntp::set_enabled(false);
}

TEST(NetHostTest, BindFailureIsAnErrorOfKindOtherAndLeavesNoWorkers) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  auto host = start(NetHostConfig{.identity = identity::generate_identity(),
                                  .bind = BindMode::Port(taken.local_endpoint().port()),
                                  .no_mdns = true});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, ErrorKind::Other);
  EXPECT_EQ(host.error().message.rfind("endpoint bind failed: ", 0), 0u) << host.error().message;
  EXPECT_TRUE(eventually([&] { return threads_named(kRuntimeThreadName) == 0; }));
}

TEST(NetHostTest, DurationsAndTheBoundTextAreWrittenAsDurations) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {10s, "10s"},      {1500ms, "1.5s"},   {500ms, "500ms"},  {1ms, "1ms"},
      {1500us, "1.5ms"}, {250us, "250µs"},   {7ns, "7ns"},      {0ns, "0ns"},
      {1s + 1ns, "1.000000001s"}, {90s, "90s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
  EXPECT_EQ(op_bound_exceeded_text(std::chrono::milliseconds(OP_BOUND_MS)),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) \u2014 failing as an "
            "ordinary per-peer error");
}

TEST(NetHostTest, BothHostsAdmitADialAndRecordItsEndAfterTheRowIsGone) {
  HostPtr a = start_host();
  HostPtr b = start_host();
  FrameTap tap_a, tap_b;
  a->subscribe_presence(tap_a.writer(), 0);
  b->subscribe_presence(tap_b.writer(), 0);

  auto info = b->dial(addr_of(*a));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (ConnInfo{1, a->node_id_hex()}));

  auto on_b = tap_b.next_event();
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, (msg::NetPresenceEvent{0, "connected", 1, a->node_id_hex()}));
  EXPECT_EQ(b->conn_count(), 1u);
  auto on_a = tap_a.next_event();
  ASSERT_TRUE(on_a);
  EXPECT_EQ(*on_a, (msg::NetPresenceEvent{0, "connected", 1, b->node_id_hex()}));
  EXPECT_EQ(a->conn_count(), 1u);  // the row is in before "connected" is written

  EXPECT_EQ(b->conn_info(1), (ConnInfo{1, a->node_id_hex()}));
  Json seen_from_b = b->remote_addr(1);
  EXPECT_EQ(id_field(seen_from_b), a->node_id_hex());
  EXPECT_EQ(seen_from_b["addrs"].size(), 1u);
  EXPECT_EQ(id_field(a->remote_addr(1)), b->node_id_hex());

  // The close reaches a at once; without it a would learn of the end only from its 60 s idle
  // time-out, far past the 10 s allowed here for a loaded machine.
  auto closing = std::chrono::steady_clock::now();
  b->close();
  auto end_on_a = tap_a.next_event(20s);
  ASSERT_TRUE(end_on_a) << "no disconnected within 20s";
  EXPECT_EQ(a->conn_count(), 0u);  // the row is out before "disconnected" is written
  EXPECT_EQ(*end_on_a, (msg::NetPresenceEvent{1, "disconnected", 1, b->node_id_hex()}));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  auto end_on_b = tap_b.next_event(20s);
  ASSERT_TRUE(end_on_b);
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_EQ(*end_on_b, (msg::NetPresenceEvent{1, "disconnected", 1, a->node_id_hex()}));

  EXPECT_TRUE(a->remote_addr(1).is_null());
  EXPECT_FALSE(b->conn_info(1));
  EXPECT_FALSE(tap_a.next(100ms));
}

TEST(NetHostTest, TheLoopbackRowIsMadeOnceWithoutAnEventAndOutlivesClose) {
  HostPtr a = start_host();
  HostPtr b = start_host();
  const ConnInfo own{1, a->node_id_hex()};
  EXPECT_EQ(a->dial_loopback(), own);
  EXPECT_EQ(a->dial_loopback(), own);
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(next_seq(*a), 0u);
  EXPECT_EQ(a->conn_info(1), own);
  EXPECT_TRUE(a->remote_addr(1).is_null());
  EXPECT_FALSE(a->conn_info(99));
  EXPECT_TRUE(a->remote_addr(99).is_null());

  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 2u);
  EXPECT_EQ(a->conn_count(), 2u);

  EXPECT_FALSE(a->dialed_conn_for_op(5));
  a->remember_dial_op(5, 1);
  a->remember_dial_op(5, 2);
  EXPECT_EQ(a->dialed_conn_for_op(5), 2u);
  a->remember_stream_op(5, 9);
  EXPECT_EQ(a->opened_stream_for_op(5), 9u);
  EXPECT_FALSE(a->opened_stream_for_op(6));

  a->close();
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  EXPECT_EQ(a->conn_info(1), own);
  EXPECT_EQ(a->dial_loopback(), own);
  EXPECT_EQ(a->dialed_conn_for_op(5), 2u);
  EXPECT_EQ(next_seq(*a), 2u);
}

TEST(NetHostTest, StreamOperationsKnowNoStreamYet) {
  HostPtr a = start_host();
  auto opened = a->open_stream(7);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (IoError{ErrorKind::NotFound, "no such conn 7"}));
  const uint8_t byte = 1;
  auto sent = a->send(9, std::span(&byte, 1), true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), (IoError{ErrorKind::NotFound, "no such stream 9"}));
  FrameTap tap;
  auto sub = a->subscribe_stream(3, tap.writer(), 0);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), (IoError{ErrorKind::NotFound, "no such stream 3"}));
  EXPECT_TRUE(a->streams().empty());
}

TEST(NetHostTest, FailedDialsLeaveNoRowNoIdAndNoEvent) {
  HostPtr b = start_host();
  // A peer that never answers: a UDP socket nobody reads.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto stranger = identity::generate_identity().public_key();
  NetAddr b_addr = addr_of(*b);

  struct Case {
    const char* name;
    NetAddr to;
    std::chrono::milliseconds bound;
    std::string expect_prefix;
  };
  const Case cases[] = {
      // Long enough for the host's next, honest dial to finish within it on a loaded machine
      // (or under a sanitizer); the silent peer still runs into it.
      {"peer never answers", NetAddr(stranger, {silent.local_endpoint()}), 2000ms,
       op_bound_exceeded_text(2000ms)},
      {"peer proves another id", NetAddr(stranger, b_addr.addrs), 5000ms, "connect failed: "},
      {"no address", NetAddr(stranger), 5000ms,
       "connect failed: no direct address known for endpoint "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is the host's from its start: a host of its own for each case.
    HostPtr a = start_host(BindMode::Loopback(), identity::generate_identity(), nullptr, c.bound);
    auto began = std::chrono::steady_clock::now();
    auto r = a->dial(c.to);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message.rfind(c.expect_prefix, 0), 0u) << r.error().message;
    // Room for a loaded machine; a dial not held to its bound would wait far longer.
    EXPECT_LT(took, c.bound + 5s);
    for (QuicNetHost* h : {a.get(), b.get()}) {
      EXPECT_EQ(h->conn_count(), 0u);
      EXPECT_EQ(next_seq(*h), 0u);
      EXPECT_EQ(next_conn_id(*h), 1u);
    }
    // The host then serves the next call normally (to a peer of its own, so that b stays as
    // the next case expects it).
    HostPtr next = start_host();
    auto ok = a->dial(addr_of(*next));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->conn_id, 1u);
  }
}

// Two members of "home" admit each other with the subnet verified; a member of another subnet and
// a host without seeds are refused, and the refusing side takes no id and records nothing.
TEST(NetHostTest, HostsWithAMeshSeedAdmitMembersOnlyAndRefuseOthersWithoutARecord) {
  auto source = [](std::string name, uint8_t fill) {
    return std::make_shared<const MeshSeedSource>([name, fill] {
      return std::vector<MeshSeed>{{name, Bytes(20, fill), 1, std::nullopt}};
    });
  };
  HostPtr a = start_host(BindMode::Loopback(), identity::generate_identity(), source("home", 7));
  HostPtr b = start_host(BindMode::Loopback(), identity::generate_identity(), source("home", 7));
  HostPtr other = start_host(BindMode::Loopback(), identity::generate_identity(),
                             source("work", 7));
  HostPtr open = start_host();

  auto refused = other->dial(addr_of(*a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (IoError{ErrorKind::Other, "seed-proof failed: peer is not a subnet member"}));
  // A host without seeds dialling in is admitted on its own side; a waits for an offer that
  // never comes and gives the connection nothing meanwhile.
  ASSERT_TRUE(open->dial(addr_of(*a)));
  for (QuicNetHost* h : {a.get(), other.get()}) {
    EXPECT_EQ(h->conn_count(), 0u);
    EXPECT_EQ(next_seq(*h), 0u);
    EXPECT_EQ(next_conn_id(*h), 1u);
  }

  // Nothing is to happen on a's side: a fixed pause gives a wrong admission the time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->conn_count(), 0u);

  auto admitted = b->dial(addr_of(*a));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(admitted->conn_id, 1u);
  EXPECT_EQ(admitted->remote_id_hex, a->node_id_hex());
  // The row goes in before its event is recorded: wait for both.
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1 && next_seq(*a) == 1; }));
  for (QuicNetHost* h : {a.get(), b.get()}) {
    auto conns = h->shared()->conns.lock();
    ASSERT_EQ(conns->size(), 1u);
    EXPECT_EQ(conns->begin()->first, 1u);
    EXPECT_EQ(conns->begin()->second.verified_subnets, std::set<std::string>{"home"});
  }
}

std::shared_ptr<const MeshSeedSource> home_seed() {
  return std::make_shared<const MeshSeedSource>(
      [] { return std::vector<MeshSeed>{{"home", Bytes(20, 7), 1, std::nullopt}}; });
}

// A client endpoint of its own, on a runtime of its own, that speaks "qor-core/net/0" and
// proves nothing unless told.
struct RawClient {
  std::unique_ptr<rt::Runtime> rt = std::move(*rt::Runtime::build(1, "test-client"));
  endpoint::Endpoint ep = rt->block_on(endpoint::bind(identity::generate_identity(),
                                                      endpoint::RelaySetting::Disabled(), true,
                                                      {Bytes(endpoint::kNetAlpn.begin(),
                                                             endpoint::kNetAlpn.end())},
                                                      BindMode::Loopback()))
                              .value();
  ~RawClient() { rt->block_on(endpoint::close(ep)); }
};

rt::Task<std::optional<endpoint::Connection>> connect_silent(endpoint::Endpoint ep, NetAddr addr) {
  auto c = co_await endpoint::connect_net(std::move(ep), std::move(addr));
  if (!c) co_return std::nullopt;
  co_return *c;
}

// `n` connections that never open the proof stream, made 50 at a time.
rt::Task<std::vector<endpoint::Connection>> connect_many_silent(endpoint::Endpoint ep,
                                                                NetAddr addr, size_t n) {
  rt::Handle h = co_await rt::current();
  std::vector<endpoint::Connection> out;
  while (out.size() < n) {
    std::vector<rt::JoinHandle<std::optional<endpoint::Connection>>> batch;
    for (size_t i = 0; i < 50 && out.size() + batch.size() < n; ++i) {
      batch.push_back(rt::spawn(h, "test-silent", connect_silent(ep, addr)));
    }
    for (auto& j : batch) {
      auto c = co_await j.join();
      if (!c || !*c) throw std::runtime_error("a silent peer could not connect");
      out.push_back(std::move(**c));
    }
  }
  co_return out;
}

// Opens the proof stream and sends `prefix` of a first message, never the rest.
rt::Task<std::optional<quic::BiStream>> start_proof(endpoint::Connection conn, Bytes prefix) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::nullopt;
  if (!prefix.empty() && !co_await bi->first.write_all(std::move(prefix))) co_return std::nullopt;
  co_return std::move(*bi);
}

// A peer that proves nothing is closed once the op bound has passed, whether it never opens the
// proof stream or opens it and stops within its first message; nothing of it is recorded.
TEST(NetHostTest, TheAcceptorClosesAPeerThatProvesNothingWithinTheBound) {
  const auto bound = 400ms;
  HostPtr a = start_host(BindMode::Loopback(), identity::generate_identity(), home_seed(), bound);
  RawClient client;
  struct Case {
    const char* what;
    std::optional<Bytes> sends;  // none: no stream at all
  };
  const Case cases[] = {
      {"never opens the stream", std::nullopt},
      {"half a length", Bytes{0, 0}},
      {"a length and part of its body", Bytes{0, 0, 0, 100, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Timed from before the connect: the acceptor's bound starts once it has accepted, which is
    // after this, however late this thread runs again once the connect has returned.
    const auto started = std::chrono::steady_clock::now();
    auto conn = client.rt->block_on(endpoint::connect_net(client.ep, addr_of(*a)));
    ASSERT_TRUE(conn) << conn.error().text();
    std::optional<quic::BiStream> stream;  // kept open until the end of the case
    if (c.sends) {
      stream = client.rt->block_on(start_proof(*conn, *c.sends));
      ASSERT_TRUE(stream);
    }
    // Without the bound the connection would stay until the 60 s idle time-out.
    auto closed = client.rt->block_on(rt::timeout(bound + 15s, conn->closed()));
    ASSERT_TRUE(closed) << "still open after the bound";
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, bound - 50ms);
    EXPECT_EQ(closed->kind, quic::CloseInfo::Kind::ApplicationClosed) << closed->text();
  }
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(next_seq(*a), 0u);
  EXPECT_EQ(next_conn_id(*a), 1u);
}

// Silent peers cost the acceptor only the bound: while 500 of them are held a member is admitted
// at once, and each of them is closed once its bound has passed.
TEST(NetHostTest, FiveHundredSilentPeersDoNotKeepAMemberOut) {
  // A member kept out would wait about this long; "at once" below is half of it, room for a
  // loaded machine's slow handshake.
  const auto bound = 10s;
  HostPtr a = start_host(BindMode::Loopback(), identity::generate_identity(), home_seed(), bound);
  HostPtr member = start_host(BindMode::Loopback(), identity::generate_identity(), home_seed());
  RawClient client;
  auto silent = client.rt->block_on(connect_many_silent(client.ep, addr_of(*a), 500));
  const auto all_connected = std::chrono::steady_clock::now();

  const auto dial_started = std::chrono::steady_clock::now();
  auto admitted = member->dial(addr_of(*a));
  const auto dial_took = std::chrono::steady_clock::now() - dial_started;
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_LT(dial_took, bound / 2);
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));

  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(silent.begin(), silent.end(), [](const endpoint::Connection& c) {
          return c.close_reason().has_value();
        });
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(bound + 15s)))
      << "silent peers still open after the bound";
  // Far short of the 60 s idle time-out that would close them without the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - all_connected, bound + 15s);
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(next_conn_id(*a), 2u);
  EXPECT_EQ(member->conn_count(), 1u);
}

TEST(NetHostTest, PairingAndUnknownAlpnConnectionsAreNeverAdmitted) {
  HostPtr a = start_host();
  auto client_rt = std::move(*rt::Runtime::build(1, "test-client"));
  auto client = client_rt->block_on(endpoint::bind(identity::generate_identity(),
                                                   endpoint::RelaySetting::Disabled(), true,
                                                   {Bytes{'x'}}, BindMode::Loopback()));
  ASSERT_TRUE(client);
  auto label = [](std::string_view s) { return Bytes(s.begin(), s.end()); };

  // A pairing connection goes to the responder, which waits for the joiner's hello: it stays
  // open, and outside the table, for as long as the client keeps it.
  auto pairing = client_rt->block_on(
      endpoint::connect(*client, addr_of(*a), label(wire::PAIR_ALPN)));
  ASSERT_TRUE(pairing) << pairing.error().text();
  ASSERT_TRUE(eventually([&] { return QuicNetHostTestAccess::pairing_busy(*a); }));
  EXPECT_FALSE(pairing->close_reason().has_value());
  EXPECT_EQ(a->conn_count(), 0u);
  pairing->close(0, std::string_view("bye"));

  auto unknown = client_rt->block_on(endpoint::connect(*client, addr_of(*a), label("other/0")));
  EXPECT_FALSE(unknown);

  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(next_seq(*a), 0u);
  EXPECT_EQ(next_conn_id(*a), 1u);
  client_rt->block_on(endpoint::close(*client));
}

TEST(NetHostTest, AHostDroppedWithoutCloseRecordsNothingFurther) {
  HostPtr a = start_host();
  HostPtr b = start_host();
  FrameTap tap_a;
  a->subscribe_presence(tap_a.writer(), 0);
  ASSERT_TRUE(b->dial(addr_of(*a)));
  ASSERT_TRUE(tap_a.next_event());

  std::shared_ptr<NetShared> b_state = b->shared();
  std::thread dropper = spawn_joinable("host-dropper", [&b] { b.reset(); });
  dropper.join();
  // No task of b ran after the drop: its row and its log stand as they were.
  EXPECT_EQ(b_state->conns.lock()->size(), 1u);
  EXPECT_EQ(b_state->presence.lock()->next_seq(), 1u);

  // Releasing the last of b closes the connection; a sees it end.
  b_state.reset();
  auto end_on_a = tap_a.next_event(20s);  // far inside the 60 s idle time-out
  ASSERT_TRUE(end_on_a);
  EXPECT_EQ(end_on_a->kind, "disconnected");
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST(NetHostTest, AStalledPresenceSubscriberHoldsNoWorkerAndTheNextOneMissesNothing) {
  HostPtr a = start_host();
  HostPtr b = start_host();
  testing::StalledClient stalled(150'000);
  a->subscribe_presence(stalled.writer(), 0);
  // Far more "connected" frames than the stalled socket has room for: the worker writing them
  // must give up on that client and go on admitting.
  constexpr uint64_t kDials = 200;
  for (uint64_t i = 0; i < kDials; ++i) {
    auto info = b->dial(addr_of(*a));
    ASSERT_TRUE(info) << "dial " << i << ": " << info.error().message;
  }
  ASSERT_TRUE(eventually([&] { return next_seq(*a) == kDials; }));
  EXPECT_EQ(a->conn_count(), kDials);
  ASSERT_TRUE(eventually([&] { return stalled.writer()->is_poisoned(); },
                         transport::SEND_BOUND + 10s));
  EXPECT_EQ(a->shared()->presence.lock()->subscriber(), nullptr);

  const uint64_t cursor = stalled.drain();
  EXPECT_LT(cursor, kDials);
  FrameTap fresh;
  a->subscribe_presence(fresh.writer(), cursor);
  for (uint64_t seq = cursor; seq < kDials; ++seq) {
    auto ev = fresh.next_event();
    ASSERT_TRUE(ev) << "missing seq " << seq;
    ASSERT_EQ(ev->seq, seq);
    EXPECT_EQ(ev->kind, "connected");
  }
}

// Twenty clients that subscribe to a full log and never read, then one that reads a little now
// and then, all while the host and a peer dial each other: every dial is admitted in its usual
// time, measured first with nobody subscribed, and each of those clients is cut off on its own.
TEST(NetHostTest, StalledAndSlowPresenceSubscribersDelayNoDial) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  HostPtr a = start_host();
  HostPtr b = start_host();
  {
    auto log = a->shared()->presence.lock();
    for (uint64_t i = 0; i < PRESENCE_CAPACITY; ++i) {
      log->record("connected", 1'000'000 + i, std::string(64, '0'));
    }
  }
  // Both ways: the subscribed host admits what it dials and what dials it.
  bool outward = false;
  auto timed_dial = [&] {
    outward = !outward;
    const auto started = Clock::now();
    auto info = outward ? a->dial(addr_of(*b)) : b->dial(addr_of(*a));
    EXPECT_TRUE(info) << info.error().message;
    return Clock::now() - started;
  };
  Clock::duration usual{};
  for (int i = 0; i < 10; ++i) usual = std::max(usual, timed_dial());

  std::vector<std::unique_ptr<testing::StalledClient>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<testing::StalledClient>());
  testing::SlowClient slow(16 * 1024, 200ms);
  // Each client subscribes from a thread of its own, as each has a connection thread of its
  // own, which waits there until that client's replay is out or the client is cut off.
  std::atomic<size_t> subscribed{0};
  std::vector<std::thread> subscribers;
  for (size_t i = 0; i <= stalled.size(); ++i) {
    const transport::ConnWriterRef writer = i < stalled.size() ? stalled[i]->writer()
                                                               : slow.writer();
    const testing::StalledClient* before = i > 0 ? stalled[i - 1].get() : nullptr;
    subscribers.push_back(spawn_joinable("subscriber", [&a, &subscribed, writer, before, i] {
      // Paced on purpose: the subscribers come one by one while the dials go on.
      std::this_thread::sleep_for(static_cast<int>(i) * 100ms);
      // And each only once the host writes to the one before it: a subscription replaced
      // before its replay began is dropped unwritten, and that client is never cut off.
      if (before) {
        EXPECT_TRUE(eventually([before] { return before->written_to(); }, 20s));
      }
      a->subscribe_presence(writer, 0);
      ++subscribed;
    }));
  }
  Clock::duration longest{};
  int dials = 0;
  const auto until = Clock::now() + 3s;
  while (subscribed < subscribers.size() || Clock::now() < until) {
    longest = std::max(longest, timed_dial());
    ++dials;
    std::this_thread::sleep_for(10ms);  // paced on purpose: dials all along the subscriptions
  }
  for (std::thread& t : subscribers) t.join();
  std::cout << "dials: " << dials << ", longest " << ms(longest).count() << " ms; usual (alone) "
            << ms(usual).count() << " ms\n";
  // A dial that waited on a stalled subscriber would wait out its SEND_BOUND (2 s); 1 s is room
  // for a loaded machine's pauses and still well short of that.
  EXPECT_LT(longest, usual + 1s);

  for (auto& client : stalled) {
    EXPECT_TRUE(eventually([&] { return client->writer()->is_poisoned(); },
                           transport::SEND_BOUND + 10s));
  }
  EXPECT_TRUE(
      eventually([&] { return slow.writer()->is_poisoned(); }, transport::SEND_BOUND + 10s));
  EXPECT_EQ(a->shared()->presence.lock()->subscriber(), nullptr);
  EXPECT_TRUE(slow.events(20s).has_value());
}

TEST(NetHostTest, RunningOutOfConnIdsIsAStop) {
  HostPtr a = start_host();
  a->shared()->next_conn_id.store(std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(a->dial_loopback(), FatalStop);
  EXPECT_EQ(a->shared()->conns.lock()->size(), 0u);
}

}  // namespace
}  // namespace qor::nethost
