// Per-subnet admission of pairing ceremonies on a responder: one ceremony at a time per subnet,
// and after each failure a back-off that doubles from one second up to an hour. A success clears
// the subnet's history.
//
// The limiter has no clock and no lock: callers pass whole Unix seconds of the ceremony clock and
// serialise their use of it (the network host keeps its one limiter behind an async mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qor::ratelimit {

// Age at which an unfinished ceremony stops blocking and counts as failed.
inline constexpr uint64_t CEREMONY_STALE_SECS = 60;
// The longest back-off.
inline constexpr uint64_t MAX_BACKOFF_SECS = 3600;

struct RateEntry {
  std::optional<uint64_t> active_since;  // start of the ceremony in progress
  uint64_t next_allowed_at = 0;          // earliest start of a new ceremony
  uint32_t failures = 0;                 // failed ceremonies since the last success (saturating)

  bool operator==(const RateEntry&) const = default;
};

// Why a check refused a ceremony.
struct PairRefusal {
  enum class Kind { Busy, RateLimited };

  Kind kind = Kind::Busy;
  uint64_t retry_after_secs = 0;  // meaningful for RateLimited only

  static PairRefusal busy() { return {Kind::Busy, 0}; }
  static PairRefusal rate_limited(uint64_t retry_after_secs) {
    return {Kind::RateLimited, retry_after_secs};
  }

  // "a pairing ceremony is already active for this subnet" or
  // "pairing rate-limited — retry in {}s".
  std::string display() const;

  bool operator==(const PairRefusal&) const = default;
};

// The back-off after `failures` consecutive failures: 0 for none, then 1, 2, 4, ... seconds,
// capped at MAX_BACKOFF_SECS (reached at 13 failures).
uint64_t backoff_secs(uint32_t failures);

// Counts one failure on `entry` and starts its back-off at `now`.
void note_failure(RateEntry& entry, uint64_t now);

class PairingRateLimiter {
 public:
  PairingRateLimiter() = default;

  // Allows a ceremony for `subnet` at `now`, which then counts as active from `now`, or says why
  // not. A ceremony left active for CEREMONY_STALE_SECS or more is counted as failed first.
  std::expected<void, PairRefusal> check(std::string_view subnet, uint64_t now);

  // Ends the subnet's active ceremony as a success and forgets its failures. Ignored for a
  // subnet that was never checked.
  void record_success(std::string_view subnet);

  // Ends the subnet's active ceremony as a failure whose back-off counts from `now` (the
  // ceremony's start, as given to `check`). Ignored for a subnet that was never checked.
  void record_failure(std::string_view subnet, uint64_t now);

  // Ends the subnet's active ceremony without counting it either way: for a ceremony that
  // failed through no fault of the joiner's (the responder's own failure), which must neither
  // back the joiner off nor forget earlier failures. Ignored for a subnet that was never checked.
  void release(std::string_view subnet);

  // The subnet's entry, or null when it was never checked.
  const RateEntry* entry(std::string_view subnet) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, RateEntry, std::less<>> entries_;
};

}  // namespace qor::ratelimit
