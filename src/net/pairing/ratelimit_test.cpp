/*
 * Checks the back-off arithmetic on its own and then the limiter as a state machine. Time is a
 * plain number handed to each call, so the tests can jump over an hour, or turn the clock back,
 * without waiting. The two limiter tests each keep one PairingRateLimiter through all their steps,
 * so a step depends on the state the earlier ones left. Outcomes are compared both with what the
 * call returns and with the stored RateEntry.
 */
#include "net/pairing/ratelimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qor::ratelimit {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

TEST(RateLimitTest, BackoffDoublesThenCaps) {
  // The rows sit on both sides of the two places where the result changes form: the cap between 12
  // and 13, and the early return at 64.
  const struct {
    uint32_t failures;
    uint64_t secs;
  } cases[] = {{0, 0},     {1, 1},     {2, 2},     {3, 4},     {12, 2048},
               {13, 3600}, {63, 3600}, {64, 3600}, {65, 3600}, {kU32Max, 3600}};
  for (const auto& c : cases) EXPECT_EQ(backoff_secs(c.failures), c.secs) << c.failures;
}

TEST(RateLimitTest, NoteFailureSaturates) {
  RateEntry entry;
  entry.failures = kU32Max;
  // Both limits are hit at once: the count is already at its maximum, and adding the 3600 s wait
  // to this time would wrap to 3589.
  note_failure(entry, kU64Max - 10);
  EXPECT_EQ(entry.failures, kU32Max);
  EXPECT_EQ(entry.next_allowed_at, kU64Max);
}

TEST(RateLimitTest, RefusalTexts) {
  EXPECT_EQ(PairRefusal::busy().display(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(PairRefusal::rate_limited(3).display(), "pairing rate-limited \u2014 retry in 3s");
}

// One limiter driven through a script; each step is checked against the outcome and, where
// given, the subnet's entry afterwards.
TEST(RateLimitTest, CeremonyScript) {
  enum class Op { Check, Success, Failure, Release };
  struct Step {
    const char* what;
    Op op;
    const char* subnet;
    uint64_t now;
    std::optional<PairRefusal> refused;  // for Check: nothing means allowed
    // Nothing here means that the entry is not looked at, as for a subnet that has none.
    std::optional<RateEntry> after;
  };
  using R = PairRefusal;
  // Each row starts from the state left by the one before, so a row cannot be moved or dropped
  // alone. For example, the stale ceremony at 1060 is failure 1 and waits until 1061; the failure
  // recorded at 1061 is the second, so its 2 s wait ends at 1063.
  const Step steps[] = {
      {"first check is allowed and active", Op::Check, "a", 1000, {}, RateEntry{1000, 0, 0}},
      {"59 s later: busy, unchanged", Op::Check, "a", 1059, R::busy(), RateEntry{1000, 0, 0}},
      {"clock went back: still busy", Op::Check, "a", 990, R::busy(), RateEntry{1000, 0, 0}},
      {"60 s: stale ceremony counts as failed", Op::Check, "a", 1060, R::rate_limited(1),
       RateEntry{std::nullopt, 1061, 1}},
      {"back-off over: allowed", Op::Check, "a", 1061, {}, RateEntry{1061, 1061, 1}},
      {"failure from the ceremony's start", Op::Failure, "a", 1061, {},
       RateEntry{std::nullopt, 1063, 2}},
      {"other subnet is not delayed", Op::Check, "b", 1062, {}, RateEntry{1062, 0, 0}},
      {"allowed at 1063", Op::Check, "a", 1063, {}, std::nullopt},
      {"third failure at 100 waits 4 s", Op::Failure, "a", 100, {},
       RateEntry{std::nullopt, 104, 3}},
      {"check at 101: retry in 3", Op::Check, "a", 101, R::rate_limited(3), std::nullopt},
      {"check at 104: allowed", Op::Check, "a", 104, {}, RateEntry{104, 104, 3}},
      {"release ends it, failures kept", Op::Release, "a", 0, {},
       RateEntry{std::nullopt, 104, 3}},
      {"allowed again at once", Op::Check, "a", 104, {}, RateEntry{104, 104, 3}},
      {"success clears the history", Op::Success, "a", 0, {}, RateEntry{std::nullopt, 0, 0}},
      {"next check allowed at once", Op::Check, "a", 105, {}, RateEntry{105, 0, 0}},
      {"recording for an unknown subnet", Op::Failure, "zz", 200, {}, std::nullopt},
      {"recording for an unknown subnet", Op::Success, "zz", 0, {}, std::nullopt},
      {"releasing an unknown subnet", Op::Release, "zz", 0, {}, std::nullopt},
  };

  PairingRateLimiter limiter;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case Op::Check: {
        auto got = limiter.check(s.subnet, s.now);
        if (s.refused) {
          // Must stop the test on failure, since reading error() from a result that holds a value
          // is undefined.
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error(), *s.refused);
        } else {
          EXPECT_TRUE(got.has_value()) << got.error().display();
        }
        break;
      }
      case Op::Success: limiter.record_success(s.subnet); break;
      case Op::Failure: limiter.record_failure(s.subnet, s.now); break;
      case Op::Release: limiter.release(s.subnet); break;
    }
    if (s.after) {
      const RateEntry* e = limiter.entry(s.subnet);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(*e, *s.after);
    }
  }
  // Recording never creates an entry: only "a" and "b" were checked.
  EXPECT_EQ(limiter.entry("zz"), nullptr);
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(RateLimitTest, ThirteenFailuresAndBeyondWaitAnHour) {
  PairingRateLimiter limiter;
  uint64_t now = 5000;
  for (uint32_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(limiter.check("s", now).has_value()) << n;
    limiter.record_failure("s", now);
    const uint64_t expected = n >= 13 ? 3600 : uint64_t{1} << (n - 1);
    EXPECT_EQ(limiter.entry("s")->next_allowed_at - now, expected) << n;
    // Asked again at the very second of the failure, the limiter must name the whole back-off as
    // the wait. The refusal leaves the entry as it was, so the next round is not affected.
    auto refused = limiter.check("s", now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), PairRefusal::rate_limited(expected));
    // Moves to the first second at which a check is allowed again. Each round thus adds exactly
    // one failure, and the waits run 1, 2, 4 up to 2048 at n = 12, then stay at 3600.
    now = limiter.entry("s")->next_allowed_at;
  }
}

}  // namespace
}  // namespace qor::ratelimit
