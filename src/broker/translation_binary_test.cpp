// The translation binary: key names, the two record sets, the output reader and the process.

#include "broker/translation_binary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "broker/session_test_util.h"
#include "broker/translation_test_util.h"
#include "tests/support/blocked.h"

namespace qor::broker {
namespace {

using testing::LineCapture;
using testing::ScriptedBinary;

// Writing to a binary that has gone must be an error, not the end of this test program.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KeyBytes, NamesControlCodesAndSingleCharacters) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {" Enter ", "\r"},   {"return", "\r"},      {"CR", "\r"},        {"newline", "\n"},
      {"lf", "\n"},        {"\tTab\n", "\t"},     {"esc", "\x1b"},     {"Escape", "\x1b"},
      {"backspace", "\x7f"}, {"bs", "\x7f"},      {"space", " "},      {"up", "\x1b[A"},
      {"down", "\x1b[B"},  {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
      {"end", "\x1b[F"},   {"PgUp", "\x1b[5~"},   {"pageup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
      {"pgdn", "\x1b[6~"}, {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
      {"ins", "\x1b[2~"},
      // Unicode white space is trimmed too (U+3000 ideographic space, U+00A0 no-break space).
      {"\xE3\x80\x80" "enter" "\xC2\xA0", "\r"},
      // Control codes.
      {"ctrl+C", "\x03"},  {"CTRL+c", "\x03"},    {"c-c", "\x03"},     {"ctrl+a", "\x01"},
      {"c-z", "\x1a"},     {"ctrl+space", std::string_view("\0", 1)},
      {"ctrl+@", std::string_view("\0", 1)},      {"c-[", "\x1b"},     {"ctrl+\\", "\x1c"},
      {"ctrl+]", "\x1d"},  {"ctrl+^", "\x1e"},    {"ctrl+_", "\x1f"},  {"ctrl+?", "\x7f"},
      // No fallback for a control name that maps to nothing.
      {"ctrl+", std::nullopt}, {"c-", std::nullopt}, {"ctrl+ab", std::nullopt},
      {"ctrl+1", std::nullopt}, {"c-\xC3\xA9", std::nullopt},
      // A single character keeps its case.
      {"x", "x"},          {"X", "X"},            {" q ", "q"},        {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"ab", std::nullopt}, {"", std::nullopt},   {" ", std::nullopt}, {"f1", std::nullopt},
      {"\xC3\xA9\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = key_bytes(c.name);
    if (c.bytes) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, b(*c.bytes));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(ControlCode, EveryOneCharacterRestAndTheRest) {
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_EQ(control_code(std::string(1, c)), c - 'a' + 1);
  for (char c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(control_code(std::string(1, c)), c - 'A' + 1);
  EXPECT_EQ(control_code("space"), 0);
  EXPECT_EQ(control_code("@"), 0);
  EXPECT_EQ(control_code("?"), 0x7F);
  for (std::string_view none : {"", "1", "ab", "Space ", "{", "~", " "}) {
    EXPECT_FALSE(control_code(none)) << none;
  }
}

TEST(KeyCmdDecode, ShapesInOrderAndLinesThatFitNone) {
  const std::string no_fit = "data did not match any variant of untagged enum KeyCmd";
  struct Case {
    std::string_view line;
    std::optional<KeyCmd> cmd;
    std::string error;  // when `cmd` is nothing
  };
  const Case cases[] = {
      {R"({"key":"tab"})", KeyCmd{KeyCmd::Key{"tab"}}, ""},
      {R"({"text":"ls -l"})", KeyCmd{KeyCmd::Text{"ls -l"}}, ""},
      {R"({"delay_ms":20})", KeyCmd{KeyCmd::Delay{20}}, ""},
      {R"({"delay_ms":18446744073709551615})", KeyCmd{KeyCmd::Delay{18446744073709551615ull}},
       ""},
      {R"({"commit":true})", KeyCmd{KeyCmd::Commit{true}}, ""},
      {R"({"commit":false})", KeyCmd{KeyCmd::Commit{false}}, ""},
      // The first shape that fits wins; other keys are ignored.
      {R"({"key":"tab","commit":true})", KeyCmd{KeyCmd::Key{"tab"}}, ""},
      {R"({"text":"a","key":"b"})", KeyCmd{KeyCmd::Key{"b"}}, ""},
      {R"({"key":1,"text":"t"})", KeyCmd{KeyCmd::Text{"t"}}, ""},
      {R"({"other":1,"other":2,"commit":true})", KeyCmd{KeyCmd::Commit{true}}, ""},
      // A repeated key fits no shape that declares it.
      {R"({"key":"a","key":"b"})", std::nullopt, no_fit},
      {R"({"key":"a","key":"b","text":"t"})", KeyCmd{KeyCmd::Text{"t"}}, ""},
      {R"({"delay_ms":-5})", std::nullopt, no_fit},
      {R"({"delay_ms":1.5})", std::nullopt, no_fit},
      {R"({"delay_ms":1e3})", std::nullopt, no_fit},
      {R"({"delay_ms":18446744073709551616})", std::nullopt, no_fit},
      {R"({"commit":1})", std::nullopt, no_fit},
      {R"({"commit":null})", std::nullopt, no_fit},
      {R"({})", std::nullopt, no_fit},
      {R"(["tab"])", std::nullopt, no_fit},
      {R"("tab")", std::nullopt, no_fit},
      {"null", std::nullopt, no_fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    auto got = KeyCmd::decode(c.line);
    if (c.cmd) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.cmd);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Text that is not one JSON value is the reader's own error.
  for (std::string_view bad : {"{\"key\":\"a\"} x", "{\"key\":", "not json"}) {
    auto got = KeyCmd::decode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error(), no_fit) << bad;
    EXPECT_EQ(got.error(), parse_json(bad).error()) << bad;
  }
}

TEST(ToBinaryLine, TypeFirstCompactAndEscaped) {
  struct Case {
    ToBinary record;
    std::string_view line;
  };
  const Case cases[] = {
      {ToBinary{ToBinary::Init{"ep", "HOST"}},
       R"({"type":"init","endpoint_id":"ep","node":"HOST"})"},
      {ToBinary{ToBinary::Init{"ep", ""}}, R"({"type":"init","endpoint_id":"ep","node":""})"},
      {ToBinary{ToBinary::Event{"say \"hi\"\n\xC3\xA9"}},
       R"({"type":"event","envelope":"say \"hi\"\n)"
       "\xC3\xA9"
       R"("})"},
      {ToBinary{ToBinary::Input{}}, R"({"type":"input"})"},
  };
  for (const Case& c : cases) {
    auto line = c.record.to_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
  EXPECT_FALSE((ToBinary{ToBinary::Event{"\xFF"}}.to_line()));
}

// A stream handing out its bytes a few at a time, as a pipe may.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
};

TEST(LineReader, SplitsOnLineFeedsDropsTheCarriageReturnAndRefusesBadUtf8) {
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(step);
    TrickleReader in("one\r\ntwo\n\nthr\ree\r\nlast", step);
    LineReader lines(in, MAX_BINARY_LINE);
    std::vector<std::string> got;
    while (auto line = lines.next()) {
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "thr\ree", "last"}));
  }
  TrickleReader bad("ok\n\xFF\nnever\n", 2);
  LineReader lines(bad, MAX_BINARY_LINE);
  EXPECT_EQ(**lines.next(), "ok");
  auto err = lines.next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ErrorKind::InvalidData);
}

TEST(ReadBinaryOutput, ForwardsCommandsSkipsBlanksAndReportsBadLines) {
  LineCapture capture;
  TrickleReader out(" {\"key\":\"h\"} \r\n\n   \n{\"delay_ms\":-5}\n[\"tab\"]\n{\"key\":\n"
                    "{\"commit\":false}",
                    5);
  auto [tx, rx] = key_queue();
  read_binary_output(out, tx);
  std::vector<KeyCmd> got;
  std::optional<KeyCmd> cmd;
  while (rx.try_recv(cmd) == RecvStatus::Value) got.push_back(*cmd);
  EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmd{KeyCmd::Key{"h"}}, KeyCmd{KeyCmd::Commit{false}}}));
  const std::string no_fit = "data did not match any variant of untagged enum KeyCmd";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "TRANSLATION_BIN_BAD_LINE: " + no_fit + ": {\"delay_ms\":-5}",
                "TRANSLATION_BIN_BAD_LINE: " + no_fit + ": [\"tab\"]",
                "TRANSLATION_BIN_BAD_LINE: " + parse_json("{\"key\":").error() + ": {\"key\":"}));
}

TEST(ReadBinaryOutput, EndsWhenTheQueuesReceiverIsGone) {
  // An endless stream of commands: only the closed queue can end the reader.
  class Endless final : public ByteReader {
   public:
    Result<size_t> read(std::span<uint8_t> buf) override {
      static constexpr std::string_view kLine = "{\"key\":\"x\"}\n";
      size_t n = std::min(buf.size(), kLine.size());
      std::copy_n(kLine.begin(), n, buf.begin());
      return n;
    }
  } out;
  auto [tx, rx] = key_queue();
  rx.close();
  EXPECT_EQ(read_binary_output(out, tx), OutputEnd::Ended);
}

// Lines up to the bound pass, whether their end is a line feed, a carriage return and a line
// feed, or the end of the stream; one byte more is refused, however it arrives.
TEST(LineReader, ALineLongerThanTheBoundIsRefused) {
  struct Case {
    std::string data;
    bool fits;
  };
  const Case cases[] = {
      {"12345678\n", true},   {"12345678\r\n", true}, {"12345678", true},
      {"123456789\n", false}, {"123456789", false},   {"12345678\r\r\n", false},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(c.data + " by " + std::to_string(step));
      TrickleReader in(c.data, step);
      LineReader lines(in, 8);
      auto line = lines.next();
      EXPECT_EQ(bool(line), c.fits);
      EXPECT_EQ(lines.overlong(), !c.fits);
      if (!c.fits) {
        EXPECT_EQ(line.error().message, "line longer than 8 bytes");
        EXPECT_TRUE(lines.unfinished().starts_with("1234567")) << lines.unfinished();
      }
    }
  }
}

// A stream of bytes without end and without a line feed: only what the bound needs is read.
class Endless final : public ByteReader {
 public:
  explicit Endless(std::string unit) : unit_(std::move(unit)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = 0;
    const size_t given = given_.load();
    for (; n < buf.size(); ++n) buf[n] = static_cast<uint8_t>(unit_[(given + n) % unit_.size()]);
    given_.store(given + n);
    return n;
  }
  // Read from another thread than the one reading the stream.
  size_t given() const { return given_.load(); }

 private:
  std::string unit_;
  std::atomic<size_t> given_{0};
};

TEST(ReadBinaryOutput, AnEndlessLineEndsTheReadingWithAShortExcerpt) {
  LineCapture capture;
  Endless out("\xC3\xA9");  // é, so that the excerpt's cut must find a character's start
  auto [tx, rx] = key_queue();
  EXPECT_EQ(read_binary_output(out, tx), OutputEnd::Overlong);
  EXPECT_LE(out.given(), MAX_BINARY_LINE + 8192);
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  const std::string head =
      "TRANSLATION_BIN_BAD_LINE: line longer than " + std::to_string(MAX_BINARY_LINE) + " bytes: ";
  EXPECT_TRUE(line.starts_with(head + "\xC3\xA9\xC3\xA9")) << line.substr(0, 200);
  EXPECT_TRUE(line.ends_with("\xC3\xA9…")) << line.substr(0, 200);
  EXPECT_LE(line.size(), head.size() + BAD_LINE_EXCERPT + 3);
  EXPECT_EQ(rx.size(), 0u);
}

TEST(ReadBinaryOutput, BadLinesAreLoggedAsAnExcerpt) {
  LineCapture capture;
  const std::string long_bad = "[\"" + std::string(1000, 'a') + "\"]";
  TrickleReader out(long_bad + "\n", 4096);
  auto [tx, rx] = key_queue();
  EXPECT_EQ(read_binary_output(out, tx), OutputEnd::Ended);
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{
          "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: " +
          long_bad.substr(0, BAD_LINE_EXCERPT) + "…"});
}

// Key commands faster than the session takes them: the reading waits at the queue's budget,
// reading nothing more meanwhile, and goes on once commands are taken, losing none. A command
// larger than the whole budget is taken alone.
TEST(ReadBinaryOutput, AQueueAtItsBudgetHoldsTheReadingBackUntilCommandsAreTaken) {
  struct Case {
    std::string line;
    size_t budget;
  };
  const Case cases[] = {{"{\"key\":\"x\"}\n", 64 * 1024},
                        {"{\"text\":\"" + std::string(9000, 'y') + "\"}\n", 64 * 1024},
                        {"{\"text\":\"" + std::string(9000, 'y') + "\"}\n", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line.size()) + " within " + std::to_string(c.budget));
    Endless out(c.line);
    auto [tx, rx] = key_queue(c.budget);
    auto one = KeyCmd::decode(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(one);
    const size_t cost = queued_cost(*one);
    const size_t most = std::max(c.budget, cost);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    OutputEnd end = OutputEnd::Overlong;
    std::thread reader([&, &tx = tx] {
      tid = qor::testing::thread_id();
      end = read_binary_output(out, tx);
      done = true;
    });
    // However the case ends, the receiver goes and with it the reading.
    struct Joined {
      KeyReceiver& rx;
      std::thread& t;
      ~Joined() {
        rx.close();
        t.join();
      }
    } joined{rx, reader};
    // Held back: it waits, nothing more is read, and the queue is as full as the budget lets.
    ASSERT_TRUE(qor::testing::eventually_blocked(tid));
    ASSERT_TRUE(testing::eventually([&] { return rx.queued_bytes() + cost > c.budget; }));
    const size_t given = out.given();
    ASSERT_TRUE(qor::testing::eventually_blocked(tid));
    EXPECT_EQ(out.given(), given);
    EXPECT_FALSE(done);
    EXPECT_LE(rx.queued_bytes(), most);
    // Taking lets it go on; nothing is dropped on the way.
    std::optional<KeyCmd> cmd;
    size_t taken = 0;
    const size_t want = 3 * (c.budget / cost + 1);
    while (taken < want && rx.recv_for(std::chrono::seconds(10), cmd) == RecvStatus::Value) {
      ++taken;
      EXPECT_LE(rx.queued_bytes(), most);
    }
    EXPECT_EQ(taken, want);
    EXPECT_GT(out.given(), given);
    // A receiver that goes lets it go too.
    rx.close();
    ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
    EXPECT_EQ(end, OutputEnd::Ended);
  }
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(TranslationProcess, SendsWholeLinesAndNothingAfterTheInputIsClosed) {
  ScriptedBinary binary("");
  auto [tx, rx] = key_queue();
  auto process = spawn_translation_helper(binary.path(), std::move(tx));
  ASSERT_TRUE(process) << process.error().message;
  ASSERT_TRUE((*process)->send(ToBinary{ToBinary::Event{"a\nb"}}));
  ASSERT_TRUE((*process)->send(ToBinary{ToBinary::Input{}}));
  EXPECT_EQ(binary.wait_received(2),
            (std::vector<std::string>{R"({"type":"event","envelope":"a\nb"})",
                                      R"({"type":"input"})"}));
  (*process)->close_stdin();
  EXPECT_TRUE((*process)->send(ToBinary{ToBinary::Input{}}));  // succeeds, writes nothing
  // unless the record must arrive
  EXPECT_EQ((*process)->send(ToBinary{ToBinary::Input{}}, TranslationProcess::WhenClosed::Fail),
            (std::unexpected(IoError{ErrorKind::Other, "translation binary input closed"})));
  (*process)->terminate();
  EXPECT_EQ(binary.received().size(), 2u);
}

// A binary that stops reading its input: a record that finds no room within the bound is an
// error, the input is closed (the binary sees its end, after at most a torn last line), and
// later records fail at once with the same cause instead of waiting again or passing for sent.
TEST(TranslationProcess, ARecordThatFindsNoRoomInTimeClosesTheInput) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  TranslationProcess process(std::nullopt, std::move(pipe->writer));
  const std::string big(256 * 1024, 'x');  // several times a pipe's room
  const auto start = steady_clock::now();
  auto sent = process.send(ToBinary{ToBinary::Event{big}});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::TimedOut) << sent.error().message;
  EXPECT_GE(took, TranslationProcess::kWriteBound);
  // Held to the bound, not blocked for good; room for a loaded machine.
  EXPECT_LT(took, TranslationProcess::kWriteBound + milliseconds(10000));
  const auto again = steady_clock::now();
  using WhenClosed = TranslationProcess::WhenClosed;
  for (WhenClosed when_closed : {WhenClosed::Skip, WhenClosed::Fail}) {
    auto later = process.send(ToBinary{ToBinary::Input{}}, when_closed);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), sent.error());
  }
  // At once: waiting again would take the 2 s bound for each.
  EXPECT_LT(steady_clock::now() - again, milliseconds(1000));

  std::string got;
  uint8_t buf[65536];
  for (;;) {
    auto n = pipe->reader.read(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(got.find('\n'), std::string::npos);  // the torn line is all there is
}

TEST(TranslationProcess, KeyCommandsReachTheQueueAndItClosesWithTheOutput) {
  ScriptedBinary binary("say {\"key\":\"h\"}\nsay not json\nsay {\"commit\":true}\nexit 0\n");
  LineCapture capture;
  auto [tx, rx] = key_queue();
  auto process = spawn_translation_helper(binary.path(), std::move(tx));
  ASSERT_TRUE(process);
  std::optional<KeyCmd> cmd;
  ASSERT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Value);
  EXPECT_EQ(*cmd, KeyCmd{KeyCmd::Key{"h"}});
  ASSERT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Value);
  EXPECT_EQ(*cmd, KeyCmd{KeyCmd::Commit{true}});
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Closed);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("TRANSLATION_BIN_BAD_LINE: ")) << capture.lines()[0];
  EXPECT_TRUE(capture.lines()[0].ends_with(": not json")) << capture.lines()[0];
  // A binary that has gone cannot be written to (its output may close a moment before its
  // input does).
  Status sent;
  testing::eventually([&] {
    sent = (*process)->send(ToBinary{ToBinary::Input{}});
    return !sent;
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::BrokenPipe);
}

// How the binary ended tells the two apart, not how long the termination took: one that exits
// at the end of its input is reaped with its own status, never killed; one that ignores it is
// killed, and only once the grace has passed.
TEST(TranslationProcess, TerminateWaitsForAnExitingBinaryAndKillsOneThatIgnoresItsInput) {
  struct Case {
    const char* script;
    std::optional<int> then_exit;
    platform::ExitStatus ended;
    milliseconds at_least;
  };
  const Case cases[] = {
      // Exits at the end of its input, with a status of its own.
      {"", 7, {7, std::nullopt}, milliseconds(0)},
      // Killed after the grace.
      {"ignore-term\nexpect input\nhang\n",
       std::nullopt,
       {128 + SIGKILL, SIGKILL},
       TranslationProcess::kExitGrace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedBinary binary(c.script, c.then_exit);
    auto [tx, rx] = key_queue();
    auto process = spawn_translation_helper(binary.path(), std::move(tx));
    ASSERT_TRUE(process);
    // The scripted program runs, and one that ignores termination requests has said so, once
    // it records.
    ASSERT_TRUE((*process)->send(ToBinary{ToBinary::Input{}}));
    ASSERT_EQ(binary.wait_received(1).size(), 1u);
    const auto start = steady_clock::now();
    const std::optional<platform::ExitStatus> ended = (*process)->terminate();
    EXPECT_GE(steady_clock::now() - start, c.at_least);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, c.ended) << ended->code;
    std::optional<KeyCmd> cmd;
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Closed);  // it is gone
    // Nothing left to end: no second status, and no wait for one.
    EXPECT_FALSE((*process)->terminate());
  }
}

TEST(TranslationProcess, AMissingBinaryCannotBeStarted) {
  auto [tx, rx] = key_queue();
  auto process = spawn_translation_helper("/nonexistent/qor-no-such-translator", std::move(tx));
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().message.find("No such file or directory"), std::string::npos)
      << process.error().message;
}

// Hostile binaries, started for real: one writes without a line feed, one writes a line that is
// not UTF-8. Each is faulted, and ended.
TEST(TranslationProcess, ABinaryThatPassesAnOutputBoundIsFaultedAndEnded) {
  struct Case {
    const char* script;
    std::string bad_line;  // the start of the bad-line report, if any
    std::string reason;
  };
  const Case cases[] = {
      {"spew\n",
       "TRANSLATION_BIN_BAD_LINE: line longer than " + std::to_string(MAX_BINARY_LINE) +
           " bytes: xxxx",
       "output line longer than " + std::to_string(MAX_BINARY_LINE) + " bytes"},
      // A line that is not text ends the reading: the key after it is never read.
      {"say {\"key\":\"\xff\"}\nsay {\"key\":\"x\"}\n",
       "TRANSLATION_BIN_BAD_LINE: stream did not contain valid UTF-8: {\"key\":\"\xEF\xBF\xBD\"}",
       "output not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    LineCapture capture;
    ScriptedBinary binary(c.script);
    auto [tx, rx] = key_queue();
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    auto process = spawn_translation_helper(binary.path(), std::move(tx), faulted);
    ASSERT_TRUE(process) << process.error().message;
    const std::string fault =
        "TRANSLATION_FAULT: " + c.reason + " — terminating binary, reverting to raw inject";
    // The overlong line is tens of megabytes read through a pipe: a sanitizer build on a busy
    // machine takes more than the default bound for it.
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto lines = capture.lines();
          return std::find(lines.begin(), lines.end(), fault) != lines.end();
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(faulted->load());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.bad_line.empty() ? 1u : 2u);
    if (!c.bad_line.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.bad_line)) << lines[0].substr(0, 200);
      EXPECT_LE(lines[0].size(), 200u);
    }
    EXPECT_LE(rx.queued_bytes(), MAX_QUEUED_KEY_BYTES);
    // Ended: its output closes.
    std::optional<KeyCmd> cmd;
    while (rx.try_recv(cmd) == RecvStatus::Value) {
    }
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Closed);
  }
}

// A binary that floods key commands while no injection runs is held back by its own full pipe,
// within the queue's budget, and neither faulted nor followed in memory.
TEST(TranslationProcess, ABinaryThatFloodsKeyCommandsIsHeldBackNotFaulted) {
  LineCapture capture;
  ScriptedBinary binary("flood {\"key\":\"x\"}\n");
  auto [tx, rx] = key_queue();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto process = spawn_translation_helper(binary.path(), std::move(tx), faulted);
  ASSERT_TRUE(process) << process.error().message;
  ASSERT_TRUE(testing::eventually([&] {
    return rx.queued_bytes() + queued_cost(KeyCmd{KeyCmd::Key{"x"}}) > MAX_QUEUED_KEY_BYTES;
  }));
  EXPECT_LE(rx.queued_bytes(), MAX_QUEUED_KEY_BYTES);
  EXPECT_FALSE(faulted->load());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
  // What it sent is all there, in order.
  std::optional<KeyCmd> cmd;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(rx.recv_for(std::chrono::seconds(10), cmd), RecvStatus::Value);
    EXPECT_EQ(*cmd, KeyCmd{KeyCmd::Key{"x"}});
  }
  rx.close();
  (*process)->terminate();
  EXPECT_FALSE(faulted->load());
}

}  // namespace
}  // namespace qor::broker
