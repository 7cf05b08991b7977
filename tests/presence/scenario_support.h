// What the presence scenarios share besides the daemon itself: unique socket names, a brain
// connection that waits for the broker to listen, reading the next presence event, and a
// temporary directory that goes with its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "brain/brain.h"
#include "ipc/msg.h"
#include "tests/support/temp_dir.h"

namespace qor::presence {

// Numbers the socket names this process makes, from 0.
extern std::atomic<uint32_t> SOCKET_NAME_COUNTER;

inline constexpr uint32_t BRAIN_CONNECT_ATTEMPTS = 300;
inline constexpr std::chrono::milliseconds BRAIN_CONNECT_RETRY_DELAY{10};
inline constexpr uint32_t STATUS_POLL_ATTEMPTS = 400;
inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{5};

// "qor-daemon-d4c-<pid>-<n>.sock", where n is the counter's value before this call moved it on:
// tests running at once in one process never share a name.
std::string unique_socket_name();

// Connects a brain to `pipe_name` (with the number 1), trying up to BRAIN_CONNECT_ATTEMPTS times
// and sleeping BRAIN_CONNECT_RETRY_DELAY after every failure; then the test stops with "brain
// could not connect".
brain::BrainConn connect_brain_with_retry(std::string_view pipe_name);

// Reads events until a presence event comes, dropping every other one. A read error stops the
// test with "read event: <error>", an "error" event with "broker error: <message>". It waits as
// long as it takes: the harness's time limit is what ends a wait for an event that never comes.
msg::NetPresenceEvent next_presence_event(brain::BrainConn& brain);

using testing::TempDir;

// A private (0700) directory for one scenario, "qor-presence-XXXXXX" under the system's temporary
// directory, removed with everything in it when its owner drops it; a failure to remove it is
// ignored.
Result<TempDir> scenario_dir();

}  // namespace qor::presence
