// Rendezvous secrets: what a joiner and the members of a subnet derive, each on its own, from
// the subnet's name and a 30-second window, so that the joiner can find a member without any
// server. The secret keys a short-lived endpoint (net/pairing/meet.h); it proves nothing about
// who answers, since anyone who knows the name can derive it.
//
//   secret(name, w) = SHA-256(label (30 bytes) || u32be(len name) || name || u64be(w))
//
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qor::rendezvous {

inline constexpr size_t SECRET_LEN = 32;
using Secret = std::array<uint8_t, SECRET_LEN>;

Secret secret(std::string_view name, uint64_t window);

// The secrets of windows w - 1 (floored at 0, so window 0 appears twice for w = 0), w and
// w + 1, in that order: a seeker whose clock is one window off still meets the host.
std::array<Secret, 3> window_secrets(std::string_view name, uint64_t window);

}  // namespace qor::rendezvous
