// The walk over the machine's interface addresses (getifaddrs), turned into plain entries.

#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <utility>

namespace qor::platform {

namespace {

unsigned set_bits(const void* mask, size_t n) {
  const auto* p = static_cast<const uint8_t*>(mask);
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(__builtin_popcount(p[i]));
  return bits;
}

}  // namespace

std::vector<InterfaceAddr> interface_addrs_from(const ::ifaddrs* list,
                                                unsigned (*index_of)(const char* name)) {
  std::vector<InterfaceAddr> out;
  // Interfaces carry several addresses each: their index is asked for once.
  std::vector<std::pair<std::string, unsigned>> indexes;
  for (const ::ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs leaves the address null for an interface that has none, so this must come before
    // the family is read through it.
    if (!i->ifa_addr || !i->ifa_name) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddr a;
    a.name = i->ifa_name;
    a.v6 = family == AF_INET6;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    if (a.v6) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                  16);
      a.prefix = i->ifa_netmask
                     ? set_bits(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr,
                                16)
                     : 128;
    } else {
      // Only the first 4 bytes are written; the other 12 keep the zeros they were initialized
      // with, so whole arrays can be compared.
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                  4);
      a.prefix = i->ifa_netmask
                     ? set_bits(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4)
                     : 32;
    }
    // A linear search by name. An answer of 0 is remembered like any other, so an unknown name is
    // not asked about again.
    auto known = indexes.begin();
    while (known != indexes.end() && known->first != a.name) ++known;
    if (known == indexes.end()) {
      indexes.emplace_back(a.name, index_of(i->ifa_name));
      known = indexes.end() - 1;
    }
    a.index = known->second;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<InterfaceAddr> interface_addrs() {
  ::ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Frees the list on return, after the entries have been built; they hold copies of the names and
  // address bytes, so none points into it.
  const std::unique_ptr<::ifaddrs, void (*)(::ifaddrs*)> owned(list, ::freeifaddrs);
  return interface_addrs_from(list, [](const char* name) { return ::if_nametoindex(name); });
}

}  // namespace qor::platform
