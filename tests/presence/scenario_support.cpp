// Set-up routines of the presence scenarios: a whole daemon and a remote peer.

#include "scenario_support.h"

#include <unistd.h>

#include <limits>
#include <thread>

#include "base/fatal.h"
#include "harness.h"

namespace qor::presence {

std::atomic<uint32_t> SOCKET_NAME_COUNTER{0};

std::string unique_socket_name() {
  // Moved on without ever wrapping: a repeated name would put two daemons on one socket.
  uint32_t n = SOCKET_NAME_COUNTER.load(std::memory_order_relaxed);
  do {
    if (n == std::numeric_limits<uint32_t>::max()) fatal("socket name counter overflow");
  } while (!SOCKET_NAME_COUNTER.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return "qor-daemon-d4c-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".sock";
}

brain::BrainConn connect_brain_with_retry(std::string_view pipe_name) {
  for (uint32_t attempt = 0; attempt < BRAIN_CONNECT_ATTEMPTS; ++attempt) {
    auto conn = brain::BrainConn::connect(pipe_name, 1);
    if (conn) return std::move(*conn);
    std::this_thread::sleep_for(BRAIN_CONNECT_RETRY_DELAY);
  }
  harness::fail("brain could not connect");
}

msg::NetPresenceEvent next_presence_event(brain::BrainConn& brain) {
  for (;;) {
    brain::BrainEvent ev = harness::expect_ok(brain.read_event(), "read event");
    if (auto* presence = ev.get_if<brain::BrainEvent::NetPresence>()) return std::move(*presence);
    if (auto* error = ev.get_if<brain::BrainEvent::Error>()) {
      harness::fail("broker error: " + error->message);
    }
  }
}

Result<TempDir> scenario_dir() { return TempDir::make("qor-presence"); }

}  // namespace qor::presence
