#include "net/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/mutex.h"
#include "net/mdns_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/mdns_socket.h"

namespace qor::mdns {

namespace {

using namespace std::chrono_literals;

identity::PublicKeyBytes random_id() {
  return identity::generate_identity().public_key().bytes();
}

constexpr qor::testing::Eventually eventually{5s, 10ms};

// Anyone on the link: a plain UDP socket that sends to the group on the loopback interface
// and reads what comes back to it. Bound to `source` (any 127/8 address is this machine's on
// Linux) and `port` (5353, as every responder, or any other), and with `in_group` to port 5353
// and the group on loopback, so that it also hears the queries the agents multicast.
class RawPeer {
 public:
  explicit RawPeer(const char* source = "0.0.0.0", bool in_group = false, uint16_t port = 0)
      : sock_(in_group ? "0.0.0.0" : source, in_group ? kPort : port) {
    if (in_group) sock_.join_on_loopback();
  }
  void send(const Message& m) {
    send_to(m, SocketAddr(asio::ip::make_address("224.0.0.251"), kPort));
  }
  void send_to(const Message& m, const SocketAddr& to) {
    Bytes b = write(m);
    ::sendto(sock_.fd(), b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  std::optional<Message> receive(std::chrono::milliseconds wait, SocketAddr* from = nullptr) {
    pollfd p{sock_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    uint8_t buf[kMaxPacket];
    SocketAddr sender;
    socklen_t len = static_cast<socklen_t>(sender.capacity());
    ssize_t n = ::recvfrom(sock_.fd(), buf, sizeof buf, 0, sender.data(), &len);
    if (n <= 0) return std::nullopt;
    sender.resize(len);
    if (from) *from = sender;
    auto m = parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!m) return std::nullopt;
    return *m;
  }
  // Sends `q` and waits for the answer to it, asking again every quarter second within `wait`:
  // every process of this machine shares the group, so a datagram may be lost on a busy one.
  std::optional<Message> ask(const Message& q, std::chrono::milliseconds wait = 2s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      send(q);
      const auto round = std::chrono::steady_clock::now() + 250ms;
      while (std::chrono::steady_clock::now() < round) {
        auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            round - std::chrono::steady_clock::now()));
        if (m && m->is_response() && m->id == q.id) return m;
      }
    }
    return std::nullopt;
  }
  // The answers that come within `wait`.
  size_t count_answers(std::chrono::milliseconds wait) {
    size_t n = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (m && m->is_response()) ++n;
    }
    return n;
  }

 private:
  qor::testing::MdnsSocket sock_;
};

class MdnsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_multicast_interface())
      GTEST_SKIP() << "no multicast-capable interface on this machine";
    rt_ = rt::Runtime::build(2, "qor-test").value();
  }
  std::shared_ptr<Agent> agent(identity::PublicKeyBytes id, std::vector<SocketAddr> addrs) {
    auto a = Agent::start(rt_->handle().context(), id, addrs, [addrs] { return addrs; });
    EXPECT_EQ(a->unavailable(), "");
    return a;
  }
  std::vector<SocketAddr> resolve_now(std::shared_ptr<Agent> a, identity::PublicKeyBytes id,
                                      rt::Clock::duration wait = kLookupWait) {
    auto r = rt_->block_on(resolve(std::move(a), id, wait));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::vector<SocketAddr>{});
  }
  // Spawns a lookup and waits until the agent counts it among the waiting ones.
  rt::JoinHandle<Result<std::vector<SocketAddr>>> waiting_lookup(std::shared_ptr<Agent> a,
                                                                 identity::PublicKeyBytes id,
                                                                 rt::Clock::duration wait) {
    const size_t before = AgentTestAccess::waiting_lookups(*a);
    auto h = rt_->spawn("lookup", resolve(a, id, wait));
    EXPECT_TRUE(eventually([&] { return AgentTestAccess::waiting_lookups(*a) > before; }));
    return h;
  }
  std::unique_ptr<rt::Runtime> rt_;
};

const SocketAddr kAddrA(asio::ip::make_address("127.0.0.1"), 4000);

TEST_F(MdnsAgentTest, AnAgentAnswersForItsIdAndALookupFindsIt) {
  const auto id_a = random_id();
  auto a = agent(id_a, {kAddrA});
  auto b = agent(random_id(), {});
  // Anyone asking by a one-shot query gets the answer back at its own port.
  RawPeer peer;
  auto answer = peer.ask(query(id_a, 9));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 9u);
  EXPECT_EQ(sightings(*answer), (std::vector<Sighting>{{id_a, ip_port_of(kAddrA), 10}}));
  EXPECT_FALSE(peer.ask(query(random_id(), 10), 600ms).has_value());  // nobody has that id

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_now(b, id_a), std::vector<SocketAddr>{kAddrA});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the lookup's bound is 3 s
  EXPECT_EQ(b->cached(id_a), std::vector<SocketAddr>{kAddrA});
  // Nothing answers for an id nobody has: the lookup ends at its bound, empty.
  EXPECT_TRUE(resolve_now(b, random_id(), 600ms).empty());
}

TEST_F(MdnsAgentTest, AClosedAgentIsForgottenAfterItsGoodbye) {
  const auto id_a = random_id();
  auto a = agent(id_a, {kAddrA});
  auto b = agent(random_id(), {});
  ASSERT_EQ(resolve_now(b, id_a), std::vector<SocketAddr>{kAddrA});
  a->close();
  EXPECT_TRUE(eventually([&] { return b->cached(id_a).empty(); }));
  EXPECT_TRUE(resolve_now(b, id_a, 600ms).empty());  // and no longer answers
}

TEST_F(MdnsAgentTest, AnAgentReannouncesWhenItsAddressesChange) {
  const auto id_a = random_id();
  const SocketAddr moved(asio::ip::make_address("127.0.0.2"), 4100);
  auto current = std::make_shared<Mutex<std::vector<SocketAddr>>>(std::vector<SocketAddr>{kAddrA});
  auto a = Agent::start(rt_->handle().context(), id_a, {kAddrA},
                        [current]() -> std::optional<std::vector<SocketAddr>> {
                          return *current->lock();
                        });
  auto b = agent(random_id(), {});
  ASSERT_EQ(resolve_now(b, id_a), std::vector<SocketAddr>{kAddrA});
  *current->lock() = {moved};
  // Within one check of the addresses the old one says goodbye and the new one is announced.
  EXPECT_TRUE(eventually([&] { return b->cached(id_a) == std::vector<SocketAddr>{moved}; },
                         kRecheckInterval + 3s));
}

TEST_F(MdnsAgentTest, WhatNobodyAskedForAndOurOwnIdAreNotKept) {
  const auto own = random_id();
  auto b = agent(own, {});
  RawPeer peer("127.0.0.1", false, kPort);
  const std::vector<IpPort> addrs = {ip_port_of(kAddrA)};
  // A flood of announcements for ids nobody looks up.
  for (int i = 0; i < 200; ++i) peer.send(advertisement(random_id(), addrs, 120));
  // Somebody claims our own id while we look it up: never taken.
  auto own_lookup = waiting_lookup(b, own, 800ms);
  peer.send(advertisement(own, addrs, 120));
  auto own_found = rt_->block_on(own_lookup.join());
  ASSERT_TRUE(own_found.has_value() && own_found->has_value());
  EXPECT_TRUE(own_found->value().empty());
  EXPECT_EQ(AgentTestAccess::cached_ids(*b), 0u);
}

TEST_F(MdnsAgentTest, TheCacheIsBoundedInIdsAndInAddressesPerId) {
  auto b = agent(random_id(), {});
  RawPeer peer("127.0.0.1", false, kPort);
  // More lookups at once than the cache holds, each answered.
  std::vector<identity::PublicKeyBytes> ids;
  std::vector<rt::JoinHandle<Result<std::vector<SocketAddr>>>> lookups;
  for (size_t i = 0; i < kMaxCachedIds + 10; ++i) {
    ids.push_back(random_id());
    lookups.push_back(rt_->spawn("lookup", resolve(b, ids.back(), 10s)));
  }
  ASSERT_TRUE(
      eventually([&] { return AgentTestAccess::waiting_lookups(*b) == kMaxCachedIds; }));
  // Every process of this machine shares the group, and an agent reads a bounded number of
  // packets a second: a datagram may be lost, so what is still unanswered is answered again,
  // a round at a time (a round every poll would itself pass the agent's read budget).
  const auto answered_all = [&] {
    size_t unanswered = 0;
    for (const auto& id : ids) {
      if (!b->cached(id).empty()) continue;
      ++unanswered;
      peer.send(advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120));
    }
    return unanswered <= ids.size() - kMaxCachedIds;  // the refused lookups' ids stay unknown
  };
  for (int round = 0; round < 30 && !answered_all(); ++round) {
    eventually([&] { return AgentTestAccess::waiting_lookups(*b) == 0; }, 250ms);
  }
  size_t found = 0;
  for (auto& l : lookups) {
    auto r = rt_->block_on(l.join());
    if (r && r->has_value() && !r->value().empty()) ++found;
  }
  EXPECT_GE(found, kMaxCachedIds);
  EXPECT_LE(AgentTestAccess::cached_ids(*b), kMaxCachedIds);

  // One id answered with more addresses than an entry keeps; the address a dial proved stays
  // however many newer ones come.
  const auto id = random_id();
  auto lookup = waiting_lookup(b, id, 10s);
  ASSERT_TRUE(eventually([&] {
    if (!b->cached(id).empty()) return true;
    peer.send(advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120));
    return false;
  }));
  ASSERT_TRUE(rt_->block_on(lookup.join()).has_value());
  b->proven(id, kAddrA);
  Message many = advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120);
  many.additionals.clear();
  for (int i = 0; i < 40; ++i) {
    Record r = advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120).additionals[0];
    r.ip[3] = static_cast<uint8_t>(i + 2);
    many.additionals.push_back(r);
  }
  ASSERT_TRUE(eventually([&] {
    if (b->cached(id).size() == kMaxAddrsPerId) return true;
    peer.send(many);  // again, should the datagram have been lost
    return false;
  }));
  EXPECT_EQ(b->cached(id).front(), kAddrA);  // proven: first, and not pushed out
}

// A forger on the peer's own machine answers from the peer's own address, so that "the sender
// holding the most" is the peer itself: its true address, oldest, is pushed out before any dial
// proved it. The dial's proof brings it back, first, and no answer from anyone pushes a proven
// address out; an entry of proven addresses alone takes no newcomer.
TEST_F(MdnsAgentTest, AProvenAddressComesBackAndNoAnswerFromAnySenderPushesItOut) {
  const auto id = random_id();
  auto b = agent(random_id(), {});
  auto lookup = waiting_lookup(b, id, 20s);
  const SocketAddr owner(asio::ip::make_address("127.0.0.1"), kPort);
  const auto answer = [&](const SocketAddr& a) {
    AgentTestAccess::receive(*b, owner,
                             write(advertisement(id, std::vector<IpPort>{ip_port_of(a)}, 120)));
  };
  const auto forged = [](size_t i) {
    return SocketAddr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(i));
  };
  const auto holds = [&](const SocketAddr& a) {
    const auto found = b->cached(id);
    return std::find(found.begin(), found.end(), a) != found.end();
  };
  answer(kAddrA);
  for (size_t i = 1; i <= kMaxAddrsPerId; ++i) answer(forged(i));
  ASSERT_FALSE(holds(kAddrA));  // the case a proof must survive
  b->proven(id, kAddrA);
  ASSERT_EQ(b->cached(id).size(), kMaxAddrsPerId);
  EXPECT_EQ(b->cached(id).front(), kAddrA);
  for (size_t i = kMaxAddrsPerId + 1; i <= 3 * kMaxAddrsPerId; ++i) answer(forged(i));
  EXPECT_EQ(b->cached(id).front(), kAddrA);
  EXPECT_EQ(b->cached(id).size(), kMaxAddrsPerId);

  // Every address proven: a newcomer is not taken, whoever sends it.
  for (const auto& a : b->cached(id)) b->proven(id, a);
  const auto all_proven = b->cached(id);
  answer(forged(1000));
  AgentTestAccess::receive(*b, SocketAddr(asio::ip::make_address("127.0.0.3"), kPort),
                           write(advertisement(id, std::vector<IpPort>{ip_port_of(forged(1001))},
                                               120)));
  EXPECT_EQ(b->cached(id), all_proven);
  b->close();  // ends the lookup
  (void)rt_->block_on(lookup.join());
}

// Who may be answered, and which answered addresses a dial may try: a table of this machine's
// networks and of senders near and far.
TEST(MdnsLink, OnlyTheLocalLinkIsHeardAndNoAnswerPointsTheDialAtAGroupOrAnotherHostsLoopback) {
  const auto ip = [](const char* a) { return asio::ip::make_address(a); };
  const std::vector<LocalNet> nets = {{ip("127.0.0.1"), 8, true},
                                      {ip("192.168.1.10"), 24, false},
                                      {ip("fe80::10"), 64, false},
                                      {ip("2001:db8::10"), 64, false},
                                      {ip("::1"), 128, true}};
  struct Heard {
    const char* from;
    bool on_link;
  };
  for (const auto& c : std::vector<Heard>{{"192.168.1.77", true},
                                          {"192.168.1.10", true},   // this machine
                                          {"127.0.0.1", true},
                                          {"169.254.7.7", true},    // link-local
                                          {"fe80::99", true},
                                          {"2001:db8::99", true},
                                          {"::1", true},
                                          {"192.168.2.1", false},   // another subnet: routed
                                          {"8.8.8.8", false},
                                          {"10.0.0.1", false},
                                          {"2001:db9::1", false}}) {
    EXPECT_EQ(on_link(ip(c.from), nets), c.on_link) << c.from;
  }
  struct Dialled {
    const char* addr;
    const char* from;
    bool may;
  };
  for (const auto& c : std::vector<Dialled>{{"192.168.1.20", "192.168.1.77", true},
                                            {"10.1.2.3", "192.168.1.77", true},
                                            {"127.0.0.1", "127.0.0.1", true},
                                            {"127.0.0.1", "192.168.1.10", true},  // this machine
                                            {"::1", "fe80::10", true},
                                            {"::1", "fe80::10%1", true},
                                            {"127.0.0.1", "192.168.1.77", false},  // another host's
                                            {"::1", "fe80::99", false},
                                            {"127.0.0.9", "2001:db8::99", false},
                                            {"192.168.1.255", "192.168.1.77", false},  // broadcast
                                            {"192.168.1.255", "127.0.0.1", false}}) {
    EXPECT_EQ(may_dial(ip(c.addr), ip(c.from), nets), c.may) << c.addr << " from " << c.from;
  }
}

TEST_F(MdnsAgentTest, AFloodOfQueriesFromOneSenderDoesNotSilenceTheAnswersToOthers) {
  const auto id_a = random_id();
  auto a = agent(id_a, {kAddrA});
  RawPeer flooder;
  RawPeer other("127.0.0.2");
  // More than the agent answers in a second in all, paced so that the socket's buffer keeps
  // them: the limit under test is the agent's, not the kernel's.
  for (int i = 0; i < 2 * static_cast<int>(kMaxAnswersPerSecond); ++i) {
    flooder.send(query(id_a, static_cast<uint16_t>(i)));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  auto answer = other.ask(query(id_a, 7));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 7u);
  // The flooder gets a few answers, far fewer than it asked for: no amplifier.
  EXPECT_LE(flooder.count_answers(500ms), kMaxAnswersPerSender);
}

TEST_F(MdnsAgentTest, AFloodOfPacketsIsReadOnlyUpToTheBudgetAndReadingResumes) {
  const auto id_a = random_id();
  auto a = agent(id_a, {kAddrA});
  // The flood goes to the agent's own query socket, found from a query it sends, so that the
  // agents of other tests on this machine do not hear it.
  RawPeer listener("0.0.0.0", true);
  const auto sought = random_id();
  auto lookup = rt_->spawn("lookup", resolve(a, sought, 300ms));
  SocketAddr query_socket;
  for (int i = 0; i < 50; ++i) {
    auto q = listener.receive(100ms, &query_socket);
    if (q && asks_for(*q, sought)) break;
    query_socket = SocketAddr();
  }
  ASSERT_NE(query_socket.port(), 0);
  (void)rt_->block_on(lookup.join());
  RawPeer flooder;
  const auto before = AgentTestAccess::packets_read(*a);
  // Five seconds' worth in half a second, paced so that the agent could keep up with them all.
  const Message noise = query(random_id(), 1);
  for (size_t i = 0; i < 5 * kMaxPacketsPerSecond; ++i) {
    flooder.send_to(noise, query_socket);
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  // The flood reached the agent, which never read more than a second's worth of it within one
  // second of its own clock, however long the sending took.
  ASSERT_TRUE(eventually([&] { return AgentTestAccess::packets_read(*a) > before; }));
  EXPECT_LE(AgentTestAccess::most_read_in_a_second(*a), kMaxPacketsPerSecond);
  // Once the second is over it reads, and answers, again: asked until then, and 2 s more.
  RawPeer asker("127.0.0.4");
  auto answer = asker.ask(query(id_a, 5), 3s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 5u);
}

TEST_F(MdnsAgentTest, AddressesClaimedForEverDoNotKeepTheTrueAnswerOut) {
  const auto id_a = random_id();
  auto b = agent(random_id(), {});
  RawPeer stranger("127.0.0.3", false, kPort);
  auto lookup = waiting_lookup(b, id_a, 2s);
  // Someone fills the entry with addresses that nobody serves, for the longest TTL there is.
  std::vector<IpPort> false_addrs;
  for (uint8_t i = 0; i < kMaxAddrsPerId; ++i) {
    false_addrs.push_back(ip_port_of(
        SocketAddr(asio::ip::address_v4(asio::ip::address_v4::bytes_type{10, 9, 9, i}), 4000)));
  }
  stranger.send(advertisement(id_a, false_addrs, 0x7FFFFFFF));
  ASSERT_TRUE(eventually([&] { return b->cached(id_a).size() == kMaxAddrsPerId; }));
  // The true answer comes to a one-shot query, with the short TTL of such answers.
  RawPeer responder("127.0.0.1", false, kPort);
  auto legacy = response_to(query(id_a, 1), id_a, std::vector<IpPort>{ip_port_of(kAddrA)}, 120,
                            true);
  responder.send(*legacy);
  EXPECT_TRUE(eventually([&] {
    auto found = b->cached(id_a);
    return std::find(found.begin(), found.end(), kAddrA) != found.end();
  }, 2s));
  EXPECT_EQ(b->cached(id_a).size(), kMaxAddrsPerId);
  (void)rt_->block_on(lookup.join());
}

TEST_F(MdnsAgentTest, TheFirstToAnswerALookupDoesNotDecideAloneWhereTheDialGoes) {
  const auto id_a = random_id();
  auto b = agent(random_id(), {});
  RawPeer listener("0.0.0.0", true);
  const SocketAddr false_addr(asio::ip::make_address("10.9.9.9"), 4000);
  std::thread stranger_and_owner([&] {
    // Anyone who hears the multicast query can answer it at once; the owner's answer comes a
    // little later.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      SocketAddr asker;
      auto q = listener.receive(100ms, &asker);
      if (!q || !asks_for(*q, id_a)) continue;
      listener.send_to(*response_to(*q, id_a, std::vector<IpPort>{ip_port_of(false_addr)}, 120,
                                    true),
                       asker);
      std::this_thread::sleep_for(20ms);
      listener.send_to(*response_to(*q, id_a, std::vector<IpPort>{ip_port_of(kAddrA)}, 120, true),
                       asker);
      return;
    }
  });
  auto found = resolve_now(b, id_a);
  stranger_and_owner.join();
  EXPECT_NE(std::find(found.begin(), found.end(), kAddrA), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), false_addr), found.end());
}

TEST_F(MdnsAgentTest, LookupsAreBoundedShareTheirQueriesAndEndAtAClose) {
  auto b = agent(random_id(), {});
  RawPeer listener("0.0.0.0", true);
  // Many lookups of one id: the queries on the link are those of one lookup.
  const auto id = random_id();
  std::vector<rt::JoinHandle<Result<std::vector<SocketAddr>>>> same;
  for (int i = 0; i < 20; ++i) same.push_back(rt_->spawn("same", resolve(b, id, 800ms)));
  std::set<uint16_t> queries;  // by message id: one query goes out on every interface
  const auto until = std::chrono::steady_clock::now() + 700ms;
  while (std::chrono::steady_clock::now() < until) {
    auto m = listener.receive(50ms);
    if (m && asks_for(*m, id)) queries.insert(m->id);
  }
  EXPECT_LE(queries.size(), 2u);  // at 0 ms and (on a loaded machine) 1 s, not 20 of each
  for (auto& l : same) (void)rt_->block_on(l.join());

  // Lookups of more ids than the cache can hold: one past the bound is refused at once, and
  // says so; one of an id already waiting still gets in.
  std::vector<identity::PublicKeyBytes> ids;
  std::vector<rt::JoinHandle<Result<std::vector<SocketAddr>>>> waiting;
  for (size_t i = 0; i < kMaxCachedIds; ++i) {
    ids.push_back(random_id());
    waiting.push_back(rt_->spawn("waiting", resolve(b, ids.back(), 10s)));
  }
  ASSERT_TRUE(
      eventually([&] { return AgentTestAccess::waiting_lookups(*b) == kMaxCachedIds; }));
  auto started = std::chrono::steady_clock::now();
  auto refused = rt_->block_on(resolve(b, random_id(), 10s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kTooManyLookups);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the 10 s of a waiting lookup
  auto again = waiting_lookup(b, ids[0], 10s);
  // A close ends the lookups that wait, at once.
  started = std::chrono::steady_clock::now();
  b->close();
  waiting.push_back(std::move(again));
  for (auto& l : waiting) {
    auto r = rt_->block_on(l.join());
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_TRUE(r->value().empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// CPU time of this process so far.
std::chrono::microseconds cpu_used() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A stranger's goodbye for the true address, or an answer claiming a TTL with its top bit set
// (which readers once took as 0), coming while the lookup gathers its answers.
TEST_F(MdnsAgentTest, AForgedGoodbyeOrEndlessTtlLeavesTheTrueAddressToTheDial) {
  struct Case {
    uint32_t ttl;
    bool expires_soon;
  };
  for (const auto& c : std::vector<Case>{{0, true}, {0x80000000u, false}, {0xFFFFFFFFu, false}}) {
    SCOPED_TRACE(c.ttl);
    const auto id_a = random_id();
    auto b = agent(random_id(), {});
    RawPeer owner("127.0.0.1", false, kPort);
    RawPeer stranger("127.0.0.3", false, kPort);
    // A lookup bound far past the settle time, so that a loaded machine cannot blur the two.
    constexpr auto kWait = 4 * kLookupWait;
    auto lookup = waiting_lookup(b, id_a, kWait);
    const auto started = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_used();
    owner.send(advertisement(id_a, std::vector<IpPort>{ip_port_of(kAddrA)}, 120));
    stranger.send(advertisement(id_a, std::vector<IpPort>{ip_port_of(kAddrA)}, c.ttl));
    auto found = rt_->block_on(lookup.join());
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(found->value(), std::vector<SocketAddr>{kAddrA});
    // Found once the answers settled, not at the lookup's bound, and without spinning meanwhile.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerSettle + kWait / 2);
    EXPECT_LT(cpu_used() - cpu_before, 500ms);
    if (c.expires_soon) {
      EXPECT_TRUE(eventually([&] { return b->cached(id_a).empty(); }, kGoodbyeGrace + 3s));
    } else {
      // Nothing to wait on: the address must simply still be there past a goodbye's grace.
      std::this_thread::sleep_for(kGoodbyeGrace + 300ms);
      EXPECT_EQ(b->cached(id_a), std::vector<SocketAddr>{kAddrA});
    }
  }
}

// A lookup that nobody answers waits for its next query, asking again after 1 s and then at
// doubling gaps, and costs almost no CPU meanwhile.
TEST_F(MdnsAgentTest, AnUnansweredLookupBacksOffAndDoesNotSpin) {
  auto b = agent(random_id(), {});
  RawPeer listener("0.0.0.0", true);
  const auto id = random_id();
  const auto cpu_before = cpu_used();
  auto lookup = rt_->spawn("lookup", resolve(b, id, 3500ms));
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::set<uint16_t> seen;
  const auto until = std::chrono::steady_clock::now() + 3400ms;
  while (std::chrono::steady_clock::now() < until) {
    auto m = listener.receive(50ms);
    // By message id: one query goes out on every interface.
    if (m && asks_for(*m, id) && seen.insert(m->id).second) {
      asked.push_back(std::chrono::steady_clock::now());
    }
  }
  auto r = rt_->block_on(lookup.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(r->value().empty());
  EXPECT_LT(cpu_used() - cpu_before, 500ms);
  ASSERT_EQ(asked.size(), 3u);  // at 0, 1 and 3 s
  EXPECT_GE(asked[1] - asked[0], 900ms);
  EXPECT_GE(asked[2] - asked[1], 1900ms);
}

// Answers count only from port 5353, where every responder sends them.
TEST_F(MdnsAgentTest, AnswersFromAnotherPortThan5353AreIgnored) {
  struct Case {
    uint16_t port;
    bool used;
  };
  for (const auto& c : std::vector<Case>{{kPort, true}, {0, false}, {5354, false}}) {
    SCOPED_TRACE(c.port);
    const auto id_a = random_id();
    auto b = agent(random_id(), {});
    RawPeer sender("127.0.0.3", false, c.port);
    auto lookup = waiting_lookup(b, id_a, 800ms);
    sender.send(advertisement(id_a, std::vector<IpPort>{ip_port_of(kAddrA)}, 120));
    auto found = rt_->block_on(lookup.join());
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(found->value().empty(), !c.used);
    EXPECT_EQ(b->cached(id_a).empty(), !c.used);
  }
}

// What arrives from off the local link is not used, whatever it says. (No socket here can send
// from such an address, so the datagram is handed to the agent as its group socket reads it.)
TEST_F(MdnsAgentTest, APacketFromOffTheLinkIsIgnored) {
  struct Case {
    const char* from;
    bool used;
  };
  for (const auto& c :
       std::vector<Case>{{"127.0.0.1", true}, {"8.8.8.8", false}, {"2001:db9::1", false}}) {
    SCOPED_TRACE(c.from);
    const auto id_a = random_id();
    auto b = agent(random_id(), {});
    auto lookup = waiting_lookup(b, id_a, 3s);
    // An address that any sender may name (a loopback one would be refused for its own reason).
    const SocketAddr lan(asio::ip::make_address("10.1.2.3"), 4000);
    const Bytes answer = write(advertisement(id_a, std::vector<IpPort>{ip_port_of(lan)}, 120));
    AgentTestAccess::receive(*b, SocketAddr(asio::ip::make_address(c.from), kPort), answer);
    EXPECT_EQ(b->cached(id_a).empty(), !c.used);
    b->close();  // ends the lookup
    (void)rt_->block_on(lookup.join());
  }
}

// A proven address leaves only through a failed dial: a goodbye or a TTL of 1 for it, from the
// owner's own source (a forger on the peer's machine) or from a stranger, only marks it to be
// proven again, which keeps it first. The same word for an unproven address still makes it go,
// so a node that left is dropped as quickly as before; a new proof clears the mark.
TEST_F(MdnsAgentTest, AProvenAddressIsOnlyAskedToBeProvenAgainNeverForgottenOnAnyonesWord) {
  struct Case {
    const char* what;
    const char* from;
    uint32_t ttl;
  };
  const Case cases[] = {
      {"a goodbye from the owner's source", "127.0.0.1", 0},
      {"a TTL of 1 from the owner's source", "127.0.0.1", 1},
      {"a goodbye from a stranger", "127.0.0.3", 0},
  };
  const SocketAddr kAddrB(asio::ip::make_address("127.0.0.1"), 4001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = random_id();
    auto b = agent(random_id(), {});
    auto lookup = waiting_lookup(b, id, 20s);
    const SocketAddr owner(asio::ip::make_address("127.0.0.1"), kPort);
    const SocketAddr sender(asio::ip::make_address(c.from), kPort);
    AgentTestAccess::receive(*b, owner, write(advertisement(id, std::vector<IpPort>{
                                                  ip_port_of(kAddrA), ip_port_of(kAddrB)}, 120)));
    b->proven(id, kAddrA);
    ASSERT_EQ(b->cached(id), (std::vector<SocketAddr>{kAddrA, kAddrB}));
    AgentTestAccess::receive(*b, sender, write(advertisement(id, std::vector<IpPort>{
                                                   ip_port_of(kAddrA), ip_port_of(kAddrB)}, c.ttl)));
    // The unproven one goes once the word's own time is up; the proven one stays, first.
    EXPECT_TRUE(eventually([&] { return b->cached(id) == std::vector<SocketAddr>{kAddrA}; },
                kGoodbyeGrace + 5s));
    b->proven(id, kAddrA);
    EXPECT_EQ(b->cached(id), std::vector<SocketAddr>{kAddrA});
    // A dial to it that failed is what removes it.
    b->forget(id, {kAddrA});
    EXPECT_TRUE(b->cached(id).empty());
    b->close();
    (void)rt_->block_on(lookup.join());
  }
}

// A forger on the peer's machine answers from the peer's own source with a crowd of addresses:
// whether its answer comes before or after the peer's, and however often it is repeated, the
// peer's address stays held and is listed among the first two, one of each answer in turn.
TEST_F(MdnsAgentTest, OneAnswersCrowdNeitherPushesOutNorQueuesAheadOfAnothersAddress) {
  struct Case {
    const char* what;
    bool crowd_first;
    int crowd_repeats;
  };
  const Case cases[] = {
      {"the crowd after the peer's answer", false, 1},
      {"the crowd before the peer's answer", true, 1},
      {"the crowd before and twice after", true, 3},
  };
  for (size_t crowd : {kMaxAddrsPerId, 4 * kMaxAddrsPerId}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(crowd) + " addresses");
      const auto id = random_id();
      auto b = agent(random_id(), {});
      auto lookup = waiting_lookup(b, id, 20s);
      const SocketAddr owner(asio::ip::make_address("127.0.0.1"), kPort);
      std::vector<IpPort> forged;
      for (size_t i = 1; i <= crowd; ++i) {
        forged.push_back(ip_port_of(SocketAddr(asio::ip::make_address("127.0.0.1"),
                                               static_cast<uint16_t>(i))));
      }
      const auto send_crowd = [&] {
        AgentTestAccess::receive(*b, owner, write(advertisement(id, forged, 120)));
      };
      int repeats = c.crowd_repeats;
      if (c.crowd_first) {
        send_crowd();
        --repeats;
      }
      AgentTestAccess::receive(*b, owner,
                               write(advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120)));
      for (int i = 0; i < repeats; ++i) send_crowd();
      const auto found = b->cached(id);
      ASSERT_EQ(found.size(), kMaxAddrsPerId);
      const auto at = std::find(found.begin(), found.end(), kAddrA);
      ASSERT_NE(at, found.end()) << "the peer's address was pushed out";
      EXPECT_LT(at - found.begin(), 2);
      b->close();
      (void)rt_->block_on(lookup.join());
    }
  }
}

}  // namespace
}  // namespace qor::mdns
