// Six-digit pairing codes: time-based one-time passwords (HOTP with HMAC-SHA1 over a counter of
// 30-second steps since the Unix epoch, T0 = 0) keyed with a subnet's 20-byte seed. The same step
// numbers the rendezvous windows. Pure functions; nothing here keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qor::totp {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr uint64_t TOTP_STEP_SECS = 30;
inline constexpr uint32_t TOTP_DIGITS = 6;

// The code of `seed` at `step` with `digits` decimal digits (the system always uses 6). HMAC-SHA1
// over the step as 8 big-endian bytes, dynamic truncation, then modulo 10^digits. A digit count
// of 10 or more leaves the 31-bit truncated value whole, since it is below 10^10.
uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, uint32_t digits);

// `code` with 6 digits as exactly six decimal characters, zero-padded on the left.
std::string code_string(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step);

// The step that Unix second `unix_secs` falls in.
constexpr uint64_t step_of(uint64_t unix_secs) { return unix_secs / TOTP_STEP_SECS; }

// Whether two steps differ by at most one, in either direction (no wrap-around).
constexpr bool within_window(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

}  // namespace qor::totp
