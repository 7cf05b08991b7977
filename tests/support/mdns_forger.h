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

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "net/mdns_wire.h"
#include "tests/support/mdns_socket.h"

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

  // Where and when it answers: by default from an address of its own, at once. `on_peer_host`
  // answers from 127.0.0.1 port 5353, the source of every agent of this machine, as a forger on
  // the responder's own machine does; `after` holds each answer back that long past the query.
  struct Manner {
    bool on_peer_host = false;
    std::chrono::milliseconds after{0};
  };

  MdnsForger(Ids ids, std::vector<mdns::IpPort> forged, uint32_t ttl = 120)
      : MdnsForger(std::move(ids), std::move(forged), Manner{}, ttl) {}
  MdnsForger(Ids ids, std::vector<mdns::IpPort> forged, Manner manner, uint32_t ttl = 120)
      : ids_(std::move(ids)), forged_(std::move(forged)), ttl_(ttl), manner_(manner) {
    in_.join_on_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~MdnsForger() {
    stop_ = true;
    thread_.join();
  }
  MdnsForger(const MdnsForger&) = delete;
  MdnsForger& operator=(const MdnsForger&) = delete;

  // Queries answered so far.
  size_t answered() const { return answered_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{in_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      uint8_t buf[mdns::kMaxPacket];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(in_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                             &len);
      if (n <= 0) continue;
      auto q = mdns::parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!q || q->is_response()) continue;
      for (const auto& id : ids_()) {
        auto answer = mdns::response_to(*q, id, forged_, ttl_, from.sin_port != htons(mdns::kPort));
        if (!answer) continue;
        const Bytes b = mdns::write(*answer);
        // Sent from the group socket, bound to port 5353 on every address: to this machine's
        // asker it comes from 127.0.0.1:5353, as the agents' own answers do.
        const int fd = manner_.on_peer_host ? in_.fd() : out_.fd();
        if (manner_.after.count() > 0) std::this_thread::sleep_for(manner_.after);
        for (int i = 0; i < 2; ++i) {
          if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ++answered_;
      }
    }
  }

  Ids ids_;
  std::vector<mdns::IpPort> forged_;
  uint32_t ttl_;
  Manner manner_;
  MdnsSocket in_;                // port 5353, in the group on loopback
  MdnsSocket out_{"127.0.0.3"};  // it answers from an address of its own, as a stranger on
                                 // another host does
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace qor::testing
