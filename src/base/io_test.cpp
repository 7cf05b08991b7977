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
    if (interrupt_ = !interrupt_; interrupt_) return io_error(ErrorKind::Interrupted, "EINTR");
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
  LimitedWriter w(3);
  const uint8_t data[] = {9, 8, 7, 6};
  auto s = write_all(w, data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (IoError{ErrorKind::WriteZero, "failed to write whole buffer"}));
  EXPECT_EQ(w.taken.size(), 3u);
}

TEST(Hex, RoundTripAndStrictness) {
  const uint8_t b[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(b), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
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
