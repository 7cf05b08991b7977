#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace qor::platform {
namespace {

// A getifaddrs list built by hand, with the storage its entries point into.
class FakeList {
 public:
  // `mask` empty: no netmask. `family` other than AF_INET/AF_INET6: a link-layer entry.
  void add(const char* name, int family, const char* addr, const char* mask, unsigned flags) {
    // The new entry is value-initialized, so the address, mask and next pointers stay null unless
    // set.
    auto& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    if (addr) e.ifa_addr = sockaddr_of(family, addr);
    if (addr && mask && *mask) e.ifa_netmask = sockaddr_of(family, mask);
  }
  // Links the entries only now, so it is called after the last add. The final entry keeps its null
  // next pointer, which ends the walk.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // For a family other than the two IP ones only the family is stored and the text is ignored.
  sockaddr* sockaddr_of(int family, const char* text) {
    auto& ss = addrs_.emplace_back();
    std::memset(&ss, 0, sizeof ss);
    ss.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
      EXPECT_EQ(inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(ss).sin_addr), 1);
    } else if (family == AF_INET6) {
      EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr), 1);
    }
    return reinterpret_cast<sockaddr*>(&ss);
  }
  std::deque<ifaddrs> entries_;  // a deque: entries stay put as more are added
  // A deque for the same reason: the entries hold pointers to these elements.
  std::deque<sockaddr_storage> addrs_;
};

// Global because the index function is passed as a plain function pointer, which cannot carry
// captured state. Cleared before the walk whose calls are counted.
std::map<std::string, int> g_index_calls;

unsigned fake_index(const char* name) {
  ++g_index_calls[name];
  if (std::strcmp(name, "lo") == 0) return 1;
  if (std::strcmp(name, "eth0") == 0) return 2;
  return 0;
}

// An IPv4 address fills the first 4 bytes and leaves the rest zero, the same layout as
// InterfaceAddr::bytes.
std::array<uint8_t, 16> bytes_of(int family, const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(family, text, b.data()), 1);
  return b;
}

TEST(NetifTest, ReadsEveryIpAddressWithItsPrefixIndexAndFlags) {
  FakeList l;
  l.add("lo", AF_INET, "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
  l.add("eth0", AF_PACKET, nullptr, nullptr, IFF_UP | IFF_MULTICAST);  // no address
  // Unlike the entry before it, this one has an address, so it gets past the null check and is
  // dropped for its family.
  l.add("eth0", AF_PACKET, "0.0.0.0", nullptr, IFF_UP | IFF_MULTICAST);  // link layer
  l.add("eth0", AF_INET, "192.168.1.7", "255.255.252.0", IFF_UP | IFF_MULTICAST);
  l.add("eth0", AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::", IFF_UP | IFF_MULTICAST);
  l.add("lo", AF_INET6, "::1", "", IFF_UP | IFF_LOOPBACK);  // no mask: the full length
  l.add("tun9", AF_INET, "10.9.0.1", "", 0);                // down, index unknown
  g_index_calls.clear();
  const auto got = interface_addrs_from(l.head(), fake_index);

  struct Want {
    const char* name;
    unsigned index;
    int family;
    const char* addr;
    unsigned prefix;
    bool up, loopback, multicast;
  };
  const Want want[] = {
      {"lo", 1, AF_INET, "127.0.0.1", 8, true, true, false},
      {"eth0", 2, AF_INET, "192.168.1.7", 22, true, false, true},
      {"eth0", 2, AF_INET6, "fe80::1", 64, true, false, true},
      {"lo", 1, AF_INET6, "::1", 128, true, true, false},
      {"tun9", 0, AF_INET, "10.9.0.1", 32, false, false, false},
  };
  // Stops the test on a mismatch, since the loop below indexes the expected entries by the size of
  // the result.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(std::string(want[i].name) + " " + want[i].addr);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].index, want[i].index);
    EXPECT_EQ(got[i].v6, want[i].family == AF_INET6);
    EXPECT_EQ(got[i].bytes, bytes_of(want[i].family, want[i].addr));
    EXPECT_EQ(got[i].prefix, want[i].prefix);
    EXPECT_EQ(got[i].up, want[i].up);
    EXPECT_EQ(got[i].loopback, want[i].loopback);
    EXPECT_EQ(got[i].multicast, want[i].multicast);
  }
  // One question per interface, however many addresses it has.
  EXPECT_EQ(g_index_calls, (std::map<std::string, int>{{"eth0", 1}, {"lo", 1}, {"tun9", 1}}));
  EXPECT_TRUE(interface_addrs_from(nullptr, fake_index).empty());
}

TEST(NetifTest, TheMachineHasItsLoopbackAddress) {
  const auto all = interface_addrs();
  const auto lo = std::find_if(all.begin(), all.end(), [](const InterfaceAddr& a) {
    return !a.v6 && a.bytes == bytes_of(AF_INET, "127.0.0.1");
  });
  // Must stop the test when nothing was found, because the lines below dereference the iterator.
  ASSERT_NE(lo, all.end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->prefix, 8u);
  // Asks the system about the name that was found, so the test does not depend on what the
  // loopback interface is called.
  EXPECT_EQ(lo->index, if_nametoindex(lo->name.c_str()));
  EXPECT_NE(lo->index, 0u);
}

}  // namespace
}  // namespace qor::platform
