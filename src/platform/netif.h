// The machine's network interfaces: one entry for each IPv4 or IPv6 address an interface
// carries, with the interface's name, index and flags and the address's prefix. Local-network
// discovery picks the interfaces it joins and judges senders by these; the QUIC endpoint names
// its direct addresses from them when it is bound to an any-address.
//
//   for (const auto& a : platform::interface_addrs()) {
//     if (a.up && !a.loopback && a.v6) ...   // a.bytes: the 16 bytes of the IPv6 address
//   }
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

namespace qor::platform {

struct InterfaceAddr {
  std::string name;    // the interface's name ("lo", "eth0")
  unsigned index = 0;  // the interface's index; 0 when the system knows none for the name
  bool v6 = false;     // an IPv6 address, else IPv4
  // The address in network order: all 16 bytes for IPv6, the first 4 for IPv4 (the rest zero).
  std::array<uint8_t, 16> bytes{};
  // The bits of the network mask that are set; the full length when the address has no mask.
  unsigned prefix = 0;
  bool up = false;         // the interface is up
  bool loopback = false;   // the interface is a loopback interface
  bool multicast = false;  // the interface carries multicast
};

// Every IPv4 and IPv6 address of the machine's interfaces, up or not, in the system's order;
// nothing when the system cannot list them. Entries of other families (link-layer ones) and
// entries without an address or a name are left out.
std::vector<InterfaceAddr> interface_addrs();

// The same, read from a list as getifaddrs(3) gives it, naming each interface's index with
// `index_of` (as if_nametoindex(3) does; asked once per interface name). For tests.
std::vector<InterfaceAddr> interface_addrs_from(const ::ifaddrs* list,
                                                unsigned (*index_of)(const char* name));

}  // namespace qor::platform
