// What the tests, benchmarks and the receive-path fuzzer of the QUIC endpoint reach beyond its
// public face: a count of the protocol state an endpoint keeps, a hook inside a stream's
// try_write, and the receive path and timers of an endpoint driven by hand. The product never
// includes this; nothing here costs the product anything but one pointer per endpoint.
//
//   EXPECT_EQ(TestAccess::protocol_states(ep), 0u);
//   TestAccess::set_after_queue_hook(ep, hold_here);   // nullptr removes it
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "net/quic.h"
#include "net/quic_core.h"

namespace qor::quic {

class TestAccess {
 public:
  // How many of the connections `ep` keeps still hold their QUIC and TLS state.
  static size_t protocol_states(const Endpoint& ep) {
    const detail::Core& core = *ep.core_;
    std::lock_guard l(core.mutex());
    return static_cast<size_t>(std::count_if(core.conns_.begin(), core.conns_.end(),
                                             [](const auto& kv) { return kv.second->nc; }));
  }

  // Has `hook` run on the writing thread each time try_write or try_write_final of a stream of
  // `ep` has queued and flushed, once the endpoint's lock is released; nullptr removes it.
  static void set_after_queue_hook(const Endpoint& ep, void (*hook)()) {
    detail::Core& core = *ep.core_;
    std::lock_guard l(core.mutex());
    core.after_queue_hook_ = hook;
  }

  // One datagram from `from`, as the socket's reader hands it over (one batch of its own).
  static void receive(detail::Core& core, const sockaddr_storage& from, socklen_t from_len,
                      std::span<const uint8_t> d) {
    std::lock_guard l(core.mutex());
    if (core.closed_) return;
    core.handle_datagram(0, from, from_len, d.data(), d.size(), detail::now_ts());
    core.flush_dirty();
  }

  // Runs the timer of every connection of `core` as if it had expired.
  static void fire_timers(detail::Core& core) {
    std::lock_guard l(core.mutex());
    std::vector<std::shared_ptr<detail::Conn>> all;
    for (auto& [id, c] : core.conns_) all.push_back(c);
    for (auto& c : all) core.on_timer(*c);
  }
};

}  // namespace qor::quic
