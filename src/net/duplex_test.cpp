#include "net/duplex.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qor::duplex {
namespace {

using namespace std::chrono_literals;
using rt::Task;

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// Reads until the end, `max` bytes at a time; an error ends the read too (and is reported).
// With `spares`, every read is offered a spare of `max` bytes (a used one is replaced).
Task<Bytes> read_all(PipeReader* r, size_t max, bool spares = false) {
  Bytes out;
  Bytes spare;
  for (;;) {
    if (spares && spare.empty()) spare = Bytes(max);
    auto piece = co_await r->read(max, spares ? &spare : nullptr);
    EXPECT_TRUE(piece) << piece.error().message;
    if (!piece || piece->empty()) co_return out;
    EXPECT_LE(piece->size(), max);
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

Task<Status> write_then_shut(PipeWriter* w, Bytes data) {
  auto st = co_await w->write_all(std::move(data));
  w->shutdown();
  co_return st;
}

class DuplexTest : public ::testing::Test {
 protected:
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::build(2, "duplex-test"));
};

// Capacities and read sizes that make the ring wrap at every offset; a writer far larger than
// the capacity has to wait for the reader again and again.
TEST_F(DuplexTest, BytesArriveWholeAndInOrderThroughASmallRingInBothDirections) {
  struct Case {
    size_t capacity, total, read_max;
  };
  const Case cases[] = {{1, 50, 1},
                        {7, 1000, 3},
                        {7, 1000, 64},
                        {64, 10000, 63},
                        {4096, 4096, 4096}};
  for (const auto& c : cases) {
    for (bool spares : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " read " << c.read_max
                                        << (spares ? " into spares" : ""));
      auto [a, b] = pair(c.capacity);
      auto to_b = runtime->spawn("w-ab", write_then_shut(&a.writer, pattern(c.total, 1)));
      auto to_a = runtime->spawn("w-ba", write_then_shut(&b.writer, pattern(c.total / 2, 9)));
      auto at_b = runtime->spawn("r-b", read_all(&b.reader, c.read_max, spares));
      auto at_a = runtime->spawn("r-a", read_all(&a.reader, c.read_max, spares));
      auto got_b = runtime->block_on(at_b.join());
      auto got_a = runtime->block_on(at_a.join());
      ASSERT_TRUE(got_b && got_a);
      EXPECT_EQ(*got_b, pattern(c.total, 1));
      EXPECT_EQ(*got_a, pattern(c.total / 2, 9));
      EXPECT_TRUE(runtime->block_on(to_b.join()).value());
      EXPECT_TRUE(runtime->block_on(to_a.join()).value());
    }
  }
}

// A piece that fills at least half of the spare is read into it (at most the spare's size); a
// smaller one gets memory of its own and leaves the spare as it was. Bytes written just before
// the shutdown are still read, whichever way their memory came.
TEST_F(DuplexTest, AReadWithASpareTakesItOnlyForAPieceThatFillsHalfOfIt) {
  struct Case {
    size_t written, read_max, spare;
    size_t piece;  // the size of the first piece
    bool in_spare;
  };
  const Case cases[] = {
      {40, 64, 64, 40, true},    // fills more than half
      {32, 64, 64, 32, true},    // exactly half
      {20, 64, 64, 20, false},   // too small: memory of its own
      {40, 16, 64, 16, false},   // the read's own limit keeps the piece small
      {100, 64, 8, 8, true},     // a spare smaller than the limit bounds the piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.written << " bytes, read " << c.read_max << ", spare "
                                      << c.spare);
    auto [a, b] = pair(256);
    const Bytes data = pattern(c.written, 3);
    ASSERT_TRUE(runtime->block_on(write_then_shut(&a.writer, data)));
    Bytes spare(c.spare, 0xee);
    const uint8_t* offered = spare.data();
    auto piece = runtime->block_on(b.reader.read(c.read_max, &spare));
    ASSERT_TRUE(piece) << piece.error().message;
    EXPECT_EQ(*piece, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.piece)));
    EXPECT_EQ(piece->data() == offered, c.in_spare);
    if (c.in_spare) {
      EXPECT_TRUE(spare.empty());
    } else {
      EXPECT_EQ(spare, Bytes(c.spare, 0xee));
      EXPECT_EQ(spare.data(), offered);
    }
    auto rest = runtime->block_on(read_all(&b.reader, 256, true));
    EXPECT_EQ(rest, Bytes(data.begin() + static_cast<ptrdiff_t>(c.piece), data.end()));
  }
}

TEST_F(DuplexTest, WritesFailWithBrokenPipeAfterShutdownOrWhenTheReaderIsGone) {
  auto [a, b] = pair(16);
  a.writer.shutdown();
  a.writer.shutdown();
  auto after_shut = runtime->block_on(a.writer.write_all(Bytes{1}));
  ASSERT_FALSE(after_shut);
  EXPECT_EQ(after_shut.error(), (IoError{ErrorKind::BrokenPipe, "broken pipe"}));
  EXPECT_TRUE(runtime->block_on(b.reader.read(8)).value().empty());

  // A writer waiting on a full direction is woken when the reader goes, and fails.
  auto waiting = runtime->spawn("w", b.writer.write_all(pattern(100, 0)));
  // Nothing is to end it yet: a fixed pause gives a wrong end the time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  { PipeReader gone = std::move(a.reader); }
  auto woken = runtime->block_on(rt::timeout(20s, waiting.join()));
  ASSERT_TRUE(woken) << "the writer was not woken";
  ASSERT_TRUE(*woken);
  ASSERT_FALSE(**woken);
  EXPECT_EQ((**woken).error().kind, ErrorKind::BrokenPipe);
}

TEST_F(DuplexTest, DroppingTheWriterEndsTheOtherSidesDataAfterTheBufferedBytes) {
  auto [a, b] = pair(16);
  ASSERT_TRUE(runtime->block_on(a.writer.write_all(Bytes{1, 2, 3})));
  { PipeWriter gone = std::move(a.writer); }
  EXPECT_EQ(runtime->block_on(b.reader.read(2)).value(), (Bytes{1, 2}));
  EXPECT_EQ(runtime->block_on(b.reader.read(8)).value(), (Bytes{3}));
  EXPECT_TRUE(runtime->block_on(b.reader.read(8)).value().empty());
}

TEST_F(DuplexTest, ACancelledReadLeavesThePipeUsable) {
  auto [a, b] = pair(16);
  auto timed = runtime->block_on(rt::timeout(50ms, b.reader.read(8)));
  EXPECT_FALSE(timed);
  ASSERT_TRUE(runtime->block_on(a.writer.write_all(Bytes{5})));
  EXPECT_EQ(runtime->block_on(b.reader.read(8)).value(), (Bytes{5}));
}

}  // namespace
}  // namespace qor::duplex
