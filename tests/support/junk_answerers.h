// UDP sockets that answer every QUIC Initial they get with one datagram of junk addressed to the
// sender's connection id, as a stranger that sees a dial's Initials can: for tests and
// benchmarks of what such answers may win (a dial place, a cached dial's patience).
//
//   JunkAnswerers junk(16, "127.0.0.2");
//   forger answers a lookup with junk.addrs();   // every attempt there hears junk at once
//
// Header-only, one thread for all the sockets.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/mdns.h"

namespace qor::testing {

class JunkAnswerers {
 public:
  JunkAnswerers(size_t n, const char* ip) {
    for (size_t i = 0; i < n; ++i) {
      socks_.emplace_back(io_, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
      socks_.back().non_blocking(true);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~JunkAnswerers() {
    stop_ = true;
    thread_.join();
  }
  JunkAnswerers(const JunkAnswerers&) = delete;
  JunkAnswerers& operator=(const JunkAnswerers&) = delete;

  std::vector<mdns::IpPort> addrs() const {
    std::vector<mdns::IpPort> out;
    for (const auto& s : socks_) out.push_back(mdns::ip_port_of(s.local_endpoint()));
    return out;
  }
  // Junk datagrams sent so far.
  size_t sent() const { return sent_.load(); }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (auto& s : socks_) fds.push_back(pollfd{s.native_handle(), POLLIN, 0});
    uint8_t buf[2048];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          answer(p.fd, buf, static_cast<size_t>(n), from, len);
        }
      }
    }
  }

  // An Initial: long header, version, then the destination and source ids with their lengths.
  // The junk is a long-header packet to the sender's source id, of a full Initial's size.
  void answer(int fd, const uint8_t* in, size_t n, const sockaddr_storage& to, socklen_t len) {
    if (n < 7 || (in[0] & 0x80) == 0) return;
    const size_t dcid_len = in[5];
    if (dcid_len > 20 || n < 7 + dcid_len) return;
    const size_t scid_len = in[6 + dcid_len];
    if (scid_len > 20 || n < 7 + dcid_len + scid_len) return;
    std::vector<uint8_t> junk(1200);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
    size_t at = 0;
    junk[at++] = 0xc0;  // Initial
    junk[at++] = 0;
    junk[at++] = 0;
    junk[at++] = 0;
    junk[at++] = 1;
    junk[at++] = static_cast<uint8_t>(scid_len);
    for (size_t i = 0; i < scid_len; ++i) junk[at++] = in[7 + dcid_len + i];
    junk[at++] = 8;  // a source id of its own
    at += 8;
    ::sendto(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to), len);
    ++sent_;
  }

  asio::io_context io_;
  std::vector<asio::ip::udp::socket> socks_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace qor::testing
