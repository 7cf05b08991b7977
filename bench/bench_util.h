// Small helpers shared by the benchmark programs: readings of time and memory, and the loopback
// endpoint configuration the QUIC figures start from, and a network host on loopback.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic.h"
#include "nethost/nethost.h"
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

// A network host on loopback with a fresh identity, no relay and no local discovery; the
// program ends when it cannot start.
inline std::shared_ptr<nethost::QuicNetHost> loopback_host() {
  auto h = nethost::start(nethost::NetHostConfig{.relay = endpoint::RelaySetting::Disabled(),
                                                 .identity = identity::generate_identity(),
                                                 .bind = endpoint::BindMode::Loopback(),
                                                 .no_mdns = true});
  if (!h) {
    std::fprintf(stderr, "start failed: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return *h;
}

}  // namespace qor::bench
