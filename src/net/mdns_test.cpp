#include "net/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/mutex.h"

namespace qor::mdns {
namespace {

using namespace std::chrono_literals;

identity::PublicKeyBytes random_id() {
  return identity::generate_identity().public_key().bytes();
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Anyone on the link: a plain UDP socket that sends to the group on the loopback interface
// and reads what comes back to it.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  ~RawPeer() { ::close(fd_); }
  void send(const Message& m) {
    Bytes b = write(m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Message> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    uint8_t buf[kMaxPacket];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto m = parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!m) return std::nullopt;
    return *m;
  }

 private:
  int fd_ = -1;
};

class MdnsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_multicast_interface()) GTEST_SKIP() << "no multicast-capable interface on this machine";
    rt_ = rt::Runtime::build(2, "qor-test").value();
  }
  std::shared_ptr<Agent> agent(identity::PublicKeyBytes id, std::vector<SocketAddr> addrs) {
    auto a = Agent::start(rt_->handle().context(), id, addrs, [addrs] { return addrs; });
    EXPECT_EQ(a->unavailable(), "");
    return a;
  }
  std::vector<SocketAddr> resolve_now(std::shared_ptr<Agent> a, identity::PublicKeyBytes id,
                                      rt::Clock::duration wait = kLookupWait) {
    return rt_->block_on(resolve(std::move(a), id, wait));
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
  peer.send(query(id_a, 9));
  auto answer = peer.receive(2s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, 9u);
  EXPECT_EQ(sightings(*answer), (std::vector<Sighting>{{id_a, ip_port_of(kAddrA), 10}}));
  peer.send(query(random_id(), 10));
  EXPECT_FALSE(peer.receive(300ms).has_value());  // nobody has that id

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_now(b, id_a), std::vector<SocketAddr>{kAddrA});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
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
  RawPeer peer;
  const std::vector<IpPort> addrs = {ip_port_of(kAddrA)};
  // A flood of announcements for ids nobody looks up.
  for (int i = 0; i < 200; ++i) peer.send(advertisement(random_id(), addrs, 120));
  // Somebody claims our own id while we look it up: never taken.
  auto own_lookup = rt_->spawn("own", resolve(b, own, 800ms));
  std::this_thread::sleep_for(100ms);
  peer.send(advertisement(own, addrs, 120));
  auto own_found = rt_->block_on(own_lookup.join());
  ASSERT_TRUE(own_found.has_value());
  EXPECT_TRUE(own_found->empty());
  EXPECT_EQ(b->cached_ids(), 0u);
}

TEST_F(MdnsAgentTest, TheCacheIsBoundedInIdsAndInAddressesPerId) {
  auto b = agent(random_id(), {});
  RawPeer peer;
  // More lookups at once than the cache holds, each answered.
  std::vector<identity::PublicKeyBytes> ids;
  std::vector<rt::JoinHandle<std::vector<SocketAddr>>> lookups;
  for (size_t i = 0; i < kMaxCachedIds + 10; ++i) {
    ids.push_back(random_id());
    lookups.push_back(rt_->spawn("lookup", resolve(b, ids.back(), 3s)));
  }
  std::this_thread::sleep_for(200ms);
  for (const auto& id : ids) {
    peer.send(advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120));
  }
  size_t found = 0;
  for (auto& l : lookups) {
    auto r = rt_->block_on(l.join());
    if (r && !r->empty()) ++found;
  }
  EXPECT_GE(found, kMaxCachedIds);
  EXPECT_LE(b->cached_ids(), kMaxCachedIds);

  // One id answered with more addresses than an entry keeps.
  const auto id = random_id();
  auto lookup = rt_->spawn("many", resolve(b, id, 2s));
  std::this_thread::sleep_for(200ms);
  Message many = advertisement(id, std::vector<IpPort>{ip_port_of(kAddrA)}, 120);
  for (int i = 0; i < 40; ++i) {
    Record r = many.additionals[0];
    r.ip[3] = static_cast<uint8_t>(i + 2);
    many.additionals.push_back(r);
  }
  peer.send(many);
  ASSERT_TRUE(rt_->block_on(lookup.join()).has_value());
  EXPECT_EQ(b->cached(id).size(), kMaxAddrsPerId);
}

}  // namespace
}  // namespace qor::mdns
