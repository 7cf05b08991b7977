// The per-subnet pairing rate limiter.

#include "net/pairing/ratelimit.h"

#include <algorithm>
#include <limits>

namespace qor::ratelimit {

std::string PairRefusal::display() const {
  switch (kind) {
    case Kind::Busy:
      return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited:
      return "pairing rate-limited \xE2\x80\x94 retry in " + std::to_string(retry_after_secs) + "s";
  }
  return {};
}

uint64_t backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  // Returning early keeps the shift below 64 bits, beyond which it is undefined. Of the smaller
  // counts, 12 gives 1 << 11 = 2048, and 13 gives 4096, which is cut to 3600.
  if (failures >= 64) return MAX_BACKOFF_SECS;
  return std::min<uint64_t>(uint64_t{1} << (failures - 1), MAX_BACKOFF_SECS);
}

void note_failure(RateEntry& entry, uint64_t now) {
  // The count goes up before the wait is computed, so a first failure already costs one second. It
  // stops at its maximum, since wrapping to 0 would wipe out the back-off.
  if (entry.failures < std::numeric_limits<uint32_t>::max()) ++entry.failures;
  const uint64_t wait = backoff_secs(entry.failures);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Compares against max - wait because now + wait could itself wrap and put the end of the
  // back-off in the past.
  entry.next_allowed_at = now > max - wait ? max : now + wait;
}

std::expected<void, PairRefusal> PairingRateLimiter::check(std::string_view subnet,
                                                           uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) it = entries_.emplace(std::string(subnet), RateEntry{}).first;
  RateEntry& entry = it->second;

  if (entry.active_since) {
    // A clock that went back makes the age 0, so the ceremony still blocks.
    const uint64_t age = now > *entry.active_since ? now - *entry.active_since : 0;
    if (age < CEREMONY_STALE_SECS) return std::unexpected(PairRefusal::busy());
    entry.active_since.reset();
    // The back-off of an abandoned ceremony runs from this check, not from its start, so the test
    // below normally refuses this same call.
    note_failure(entry, now);
  }
  // A check at exactly next_allowed_at passes, so a refusal always names a wait of at least one
  // second.
  if (now < entry.next_allowed_at) {
    return std::unexpected(PairRefusal::rate_limited(entry.next_allowed_at - now));
  }
  entry.active_since = now;
  return {};
}

void PairingRateLimiter::record_success(std::string_view subnet) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  it->second.failures = 0;
  it->second.next_allowed_at = 0;
}

void PairingRateLimiter::record_failure(std::string_view subnet, uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  note_failure(it->second, now);
}

void PairingRateLimiter::release(std::string_view subnet) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  // The failure count and next_allowed_at stay as they were. The ceremony was admitted after that
  // time, so a new check at the same moment passes.
  it->second.active_since.reset();
}

const RateEntry* PairingRateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qor::ratelimit
