/*
 * Pins the base64 writer and reader to each other and to fixed texts: known vectors and short
 * round trips first, then inputs long enough for the wide encoder, then the whole set of
 * two-character last groups, then a table of malformed texts with their exact messages. Round
 * trips alone would miss a fault that both directions share, which is why the literal vectors
 * stand beside them.
 */
#include "ipc/msg_b64.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::msg {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Folds both outcomes into one string, so a table row can expect either decoded bytes or an error
// message.
std::string decode_outcome(std::string_view text) {
  auto r = b64_decode(text);
  if (!r) return r.error().display();
  return std::string(r->begin(), r->end());
}

TEST(Base64, KnownVectorsAndRoundTripForEveryLengthUpTo64) {
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {"\xff\xfe\xfd", "//79"},
                              {"\xfb\xff", "+/8="}};
  for (auto& v : vectors) {
    EXPECT_EQ(b64_encode(bytes_of(v[0])), v[1]);
    EXPECT_EQ(decode_outcome(v[1]), v[0]);
  }
  for (size_t n = 0; n <= 64; ++n) {
    Bytes data(n);
    // The factor 97 is odd, so no byte repeats within 64 positions, and a swapped or dropped byte
    // shows; n = 2 gives 67, 164.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 97 + n * 31 + 5);
    std::string text = b64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = b64_decode(text);
    ASSERT_TRUE(back) << n << ": " << back.error().display();
    EXPECT_EQ(*back, data) << n;
  }
  std::string appended = "x";
  b64_encode_to(appended, bytes_of("fo"));
  EXPECT_EQ(appended, "xZm8=");
}

// Long inputs go through the wide encoder in steps of 24 bytes, the rest through the narrow one:
// every length around the step boundaries, and whole terminal and stream reads, read back.
TEST(Base64, LongInputsOfEveryTailReadBack) {
  // 65535, 65536 and 65537 leave 0, 1 and 2 bytes after the last full group of 3, so each form of
  // padding follows a long run.
  std::vector<size_t> sizes = {4096, 8192, 65535, 65536, 65537, 1u << 20};
  // A wide step needs 28 readable bytes, so 24 to 27 take none, and further steps begin at 52, 76
  // and 100, the last length here.
  for (size_t n = 24; n <= 24 * 4 + 4; ++n) sizes.push_back(n);
  uint32_t x = 7;
  for (size_t n : sizes) {
    Bytes data(n);
    for (auto& b : data) {
      // The fixed seed repeats the same bytes on each run; the middle bits are taken because the
      // low bits of such a generator cycle quickly.
      x = x * 1103515245 + 12345;
      b = static_cast<uint8_t>(x >> 16);
    }
    std::string text = b64_encode(data);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = b64_decode(text);
    ASSERT_TRUE(back) << n << ": " << back.error().display();
    EXPECT_EQ(*back, data) << n;
  }
  // Every byte value in every position of a step.
  Bytes all(256 * 3);
  // Group k holds k, k + 85 and k + 170 modulo 256; group 100 is 100, 185, 14.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i / 3 + (i % 3) * 85);
  EXPECT_EQ(b64_decode(b64_encode(all)).value(), all);
}

// Of the 4096 two-character groups before "==", exactly those without unused bits decode, and
// they are the writer's own encodings.
TEST(Base64, OnlyCanonicalLastGroupsDecode) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      std::string text = {alphabet[a], alphabet[b], '=', '='};
      auto r = b64_decode(text);
      // Two characters carry 12 bits and the byte uses 8, so the low 4 bits of the second must be
      // zero: Q is 16 and passes, R is 17 and fails.
      EXPECT_EQ(r.has_value(), (b & 0xf) == 0) << text;
      if (r) {
        ++accepted;
        EXPECT_EQ(b64_encode(*r), text);
      } else {
        EXPECT_EQ(r.error(), (B64Error{B64Error::Kind::InvalidLastSymbol,
                                       static_cast<uint8_t>(alphabet[b]), 1}));
      }
    }
  }
  // 64 first characters times the 4 allowed second ones (A, Q, g, w), one text per byte value.
  EXPECT_EQ(accepted, 256);
}

TEST(Base64, DecodeErrors) {
  struct Case {
    // Holds its length, so the row with an embedded NUL reaches the decoder whole.
    std::string text;
    const char* error;
  } cases[] = {
      {"A", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUI", "Invalid padding"},  // "AB" without its "="
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QU I=", "Invalid symbol 32, offset 2."},
      {"QUI=\n", "Invalid symbol 10, offset 4."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU\nI=\n", "Invalid symbol 10, offset 2."},
      {"AB C\n", "Invalid symbol 10, offset 4."},  // a stray last character is named first
      {"QUJD-A==", "Invalid symbol 45, offset 4."},
      {"QUJD_w==", "Invalid symbol 95, offset 4."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QUI==", "Invalid symbol 61, offset 3."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QUJDRA===", "Invalid symbol 61, offset 6."},
      {"\xff", "Invalid symbol 255, offset 0."},
      {"QUJD\xc3\xa9==", "Invalid symbol 195, offset 4."},
      {std::string("QU\0D", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace qor::msg
