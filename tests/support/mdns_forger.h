// A stranger on the local link that answers multicast DNS queries with forged addresses, for
// tests and benchmarks of what forged answers can do to a lookup and a dial.
//
// It binds port 5353 as every agent does (SO_REUSEADDR and SO_REUSEPORT), joins the group on
// loopback, and answers each query that asks for one of `ids()` at once, by unicast to the
// asker from 127.0.0.3 port 5353 (as a responder on another host does), with `forged`
// addresses; then once more a little later, so that its answer also comes after the true one.
//
//   MdnsForger forger([&] { return std::vector{peer_id}; }, MdnsForger::silent(16));
//   host->dial(NetAddr(peer_id));        // must still reach the peer
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "net/mdns_wire.h"

namespace qor::testing {

class MdnsForger {
 public:
  using Ids = std::function<std::vector<identity::PublicKeyBytes>()>;

  // `n` addresses of this machine where nothing listens (127.0.0.1, ports 1..n): a dial to them
  // hears nothing back, and they sort before any address a node binds.
  static std::vector<mdns::IpPort> silent(size_t n) {
    std::vector<mdns::IpPort> out;
    for (size_t i = 1; i <= n; ++i) {
      out.push_back(mdns::IpPort{false, {127, 0, 0, 1}, static_cast<uint16_t>(i)});
    }
    return out;
  }

  MdnsForger(Ids ids, std::vector<mdns::IpPort> forged, uint32_t ttl = 120)
      : ids_(std::move(ids)), forged_(std::move(forged)), ttl_(ttl) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mdns::kPort);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    inet_pton(AF_INET, "127.0.0.1", &m.imr_address);
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // It answers from an address of its own, as a stranger on another host does.
    out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(out_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(out_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
    ::bind(out_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread_ = std::thread([this] { run(); });
  }
  ~MdnsForger() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(out_);
  }
  MdnsForger(const MdnsForger&) = delete;
  MdnsForger& operator=(const MdnsForger&) = delete;

  // Queries answered so far.
  size_t answered() const { return answered_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      uint8_t buf[mdns::kMaxPacket];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = mdns::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!q || q->is_response()) continue;
      for (const auto& id : ids_()) {
        auto answer = mdns::response_to(*q, id, forged_, ttl_, from.sin_port != htons(mdns::kPort));
        if (!answer) continue;
        const Bytes b = mdns::write(*answer);
        for (int i = 0; i < 2; ++i) {
          if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ::sendto(out_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ++answered_;
      }
    }
  }

  Ids ids_;
  std::vector<mdns::IpPort> forged_;
  uint32_t ttl_;
  int fd_ = -1;
  int out_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace qor::testing
