#include "net/quic_send_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qor::quic::detail {
namespace {

// `n` bytes counting up from `first`: the stream's bytes from offset `first` on.
Bytes run(size_t n, size_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// What the next packet would be pointed at, as one run of bytes.
Bytes unsent_bytes(const SendBuffer& b, size_t max = 16) {
  std::vector<ngtcp2_vec> v(max);
  const size_t n = b.unsent(v.data(), max);
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

// Bytes handed to ngtcp2 still count against the bound until the peer has them: a buffer that
// forgot them would let a writer queue without limit behind a slow peer.
TEST(SendBuffer, TheBoundCountsEveryByteUntilItIsAcknowledged) {
  SendBuffer b(100);
  Bytes first = run(60, 0);
  ASSERT_TRUE(b.append_whole(first));
  EXPECT_TRUE(first.empty());  // moved in

  Bytes rest = run(41, 60);
  EXPECT_FALSE(b.append_whole(rest));
  EXPECT_EQ(rest, run(41, 60));  // left as it was
  b.sent(60, false);
  EXPECT_FALSE(b.append_whole(rest)) << "sent is not acknowledged";
  EXPECT_EQ(b.append_some(rest, 0), 40u);  // exactly the room left, copied
  EXPECT_EQ(rest.size(), 41u);
  EXPECT_EQ(b.held(), 100u);
  EXPECT_EQ(b.append_some(rest, 40), 0u);

  b.acknowledged(0, 30);
  EXPECT_EQ(b.held(), 70u);
  EXPECT_FALSE(b.half_free());
  EXPECT_EQ(b.append_some(rest, 40), 1u);
  b.acknowledged(0, 60);
  EXPECT_EQ(b.held(), 41u);
  EXPECT_TRUE(b.half_free());
  EXPECT_EQ(unsent_bytes(b), run(41, 60));
}

// ngtcp2 takes the queued bytes in pieces of any size: what is left to send picks up where it
// stopped, across chunk boundaries, and the end goes only with the last byte.
TEST(SendBuffer, WhatIsLeftToSendFollowsWhatNgtcp2TookAndTheEndGoesLast) {
  struct Case {
    const char* name;
    std::vector<ngtcp2_ssize> takes;  // each sent with the end asked for
  };
  const Case cases[] = {
      {"within the chunks", {3, 4, 3, 5}},     {"a chunk boundary exactly", {10, 5}},
      {"across both chunks at once", {12, 3}}, {"all at once", {15}},
      {"nothing, then all", {0, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer b;
    Bytes x = run(10, 0), y = run(5, 10);
    ASSERT_TRUE(b.append_whole(x));
    ASSERT_TRUE(b.append_whole(y));
    b.finish();
    size_t at = 0;
    for (ngtcp2_ssize take : c.takes) {
      EXPECT_TRUE(b.has_unsent());
      EXPECT_EQ(unsent_bytes(b), run(15 - at, at));
      // One piece reaches the end only from inside the last chunk.
      EXPECT_EQ(b.end_goes_with(1), at >= 10);
      EXPECT_TRUE(b.end_goes_with(16));
      b.sent(take, true);
      at += static_cast<size_t>(take);
      EXPECT_EQ(b.finish_sent(), at == 15) << "after " << at << " bytes";
    }
    EXPECT_FALSE(b.has_unsent());
    EXPECT_FALSE(b.delivered());
    b.acknowledged(0, 15);
    EXPECT_TRUE(b.delivered());
  }
}

// ngtcp2 resends lost bytes from where it was pointed, so a chunk stays while any byte of it is
// unacknowledged or not yet taken. (Released early, the pointer would dangle: ASan sees that.)
TEST(SendBuffer, AChunkStaysWhileAnyOfItsBytesIsNotAcknowledged) {
  SendBuffer b;
  Bytes x = run(10, 0), y = run(10, 10);
  ASSERT_TRUE(b.append_whole(x));
  ASSERT_TRUE(b.append_whole(y));
  ngtcp2_vec v[2];
  ASSERT_EQ(b.unsent(v, 2), 2u);
  const uint8_t* y_at = v[1].base;

  b.sent(15, false);      // all of x, half of y
  b.acknowledged(0, 12);  // x, and a part of y
  EXPECT_EQ(Bytes(y_at, y_at + 10), run(10, 10));
  EXPECT_EQ(unsent_bytes(b), run(5, 15));
  b.sent(5, false);
  b.acknowledged(12, 3);  // y is wholly taken, but not wholly acknowledged
  EXPECT_EQ(Bytes(y_at, y_at + 10), run(10, 10));
  EXPECT_EQ(b.held(), 5u);
  b.acknowledged(15, 5);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_FALSE(b.has_unsent());
}

}  // namespace
}  // namespace qor::quic::detail
