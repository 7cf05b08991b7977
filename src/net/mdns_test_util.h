// What the tests of the mDNS agent reach beyond its public face: the figures of its bounds
// (ids cached, lookups waiting, packets read) and datagrams handed to it from senders that a
// real socket could not have (tests of what the agent takes from whom). The product never
// includes this.
//
//   EXPECT_LE(AgentTestAccess::cached_ids(*agent), kMaxCachedIds);
//   AgentTestAccess::receive(*agent, forged_sender, write(answer));
#pragma once

#include <cstddef>
#include <mutex>
#include <span>

#include "net/mdns.h"

namespace qor::mdns {

class AgentTestAccess {
 public:
  // Handles one datagram as if the group socket of `from`'s family had read it from `from`.
  static void receive(Agent& agent, const SocketAddr& from, std::span<const uint8_t> data) {
    std::lock_guard l(agent.mu_);
    for (auto& s : agent.socks_) {
      if (s->shared && s->v6 == from.address().is_v6()) {
        agent.handle_locked(*s, from, data);
        return;
      }
    }
  }

  // Ids with cached addresses.
  static size_t cached_ids(Agent& agent) {
    std::lock_guard l(agent.mu_);
    return agent.cache_.size();
  }
  // Lookups waiting now.
  static size_t waiting_lookups(Agent& agent) {
    std::lock_guard l(agent.mu_);
    return agent.pending_.size();
  }
  // Packets read since the start.
  static size_t packets_read(Agent& agent) {
    std::lock_guard l(agent.mu_);
    return agent.packets_read_;
  }
  // The most packets read within one second of the agent's own reading budget, since the start.
  static size_t most_read_in_a_second(Agent& agent) {
    std::lock_guard l(agent.mu_);
    return agent.most_read_in_window_;
  }
};

}  // namespace qor::mdns
