// A raw UDP socket on the local link for tests of multicast DNS: anyone else on the link, as far
// as the agents can tell. It binds with SO_REUSEADDR and SO_REUSEPORT, as every responder binds
// port 5353, so that it shares the port with the agents of this machine, and it multicasts on
// loopback from 127.0.0.1, as the agents do there.
//
//   MdnsSocket listener;                   // 0.0.0.0:5353
//   listener.join_on_loopback();           // hears what is multicast on lo
//   MdnsSocket stranger("127.0.0.3");      // another host's responder, as far as anyone sees
//
// Header-only: the tests of the endpoint use it as well as those of the network host.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <utility>

#include "net/mdns_wire.h"

namespace qor::testing {

class MdnsSocket {
 public:
  // Bound to `address` (any 127/8 address is this machine's on Linux) and `port`.
  explicit MdnsSocket(const char* address = "0.0.0.0", uint16_t port = mdns::kPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // From 127.0.0.1: with the loopback interface alone the kernel would pick 0.0.0.0.
    ip_mreqn m = loopback_group();
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  ~MdnsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  MdnsSocket(MdnsSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  MdnsSocket& operator=(MdnsSocket&&) = delete;
  MdnsSocket(const MdnsSocket&) = delete;
  MdnsSocket& operator=(const MdnsSocket&) = delete;

  // Joins the group 224.0.0.251 on the loopback interface, from 127.0.0.1.
  void join_on_loopback() {
    ip_mreqn m = loopback_group();
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }

  // Joins the group on every IPv4 interface that is up: the interfaces an agent would use.
  void join_on_every_interface() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    std::set<unsigned> joined;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      const unsigned index = ::if_nametoindex(i->ifa_name);
      if (!joined.insert(index).second) continue;
      ip_mreqn m{};
      ::inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(index);
      ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    ::freeifaddrs(list);
  }

  // Asks for a receive buffer of `bytes` (the kernel may give less without privilege).
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  int fd() const { return fd_; }

  static constexpr const char* kGroup = "224.0.0.251";

 private:
  static ip_mreqn loopback_group() {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    ::inet_pton(AF_INET, "127.0.0.1", &m.imr_address);
    ::inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    return m;
  }

  int fd_ = -1;
};

}  // namespace qor::testing
