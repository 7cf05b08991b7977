// Socket addresses of the QUIC layer and their text forms.

#include "net/quic_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qor::quic {

namespace {

// Takes one to five decimal digits and nothing else: from_chars accepts no sign or space, and the
// end check refuses trailing text. Five digits cannot overflow `value`, so "65536" parses and then
// fails the range test.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  // socket_addr_text never writes a leading zero, so "080" is refused while a lone "0" passes.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

SocketAddr socket_addr_of(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr a;
  // The clamp keeps memcpy inside the endpoint's storage and resize from throwing on a length
  // above its capacity.
  const size_t n = std::min<size_t>(len, a.capacity());
  std::memcpy(a.data(), &ss, n);
  a.resize(n);
  return a;
}

std::string socket_addr_text(const SocketAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string port = std::to_string(a.port());
  if (a.address().is_v4()) {
    auto bytes = a.address().to_v4().to_bytes();
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return std::string(buf) + ":" + port;
  }
  auto v6 = a.address().to_v6();
  auto bytes = v6.to_bytes();
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = "[";
  out += buf;
  // The scope goes out as a number, not an interface name, as in "[fe80::1%2]:5", because
  // parse_socket_addr reads digits only.
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  out += "]:" + port;
  return out;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The host part goes to inet_pton as a C string, which would stop at a NUL and take what
  // precedes it for the whole text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" with no port is refused without reading
    // past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    // For "[::1]:5", `close` is 4 and the host is the 3 characters from index 1.
    std::string_view host = text.substr(1, close - 1);
    unsigned long scope = 0;
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string_view s = host.substr(pct + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      // The bound on `scope` must hold before the cast to 32 bits below, which would otherwise
      // wrap a larger number into another scope.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || scope > UINT32_MAX) {
        return std::nullopt;
      }
      host = host.substr(0, pct);
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddr(asio::ip::address_v6(bytes, static_cast<uint32_t>(scope)), *port);
  }
  // An IPv6 address without brackets ends here too: "::1:5" splits into "::1" and port 5, and
  // inet_pton refuses the host as IPv4.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string h(text.substr(0, colon));
  asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddr(asio::ip::address_v4(bytes), *port);
}

std::string debug_string(const TransportAddr& a) {
  if (const auto* r = std::get_if<RelayUrl>(&a)) return "Relay(" + r->url + ")";
  if (const auto* s = std::get_if<SocketAddr>(&a)) return "Ip(" + socket_addr_text(*s) + ")";
  const auto& c = std::get<CustomAddr>(a);
  return "Custom(" + std::to_string(c.id) + ", " + to_hex(c.data) + ")";
}

std::string debug_string(const EndpointAddr& a) {
  std::string out = "EndpointAddr(id: " + identity::public_key_hex(a.id) + ", addrs: [";
  bool first = true;
  // The set's order makes the text the same for equal addresses, however they were inserted.
  for (const auto& t : a.addrs) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(t);
  }
  return out + "])";
}

}  // namespace qor::quic
