#include "ipc/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

namespace qor::codec {
namespace {

using namespace std::string_literals;

using frame::Envelope;

// Bytes to read, handed out `step` at a time; every other call, when `interrupt` is set, fails
// with Interrupted first. Counts what was taken.
class MemReader : public ByteReader {
 public:
  explicit MemReader(std::vector<uint8_t> data, size_t step = SIZE_MAX, bool interrupt = false)
      : data_(std::move(data)), step_(step), interrupt_(interrupt) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    ++reads_;
    if (interrupt_ && (flip_ = !flip_)) return io_error(ErrorKind::Interrupted, "interrupted");
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }
  size_t reads() const { return reads_; }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  bool interrupt_;
  bool flip_ = false;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Takes at most `step` bytes per call and at most `room` in all, then takes nothing (or fails
// with `fail_with` when set); every other call, when `interrupt` is set, is interrupted first.
class FaultyWriter : public ByteWriter {
 public:
  size_t step = SIZE_MAX;
  size_t room = SIZE_MAX;
  bool interrupt = false;
  std::optional<IoError> fail_with;
  std::optional<IoError> flush_fails_with;
  std::vector<uint8_t> taken;
  int flushes = 0;

  Result<size_t> write(std::span<const uint8_t> buf) override {
    if (interrupt && (flip_ = !flip_)) return io_error(ErrorKind::Interrupted, "interrupted");
    size_t n = std::min({buf.size(), step, room - taken.size()});
    if (n == 0 && fail_with) return std::unexpected(*fail_with);
    taken.insert(taken.end(), buf.begin(), buf.begin() + n);
    return n;
  }
  Status flush() override {
    ++flushes;
    if (flush_fails_with) return std::unexpected(*flush_fails_with);
    return {};
  }

 private:
  bool flip_ = false;
};

std::vector<uint8_t> framed(std::string_view body) {
  std::vector<uint8_t> out(4 + body.size());
  put_u32_be(std::span(out).first<4>(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An envelope whose compact body is exactly `size` bytes: a string payload of filler.
Envelope envelope_of_body_size(size_t size) {
  const size_t overhead = R"({"protocol_version":1,"kind":"x","payload":""})"s.size();
  return Envelope::make("x", std::string(size - overhead, 'a'));
}

TEST(Codec, LengthIsBigEndianBeforeTheCompactBody) {
  FaultyWriter w;
  auto env = envelope_of_body_size(300);
  ASSERT_TRUE(write_frame(w, env));
  ASSERT_EQ(w.taken.size(), 304u);
  EXPECT_EQ(to_hex(std::span(w.taken).first(4)), "0000012c");
  EXPECT_EQ(std::string(w.taken.begin() + 4, w.taken.end()), frame::to_json(env).dump());
  EXPECT_EQ(w.flushes, 1);

  MemReader r(w.taken);
  auto back = read_frame(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, env);
}

TEST(Codec, BodyOfExactlyFrameMaxPassesAndOneMoreIsRefusedBothWays) {
  auto max = envelope_of_body_size(FRAME_MAX);
  FaultyWriter w;
  ASSERT_TRUE(write_frame(w, max));
  ASSERT_EQ(w.taken.size(), FRAME_MAX + 4);
  EXPECT_EQ(to_hex(std::span(w.taken).first(4)), "01000000");
  MemReader r(w.taken);
  auto back = read_frame(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, max);

  FaultyWriter w2;
  auto st = write_frame(w2, envelope_of_body_size(FRAME_MAX + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), (IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
  EXPECT_TRUE(w2.taken.empty());
  EXPECT_EQ(w2.flushes, 0);

  // The announced length is refused after exactly the 4 length bytes; the body stays unread.
  std::vector<uint8_t> big = {0x01, 0x00, 0x00, 0x01, '{', '}'};
  MemReader r2(big);
  auto too_big = read_frame(r2);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), (IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
  EXPECT_EQ(r2.consumed(), 4u);
}

TEST(Codec, BadBodyConsumesItsFrameAndTheNextOneStillReads) {
  const std::string good = R"({"protocol_version":1,"kind":"next"})";
  const std::string wide(FrameReader::READ_AHEAD + 10, ' ');  // too large for the read-ahead
  const std::string long_text(FrameReader::READ_AHEAD * 2, 'x');
  for (std::string bad : {""s, "nope"s, good + good, good + " x", R"({"kind":"x"})"s,
                          "nope" + wide, R"({"protocol_version":1,"kind":")" + long_text + "\"",
                          R"({"protocol_version":1,"kind":")" + long_text + "\"} x",
                          R"({"protocol_version":1,"kind":")" + long_text + "\xff\"}"}) {
    auto data = joined({framed(bad), framed(good + "\n")});  // trailing white space is fine
    for (bool buffered : {false, true}) {
      MemReader r(data);
      FrameReader frames(r);
      auto next = [&] { return buffered ? read_frame(frames) : read_frame(r); };
      auto first = next();
      ASSERT_FALSE(first) << bad;
      EXPECT_EQ(first.error().kind, ErrorKind::InvalidData) << bad;
      auto second = next();
      ASSERT_TRUE(second) << bad << ": " << second.error().message;
      EXPECT_EQ(second->kind, "next");
    }
  }
}

TEST(Codec, TruncatedFramesAreUnexpectedEof) {
  const auto whole = framed(R"({"protocol_version":1,"kind":"x"})");
  for (size_t keep : {size_t{0}, size_t{2}, size_t{4}, size_t{10}, whole.size() - 1}) {
    MemReader r(std::vector<uint8_t>(whole.begin(), whole.begin() + keep));
    auto env = read_frame(r);
    ASSERT_FALSE(env) << keep;
    EXPECT_EQ(env.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}))
        << keep;
  }
  // A long announced body (read as it arrives) that stops early.
  auto data = std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00};
  data.resize(4 + 3 * 1024 * 1024, ' ');
  MemReader r(data);
  auto env = read_frame(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind, ErrorKind::UnexpectedEof);
}

TEST(FrameReader, EveryFrameOfAStreamArrivesWholeHoweverTheBytesAreDelivered) {
  // Bodies on both sides of each size boundary of the reader: its read-ahead, and the size from
  // which a body gets a mapping of its own.
  const size_t sizes[] = {60,
                          300,
                          FrameReader::READ_AHEAD - 1,
                          FrameReader::READ_AHEAD,
                          FrameReader::READ_AHEAD + 1,
                          200 * 1024,
                          FrameReader::MAPPED_BODY - 1,
                          FrameReader::MAPPED_BODY,
                          61};
  std::vector<Envelope> sent;
  for (size_t size : sizes) sent.push_back(envelope_of_body_size(size));
  // Large bodies of other shapes: output with its text behind other keys, a long text with
  // escapes, two long texts, and no text at all where the buffer ends.
  const std::string text(100 * 1024, 'B');
  sent.push_back(Envelope::make("output", Json{{"session_id", 1}, {"seq", 2}, {"data_b64", text}}));
  sent.push_back(Envelope::make("x", text + "\n\"\\" + text));
  sent.push_back(Envelope::make("x", Json::array({text, 7, text + "C"})));
  sent.push_back(Envelope::make("x", Json(std::vector<int>(40000, 12345))));
  // A long text of characters of every UTF-8 length, cut inside characters by the deliveries.
  std::string wide_text;
  while (wide_text.size() < 100 * 1024) wide_text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x";
  sent.push_back(Envelope::make("x", wide_text));
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& env : sent) frames.push_back(framed(frame::to_json(env).dump()));
  const auto stream = joined(frames);
  struct Delivery {
    size_t step;
    bool interrupt;
  } deliveries[] = {{1, false}, {3, true}, {4099, false}, {65541, true}, {SIZE_MAX, false}};
  for (const auto& d : deliveries) {
    MemReader r(stream, d.step, d.interrupt);
    FrameReader reader(r);
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = read_frame(reader);
      ASSERT_TRUE(got) << "step " << d.step << ", frame " << i << ": " << got.error().message;
      ASSERT_EQ(*got, sent[i]) << "step " << d.step << ", frame " << i;
    }
    EXPECT_EQ(reader.buffered(), 0u) << d.step;
    auto end = read_frame(reader);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
  }
}

TEST(FrameReader, SmallFramesArrivingTogetherTakeOneRead) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(framed(R"({"protocol_version":1,"kind":"k)" + std::to_string(i) + "\"}"));
  }
  MemReader r(joined(frames));
  FrameReader reader(r);
  for (int i = 0; i < 10; ++i) {
    auto got = read_frame(reader);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->kind, "k" + std::to_string(i));
  }
  EXPECT_EQ(r.reads(), 1u);
}

TEST(FrameReader, AFrameOverTheLimitIsRefusedBeforeItsBodyArrives) {
  // Only the length has arrived; any further read would block (here: fail the test).
  struct LengthOnly : ByteReader {
    int reads = 0;
    Result<size_t> read(std::span<uint8_t> buf) override {
      if (++reads > 1) return io_error(ErrorKind::Other, "the body was waited for");
      const uint8_t len[] = {0x01, 0x00, 0x00, 0x01};
      std::copy_n(len, 4, buf.begin());
      return 4;
    }
  } r;
  FrameReader reader(r);
  auto got = read_frame(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
  EXPECT_EQ(r.reads, 1);

  // The length arriving a byte at a time, then nothing more: refused the same way, and a body of
  // exactly FRAME_MAX is not refused.
  MemReader slow(std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01}, 1);
  FrameReader slow_reader(slow);
  auto refused = read_frame(slow_reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");
  MemReader at_max(std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00});
  FrameReader at_max_reader(at_max);
  EXPECT_EQ(read_frame(at_max_reader).error().kind, ErrorKind::UnexpectedEof);
}

TEST(FrameReader, AStreamThatEndsInsideAFrameIsUnexpectedEof) {
  const auto small = framed(R"({"protocol_version":1,"kind":"x"})");
  const auto large = framed(frame::to_json(envelope_of_body_size(300 * 1024)).dump());
  for (const auto* whole : {&small, &large}) {
    for (size_t keep : {size_t{2}, size_t{4}, size_t{10}, whole->size() - 1}) {
      MemReader r(std::vector<uint8_t>(whole->begin(), whole->begin() + keep));
      FrameReader reader(r);
      auto env = read_frame(reader);
      ASSERT_FALSE(env) << keep;
      EXPECT_EQ(env.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}))
          << keep;
    }
  }
}

TEST(Codec, InterruptedAndShortCallsAreRetried) {
  auto env = Envelope::make("input", Json::parse(R"({"session_id":1,"data_b64":"aGk="})"));
  FaultyWriter w;
  w.step = 3;
  w.interrupt = true;
  ASSERT_TRUE(write_frame(w, env));
  MemReader r(w.taken, /*step=*/1, /*interrupt=*/true);
  auto back = read_frame(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, env);
}

TEST(Codec, WriteFailuresAreReturnedUnchanged) {
  auto env = Envelope::make("x", nullptr);
  struct Case {
    size_t room;
    std::optional<IoError> fail_with;
    std::optional<IoError> flush_fails_with;
    IoError want;
    size_t taken;
  } cases[] = {
      // A stream that stops taking bytes, inside the length and inside the body.
      {2, {}, {}, {ErrorKind::WriteZero, "failed to write whole buffer"}, 2},
      {10, {}, {}, {ErrorKind::WriteZero, "failed to write whole buffer"}, 10},
      // A stream error passes through as it is.
      {6, IoError{ErrorKind::BrokenPipe, "gone"}, {}, {ErrorKind::BrokenPipe, "gone"}, 6},
      {SIZE_MAX, {}, IoError{ErrorKind::Other, "flush"}, {ErrorKind::Other, "flush"}, 52},
  };
  for (const auto& c : cases) {
    FaultyWriter w;
    w.room = c.room;
    w.fail_with = c.fail_with;
    w.flush_fails_with = c.flush_fails_with;
    auto st = write_frame(w, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(w.taken.size(), c.taken);
  }
}

TEST(Codec, EnvelopeThatCannotBeEncodedWritesNothing) {
  FaultyWriter w;
  auto st = write_frame(w, Envelope::make("bad\xff", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(st.error().message.find("UTF-8"), std::string::npos) << st.error().message;
  EXPECT_TRUE(w.taken.empty());
}

TEST(Codec, BodyIsByteForByteTheLibrarysCompactText) {
  const Envelope cases[] = {
      Envelope::make("sessions", nullptr),
      Envelope{7, "x", Json::array()},
      Envelope::make("odd \"kind\"\\\n\x01\x1f", Json::object()),
      Envelope::make("output", Json::parse(R"({"session_id":1,"seq":18446744073709551615,
          "data_b64":"AAEC/w==","neg":-9223372036854775808,"f":[0.1,-2.5e-300,1e300,3.0],
          "t":true,"n":null,"e":{},"a":[[],[{}]]})")),
      // Escapes, control characters, DEL, and one sequence of each UTF-8 length.
      Envelope::make("u", "\"\\/\b\f\n\r\t\x00\x07\x1f\x7f"
                          "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"s),
      // A long run of plain text with one escape beyond the first vector width.
      Envelope::make("k", Json{{"z", std::string(37, 'q') + "\n" + std::string(70, 'r')},
                               {"a", "second key stays second"}}),
  };
  for (const auto& env : cases) {
    const std::string want = frame::to_json(env).dump();
    auto body = encode_body(env);
    ASSERT_TRUE(body) << want;
    EXPECT_EQ(*body, want);
  }
}

TEST(Codec, AKeptFrameBufferHoldsOnlyTheLatestFrame) {
  // A large frame, then a small one into the same buffer: no byte of the first may survive.
  std::string buffer;
  ASSERT_TRUE(encode_frame(buffer, envelope_of_body_size(100000)));
  EXPECT_EQ(buffer.size(), 100004u);
  const auto small = envelope_of_body_size(300);
  ASSERT_TRUE(encode_frame(buffer, small));
  const auto expect = framed(frame::to_json(small).dump());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), expect);

  auto st = encode_frame(buffer, envelope_of_body_size(FRAME_MAX + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), (IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
}

std::string joined_pieces(const GatheredFrame& frame) {
  std::string out;
  for (auto piece : frame.pieces()) out.append(piece.begin(), piece.end());
  return out;
}

TEST(Codec, AGatheredFrameIsByteForByteTheFrameAndKeepsOnlyItsEnvelope) {
  const std::string long_plain(kJsonReferencedText, 'a');
  const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string long_utf8;
  while (long_utf8.size() < 3 * kJsonReferencedText) long_utf8 += utf8 + "xyz";
  const Envelope cases[] = {
      Envelope::make("sessions", nullptr),
      envelope_of_body_size(300),
      // Just below and at the length from which texts are referenced.
      Envelope::make("x", std::string(kJsonReferencedText - 1, 'b')),
      Envelope::make("x", long_plain),
      // Long texts that need escapes are copied with their escapes.
      Envelope::make("x", long_plain + "\n\"" + long_plain),
      Envelope::make("x", std::string(2 * kJsonReferencedText, '\x01')),
      Envelope::make("x", long_utf8),
      // Several referenced texts among other values, at every depth, and a long key.
      Envelope::make("output", Json{{"session_id", 1}, {"data_b64", long_plain},
                                    {"list", Json::array({long_utf8, 5, "s", long_plain})},
                                    {"nested", Json{{long_plain, Json{{"k", long_plain}}}}}}),
  };
  GatheredFrame frame;  // kept across the cases, as a writer keeps it
  for (const auto& env : cases) {
    std::string want;
    ASSERT_TRUE(encode_frame(want, env));
    ASSERT_TRUE(encode_frame(frame, env));
    EXPECT_EQ(frame.size(), want.size());
    EXPECT_EQ(joined_pieces(frame), want) << env.kind << " " << frame::to_json(env).dump().size();
  }

  // A megabyte of output leaves the writer holding its envelope's few bytes, not the text.
  GatheredFrame output;
  ASSERT_TRUE(encode_frame(output, envelope_of_body_size(1 << 20)));
  EXPECT_EQ(output.size(), (size_t{1} << 20) + 4);
  EXPECT_LT(output.kept_bytes(), 4096u);

  // The referenced text counts toward the limit; what cannot be encoded is refused the same way.
  ASSERT_TRUE(encode_frame(frame, envelope_of_body_size(FRAME_MAX)));
  EXPECT_EQ(frame.size(), FRAME_MAX + 4);
  auto st = encode_frame(frame, envelope_of_body_size(FRAME_MAX + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), (IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
  for (std::string bad : {long_plain + "\xff", long_utf8 + "\xe2\x82", "\xc0\x80" + long_plain}) {
    std::string buffer;
    auto want = encode_frame(buffer, Envelope::make("x", Json{{"t", bad}}));
    ASSERT_FALSE(want);
    auto got = encode_frame(frame, Envelope::make("x", Json{{"t", bad}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want.error());
  }
}

TEST(Codec, AFrameIsHandedToTheStreamInOneWrite) {
  // A reader that sees the length alone first may wake up, block on the body and pay a second
  // wake-up per frame: the length and the body travel in one (gathered) write.
  struct Counting : ByteWriter {
    std::vector<size_t> writes;
    Result<size_t> write(std::span<const uint8_t> buf) override {
      writes.push_back(buf.size());
      return buf.size();
    }
    Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override {
      size_t n = 0;
      for (auto piece : pieces) n += piece.size();
      writes.push_back(n);
      return n;
    }
    Status flush() override { return {}; }
  };
  for (size_t size : {size_t{60}, size_t{300}, size_t{1} << 20}) {
    Counting w;
    ASSERT_TRUE(write_frame(w, envelope_of_body_size(size)));
    EXPECT_EQ(w.writes, (std::vector<size_t>{size + 4})) << size;
  }
}

TEST(Codec, ReaderErrorsOtherThanInterruptedPassThrough) {
  struct Failing : ByteReader {
    Result<size_t> read(std::span<uint8_t>) override {
      return io_error(ErrorKind::TimedOut, "slow");
    }
  } r;
  auto env = read_frame(r);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), (IoError{ErrorKind::TimedOut, "slow"}));
}

// A body of `count` empty texts in the payload of a "sessions" request.
std::string tiny_values_body(size_t count) {
  std::string body = R"({"protocol_version":1,"kind":"sessions","payload":[)";
  body.reserve(body.size() + 3 * count + 2);
  for (size_t i = 0; i < count; ++i) body += i == 0 ? "\"\"" : ",\"\"";
  return body + "]}";
}

TEST(Codec, AFrameOfTinyValuesIsRefusedWholeAndTheNextOneReads) {
  // Both readers and both ways a large body is read (into a mapped body, and adopting a long
  // text that the tiny values follow) refuse it for its memory, and stay in step.
  std::string adopting = tiny_values_body(3 << 19);
  adopting.insert(adopting.find('[') + 1, "\"" + std::string(1 << 20, 'A') + "\",");
  // More than a million values, and more than a mapped body's worth of bytes.
  const std::string bodies[] = {tiny_values_body(3 << 19), adopting};
  const auto next = Envelope::make("sessions", nullptr);
  for (const std::string& body : bodies) {
    ASSERT_LE(body.size(), FRAME_MAX);
    const auto bytes = joined({framed(body), framed(frame::to_json(next).dump())});
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(buffered ? "FrameReader" : "read_frame");
      MemReader in(bytes);
      FrameReader frames(in);
      auto refused = buffered ? frames.read_frame() : read_frame(in);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
      EXPECT_TRUE(refused_for_memory(refused.error())) << refused.error().message;
      EXPECT_TRUE(refused.error().message.starts_with(
          "too many values: more than 67108864 bytes of parsed values at line 1 column "))
          << refused.error().message;
      auto after = buffered ? frames.read_frame() : read_frame(in);
      ASSERT_TRUE(after) << after.error().message;
      EXPECT_EQ(*after, next);
    }
  }
  // A bad form is no memory refusal.
  MemReader bad(framed("{nope"));
  auto env = read_frame(bad);
  ASSERT_FALSE(env);
  EXPECT_FALSE(refused_for_memory(env.error()));
}

TEST(Codec, AnEncodedFrameTakesOneBlockOfAboutItsSize) {
  for (size_t n : {size_t{8} << 10, size_t{64} << 10, size_t{1} << 20, size_t{2} << 20}) {
    SCOPED_TRACE(n);
    const auto env = envelope_of_body_size(n);
    const auto fits = [](const std::string& s) {
      EXPECT_LE(s.capacity(), s.size() + s.size() / 10 + 128) << s.size();
    };
    std::string frame;
    ASSERT_TRUE(encode_frame(frame, env));
    fits(frame);
    auto body = encode_body(env);
    ASSERT_TRUE(body);
    fits(*body);
    // A shared frame is one block of exactly its bytes and a small header.
    auto shared = encode_shared(env);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->view(), frame);
    // An envelope of many small values, whose texts the gathered writer copies.
    Json records = Json::array();
    for (size_t i = 0; i < n / 64; ++i) records.push_back({{"id", i}, {"name", "session"}});
    auto small = encode_body(Envelope::make("sessions-reply", {{"sessions", records}}));
    ASSERT_TRUE(small);
    fits(*small);
    GatheredFrame gathered;
    ASSERT_TRUE(encode_frame(gathered, Envelope::make("sessions-reply", {{"sessions", records}})));
    EXPECT_LE(gathered.kept_bytes(), gathered.size() + gathered.size() / 10 + 256);
  }
}

}  // namespace
}  // namespace qor::codec
