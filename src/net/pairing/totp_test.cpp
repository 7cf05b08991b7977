/*
 * Checks the code functions against published SHA-1 vectors and pins the edges of the step
 * arithmetic. The first test turns Unix seconds into a step and feeds it to both code functions,
 * so an error in any of the three shows there. The other two tests need no seed and call the
 * constexpr helpers directly.
 */
#include "net/pairing/totp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace qor::totp {
namespace {

// The 20-byte ASCII key "12345678901234567890" of the published SHA-1 TOTP vectors.
std::array<uint8_t, TOTP_SEED_LEN> rfc_seed() {
  std::array<uint8_t, TOTP_SEED_LEN> seed{};
  // (i + 1) % 10 starts the digits at '1' and wraps to '0' at i = 9 and i = 19.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>('0' + (i + 1) % 10);
  return seed;
}

TEST(TotpTest, PublishedSha1VectorsAtSixAndEightDigits) {
  struct Case {
    uint64_t unix_secs;
    uint32_t eight_digits;
    const char* six_text;
  };
  const Case cases[] = {
      {59, 94287082, "287082"},           {1111111109, 7081804, "081804"},
      {1111111111, 14050471, "050471"},   {1234567890, 89005924, "005924"},
      {2000000000, 69279037, "279037"},   {20000000000, 65353130, "353130"},
  };
  const auto seed = rfc_seed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_secs);
    const uint64_t step = step_of(c.unix_secs);
    EXPECT_EQ(code(seed, step, 8), c.eight_digits);
    // 10^6 divides 10^8, so the six-digit code is the tail of the eight-digit one: 94287082 gives
    // 287082.
    EXPECT_EQ(code(seed, step, 6), c.eight_digits % 1000000);
    // Codes below 100000 keep their leading zeros: always six characters.
    EXPECT_EQ(code_string(seed, step), c.six_text);
  }
}

TEST(TotpTest, StepBoundaries) {
  EXPECT_EQ(step_of(0), 0u);
  EXPECT_EQ(step_of(29), 0u);
  EXPECT_EQ(step_of(30), 1u);
  EXPECT_EQ(step_of(59), 1u);
  EXPECT_EQ(step_of(60), 2u);
}

TEST(TotpTest, WindowAcceptsNeighboursOnly) {
  // 0 and kMax would count as neighbours if the difference were allowed to wrap.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t a, b;
    bool within;
  };
  const Case cases[] = {
      {5, 5, true},  {5, 6, true},     {6, 5, true},      {5, 7, false},
      {7, 5, false}, {0, kMax, false}, {kMax, 0, false},  {kMax, kMax - 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within_window(c.a, c.b), c.within) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qor::totp
