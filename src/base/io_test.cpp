/*
 * Checks the whole-read and whole-write helpers against in-memory streams that misbehave on
 * purpose, then the hex and UTF-8 helpers. The fake streams split transfers into small steps, fail
 * every other call with Interrupted or run out of room, so the helpers must loop, retry and keep
 * their position to pass. The writers record what they accepted in taken, which lets a test
 * compare the bytes delivered as well as the status returned.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace qor {
namespace {

// Hands out at most `step` bytes per call and fails every other call with Interrupted.
class ChoppyReader : public ByteReader {
 public:
  ChoppyReader(std::vector<uint8_t> data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // The flag flips before it is tested, so the first call fails, the second delivers and so on
    // in turn. A failed call leaves pos_ alone, so a retry loses nothing.
    if (interrupt_ = !interrupt_; interrupt_) return io_error(ErrorKind::Interrupted, "EINTR");
    // Once the data is used up the last term is 0, which the caller sees as end of stream.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
  bool interrupt_ = false;
};

// Accepts bytes until its room is spent, then reports 0. It keeps the inherited write_gathered, so
// a gathered write offers it one piece at a time.
class LimitedWriter : public ByteWriter {
 public:
  explicit LimitedWriter(size_t room) : room_(room) {}
  Result<size_t> write(std::span<const uint8_t> buf) override {
    size_t n = std::min(buf.size(), room_);
    room_ -= n;
    taken.insert(taken.end(), buf.begin(), buf.begin() + n);
    return n;
  }
  Status flush() override { return {}; }
  std::vector<uint8_t> taken;

 private:
  size_t room_;
};

TEST(ReadExact, RetriesInterruptedAndShortReads) {
  // The five bytes arrive as 2, 2 and 1, each after one Interrupted, which makes six calls.
  ChoppyReader r({1, 2, 3, 4, 5}, 2);
  uint8_t buf[5] = {};
  ASSERT_TRUE(read_exact(r, buf));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(ReadExact, EndOfStreamBeforeFullIsUnexpectedEof) {
  ChoppyReader r({1, 2}, 8);
  uint8_t buf[4];
  auto s = read_exact(r, buf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
}

TEST(WriteAll, WriteTakingNothingIsWriteZero) {
  // The first write takes 3 of the 4 bytes and the second takes none, which is what turns into
  // WriteZero.
  LimitedWriter w(3);
  const uint8_t data[] = {9, 8, 7, 6};
  auto s = write_all(w, data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{ErrorKind::WriteZero, "failed to write whole buffer"}));
  EXPECT_EQ(w.taken.size(), 3u);
}

// Takes at most `step` bytes per call, across pieces when it gathers, and fails every other
// call with Interrupted.
class ChoppyGatherWriter : public ByteWriter {
 public:
  ChoppyGatherWriter(size_t step, bool gathers) : step_(step), gathers_(gathers) {}
  Result<size_t> write(std::span<const uint8_t> buf) override {
    std::span<const uint8_t> one[] = {buf};
    return take(one);
  }
  Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override {
    return gathers_ ? take(pieces) : ByteWriter::write_gathered(pieces);
  }
  Status flush() override { return {}; }
  std::string taken;

 private:
  Result<size_t> take(std::span<const std::span<const uint8_t>> pieces) {
    if (interrupt_ = !interrupt_; interrupt_) return io_error(ErrorKind::Interrupted, "EINTR");
    size_t n = 0;
    for (auto piece : pieces) {
      // The loop stops as soon as n reaches step_, so this subtraction cannot wrap below zero.
      size_t k = std::min(piece.size(), step_ - n);
      taken.append(reinterpret_cast<const char*>(piece.data()), k);
      n += k;
      if (n == step_) break;
    }
    return n;
  }
  size_t step_;
  bool gathers_;
  bool interrupt_ = false;
};

TEST(WriteAll, GatheredPiecesArriveInOrderWhateverEachWriteTakes) {
  const std::vector<std::string> texts = {"", "ab", "", "cdef", "g", ""};
  std::vector<std::span<const uint8_t>> pieces;
  for (const auto& t : texts) {
    pieces.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  for (bool gathers : {false, true}) {
    // A step of 3 with gathering takes "abc" across a piece boundary, so the next write must
    // resume inside "cdef". A step of 100 takes all seven bytes in one call.
    for (size_t step : {1, 2, 3, 5, 100}) {
      ChoppyGatherWriter w(step, gathers);
      ASSERT_TRUE(write_all_gathered(w, pieces)) << step;
      EXPECT_EQ(w.taken, "abcdefg") << "step " << step << " gathers " << gathers;
    }
  }
  // With a total of zero bytes the helper returns before it calls the writer at all.
  ChoppyGatherWriter none(1, true);
  EXPECT_TRUE(write_all_gathered(none, std::span(pieces).first(1)));  // only empty pieces
  EXPECT_EQ(none.taken, "");
  LimitedWriter full(3);
  // Room for 3 covers "ab" and the first byte of "cdef"; the following write takes nothing.
  auto st = write_all_gathered(full, pieces);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::WriteZero);
  EXPECT_EQ(full.taken, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(Hex, RoundTripAndStrictness) {
  const uint8_t b[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(b), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  // An odd length is refused before any digit is read, while "zz" has a valid length and fails on
  // its digits.
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
  EXPECT_EQ(from_hex(""), Bytes{});
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},          {"\xc3\xa9", true},     {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xc0\xaf", false},    {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qor
