// Addresses of the QUIC endpoint layer: transport addresses (a relay server URL, a UDP socket
// address, or a custom transport's address) and the endpoint address that names an endpoint by
// its Ed25519 id together with the transport addresses it can be reached at.
#pragma once

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/hex.h"
#include "proto/identity.h"

namespace qor::quic {

using EndpointId = identity::IdentityPublicKey;
using SocketAddr = asio::ip::udp::endpoint;

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

struct CustomAddr {
  uint64_t id = 0;
  Bytes data;
  auto operator<=>(const CustomAddr&) const = default;
};

// Ordered by kind (relay, IP, custom), then by value; IPv4 socket addresses before IPv6.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  explicit EndpointAddr(EndpointId id_, std::set<TransportAddr> addrs_ = {})
      : id(id_), addrs(std::move(addrs_)) {}
  EndpointId id;
  std::set<TransportAddr> addrs;
  bool operator==(const EndpointAddr&) const = default;
};

// "1.2.3.4:5" or "[::1]:5" (with "%<scope id>" inside the brackets when the scope is not 0).
std::string socket_addr_text(const SocketAddr& a);
// The inverse of socket_addr_text; nothing for any other text.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The sender the kernel wrote into `ss` (recvfrom, recvmsg), `len` bytes of it: no more than a
// UDP socket address holds is read or kept, whatever `len` claims.
SocketAddr socket_addr_of(const sockaddr_storage& ss, socklen_t len);

// Diagnostic rendering: "EndpointAddr(id: <hex>, addrs: [<addr>, ...])".
std::string debug_string(const EndpointAddr& a);
std::string debug_string(const TransportAddr& a);

}  // namespace qor::quic
