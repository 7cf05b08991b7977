// Small helpers shared by the benchmark programs: readings of time and memory, and the loopback
// endpoint configuration the QUIC figures start from.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic.h"
#include "proto/identity.h"

namespace qor::bench {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class Rep, class Period>
double ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The process's resident memory in KiB, or -1 when /proc does not say.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An endpoint of a fresh identity on 127.0.0.1, any port, speaking `alpn`.
inline quic::EndpointConfig loopback_endpoint(std::string_view alpn = "bench/0") {
  quic::EndpointConfig c;
  c.secret = identity::generate_identity().secret();
  c.alpns = {bytes(alpn)};
  c.bind_addrs =
      std::vector<quic::SocketAddr>{quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

}  // namespace qor::bench
