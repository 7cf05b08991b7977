// The input queue, its back-pressure record, and the "input" and "endpoint-input" commands.

#include "broker/input.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_test_util.h"
#include "broker/broker_test_util.h"
#include "broker/effect.h"
#include "broker/injector.h"
#include "broker/session_test_util.h"
#include "broker/translation_test_util.h"
#include "ipc/msg_b64.h"
#include "tests/support/frame_sink.h"

namespace qor::broker {
namespace {

using testing::BrokerTest;
using testing::eventually;
using testing::SessionRoot;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string b64(std::string_view s) { return msg::b64_encode(bytes_of(s)); }

// A terminal that records what it is given, can be held shut and can end, as a terminal does
// when its program exits: a write held then gives up, and so does every later one.
class FakeTerminal {
 public:
  InputInjector::TerminalWrite writer() {
    return [this](std::span<const uint8_t> chunk) {
      std::unique_lock l(m_);
      ++started_;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_ || ended_; });
      if (ended_) return false;
      written_.emplace_back(chunk.begin(), chunk.end());
      cv_.notify_all();
      return true;
    };
  }
  void end() {
    {
      std::lock_guard l(m_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  void hold() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_started(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  bool wait_written(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return written_.size() >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard l(m_);
    return written_;
  }
  size_t started() {
    std::lock_guard l(m_);
    return started_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  bool ended_ = false;
  size_t started_ = 0;
  std::vector<std::string> written_;
};

TEST(InputQueueDepth, ParsesTheVariableExactlyAsRead) {
  struct Case {
    std::optional<std::string_view> value;
    size_t depth;
  };
  const Case cases[] = {
      {std::nullopt, 4096}, {"0", 4096},   {"abc", 4096},  {" 8", 4096},
      {"8 ", 4096},         {"", 4096},    {"+", 4096},    {"-1", 4096},
      {"8", 8},             {"+8", 8},     {"++8", 4096},  {"18446744073709551616", 4096},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_input_queue_depth(c.value), c.depth) << (c.value ? *c.value : "(unset)");
  }
}

TEST(InputInjector, FullQueueRefusesAndRecordsBackpressureUntilTheNextAcceptedChunk) {
  SessionRoot root;
  root.make_info("ep");
  FakeTerminal term;
  term.hold();
  auto injector = InputInjector::start_with(term.writer(), "ep", 1, root.env()).value();
  EXPECT_EQ(injector->push(bytes_of("a")), PushOutcome::Queued);
  ASSERT_TRUE(term.wait_started(1));  // the stdin thread is stuck writing "a"
  EXPECT_EQ(injector->push(bytes_of("b")), PushOutcome::Queued);
  EXPECT_EQ(root.info("ep")->input_backpressure, std::nullopt);
  EXPECT_EQ(injector->push(bytes_of("c")), PushOutcome::Full);
  EXPECT_EQ(root.info("ep")->input_backpressure, true);
  EXPECT_EQ(injector->push(bytes_of("d")), PushOutcome::Full);
  EXPECT_TRUE(injector->backpressure());
  term.release();
  ASSERT_TRUE(term.wait_written(2));
  ASSERT_TRUE(eventually([&] { return injector->push(bytes_of("e")) == PushOutcome::Queued; }));
  EXPECT_EQ(root.info("ep")->input_backpressure, std::nullopt);
  EXPECT_FALSE(injector->backpressure());
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written(), (std::vector<std::string>{"a", "b", "e"}));
}

TEST(InputInjector, WhatIsQueuedIsWrittenAfterTheLastShareIsGone) {
  FakeTerminal term;
  term.hold();
  auto injector = InputInjector::start_with(term.writer(), "", 8).value();
  for (std::string_view s : {"1", "2", "3"}) injector->push(bytes_of(s));
  injector.reset();
  term.release();
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written(), (std::vector<std::string>{"1", "2", "3"}));
}

// A program that never reads would keep the stdin thread in its write for ever: the end of the
// terminal ends it, the queued chunks go with it, and the queue refuses from then on, while the
// session still holds its share of the injector.
TEST(InputInjector, AnEndedTerminalEndsTheStdinThreadAndDropsWhatIsQueued) {
  FakeTerminal term;
  term.hold();
  auto injector = InputInjector::start_with(term.writer(), "", 8).value();
  EXPECT_EQ(injector->push(bytes_of("held")), PushOutcome::Queued);
  ASSERT_TRUE(term.wait_started(1));  // the stdin thread waits in its write
  for (std::string_view s : {"1", "2", "3"}) {
    EXPECT_EQ(injector->push(bytes_of(s)), PushOutcome::Queued);
  }
  term.end();
  ASSERT_TRUE(eventually([&] { return injector->push(bytes_of("late")) == PushOutcome::Closed; }));
  term.release();
  EXPECT_TRUE(term.written().empty());
  // The queue is closed only once the thread has left its loop: nothing queued reached the
  // terminal.
  EXPECT_EQ(term.started(), 1u);
}

// The output reader hands the answers to cursor queries over without waiting, whatever the
// terminal and the queue are doing: they go in right after the chunk being written, ahead of the
// queued ones, even into a full queue; an idle thread is woken for them; once the terminal has
// ended they are dropped.
TEST(InputInjector, CursorAnswersGoInAfterTheChunkInProgressAheadOfTheQueuedOnes) {
  auto answers = [](size_t n) {
    std::string all;
    for (size_t i = 0; i < n; ++i) all += "\x1b[1;1R";
    return all;
  };
  FakeTerminal term;
  term.hold();
  auto injector = InputInjector::start_with(term.writer(), "", 1).value();
  EXPECT_EQ(injector->push(bytes_of("a")), PushOutcome::Queued);
  ASSERT_TRUE(term.wait_started(1));  // the stdin thread waits in its write of "a"
  EXPECT_EQ(injector->push(bytes_of("b")), PushOutcome::Queued);
  injector->answer_cursor_queries(2);
  injector->answer_cursor_queries(1);
  EXPECT_EQ(injector->push(bytes_of("c")), PushOutcome::Full);  // the queue is still full
  term.release();
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written(), (std::vector<std::string>{"a", answers(3), "b"}));

  // Idle, waiting for input: woken for the answers alone, however many.
  injector->answer_cursor_queries(100);
  ASSERT_TRUE(eventually([&] {
    std::string after;
    for (size_t i = 3; i < term.written().size(); ++i) after += term.written()[i];
    return after == answers(100);
  }));
  EXPECT_EQ(injector->push(bytes_of("d")), PushOutcome::Queued);
  ASSERT_TRUE(eventually([&] { return term.written().back() == "d"; }));

  term.end();
  ASSERT_TRUE(eventually([&] { return injector->push(bytes_of("late")) == PushOutcome::Closed; }));
  const size_t written = term.written().size();
  injector->answer_cursor_queries(1);
  EXPECT_EQ(term.written().size(), written);
}

TEST(InputInjector, RefusedOpInputLeavesTheKeyPendingSoARetryDelivers) {
  SessionRoot root;
  auto journal = effect::EffectJournal::open(root.root() / "effects.log");
  ASSERT_TRUE(journal);
  FakeTerminal term;
  term.hold();
  auto injector = InputInjector::start_with(term.writer(), "", 1).value();
  injector->push(bytes_of("busy"));
  ASSERT_TRUE(term.wait_started(1));
  injector->push(bytes_of("queued"));

  auto run = [&] {
    return (*journal)->run_once(1, 9, effect::EffectKind::Pty, [&]() -> Status {
      return apply_input(nullptr, bytes_of("mine"), *injector);
    });
  };
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "input queue full");
  term.release();
  ASSERT_TRUE(term.wait_written(2));
  ASSERT_TRUE(eventually([&] {
    auto again = run();
    return again && *again == effect::EffectOutcome::AppliedNow;
  }));
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written().back(), "mine");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // a cut-off sequence is one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: byte by byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const Case& c : cases) {
    Bytes in(c.in.begin(), c.in.end());
    EXPECT_EQ(utf8_lossy(in), c.out);
  }
}

// The handlers against sessions put into the map by hand: a recording terminal and, where the
// case needs one, a fake translation.
class InputCommandTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    broker_ = bind();
    capture_.emplace();
  }
  void TearDown() override {
    capture_.reset();
    BrokerTest::TearDown();
  }

  void add_session(uint64_t id, std::string endpoint, std::shared_ptr<Translation> translation,
                   FakeTerminal& term, size_t depth = 64) {
    SessionEntry entry;
    entry.endpoint = endpoint;
    entry.injector = InputInjector::start_with(term.writer(), endpoint, depth).value();
    entry.hub = std::make_shared<Mutex<SessionHub>>(id, HISTORY_CAPACITY, endpoint, 24, 80);
    entry.translation = std::move(translation);
    broker_->sessions()->lock()->insert_or_assign(id, std::move(entry));
  }
  std::vector<std::string> lines() { return capture_->lines(); }

  std::optional<Broker> broker_;
  std::optional<qor::testing::LineCapture> capture_;
};

TEST_F(InputCommandTest, OpInputIsAppliedOnceAndAcknowledgedAsAsked) {
  FakeTerminal term;
  add_session(1, "", nullptr, term);
  testing::Conversation conv(*broker_);
  auto& c = conv.client();
  c.hello();
  const std::string with_op =
      R"({"session_id":1,"data_b64":")" + b64("ls\r") + R"(","op_id":3})";
  EXPECT_EQ(c.ask("input", with_op), R"(applied {"session_id":1,"op_id":3,"applied_now":true})");
  EXPECT_EQ(c.ask("input", with_op), R"(applied {"session_id":1,"op_id":3,"applied_now":false})");
  EXPECT_EQ(c.ask("input", R"({"session_id":1,"data_b64":")" + b64("a") +
                               R"(","op_id":4,"ack":false})"),
            "");
  EXPECT_EQ(c.ask("input", R"({"session_id":1,"data_b64":")" + b64("b") + R"(","ack":true})"),
            "");
  EXPECT_EQ(c.ask("input", R"({"session_id":9,"data_b64":""})"),
            R"(error {"message":"no such session 9"})");
  EXPECT_EQ(c.ask("input", R"({"session_id":1,"data_b64":"a"})"),
            R"(error {"message":"bad input base64: Invalid input length: 1"})");
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written(), (std::vector<std::string>{"ls\r", "a", "b"}));
}

TEST_F(InputCommandTest, OpInputRefusedByAFullQueueIsAnErrorAndCanBeRetried) {
  FakeTerminal term;
  term.hold();
  add_session(1, "", nullptr, term, 1);
  testing::Conversation conv(*broker_);
  auto& c = conv.client();
  c.hello();
  auto input = [](std::string_view data, int op) {
    return R"({"session_id":1,"data_b64":")" + b64(data) + R"(","op_id":)" + std::to_string(op) +
           "}";
  };
  EXPECT_EQ(c.ask("input", input("1", 1)),
            R"(applied {"session_id":1,"op_id":1,"applied_now":true})");
  ASSERT_TRUE(term.wait_started(1));
  EXPECT_EQ(c.ask("input", input("2", 2)),
            R"(applied {"session_id":1,"op_id":2,"applied_now":true})");
  EXPECT_EQ(c.ask("input", input("3", 3)),
            R"(error {"message":"input enqueue failed: input queue full"})");
  term.release();
  ASSERT_TRUE(term.wait_written(2));
  EXPECT_EQ(c.ask("input", input("3", 3)),
            R"(applied {"session_id":1,"op_id":3,"applied_now":true})");
  ASSERT_TRUE(term.wait_written(3));
  EXPECT_EQ(term.written(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(InputCommandTest, InputOnATranslatedSessionIsAnnouncedAndHeldDuringAnInjection) {
  FakeTerminal term;
  testing::TranslationParts parts;
  add_session(1, "ep", parts.translation, term);
  testing::Conversation conv(*broker_);
  auto& c = conv.client();
  c.hello();
  parts.raw_hold->lock()->start_holding();  // as an injection does
  const std::string op = R"({"session_id":1,"data_b64":")" + b64("x") + R"(","op_id":5})";
  EXPECT_EQ(c.ask("input", op), R"(applied {"session_id":1,"op_id":5,"applied_now":true})");
  EXPECT_EQ(c.ask("input", op), R"(applied {"session_id":1,"op_id":5,"applied_now":false})");
  EXPECT_EQ(c.ask("input", R"({"session_id":1,"data_b64":")" + b64("y") + R"("})"), "");
  EXPECT_EQ(parts.raw_hold->lock()->held(), bytes_of("xy"));
  // The binary hears of every input, the repeated op too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts.next_record(), R"({"type":"input"})");
  {
    auto hold = parts.raw_hold->lock();
    (void)hold->take();
    EXPECT_FALSE(hold->take());  // the hold ends
  }
  parts.faulted->store(true);  // a faulted binary hears nothing more
  EXPECT_EQ(c.ask("input", R"({"session_id":1,"data_b64":")" + b64("z") + R"("})"), "");
  ASSERT_TRUE(term.wait_written(1));
  EXPECT_EQ(term.written(), std::vector<std::string>{"z"});
  parts.translation->close_stdin();
  EXPECT_EQ(parts.next_record(), "");
}

TEST_F(InputCommandTest, EndpointInputGoesToTheTranslationOrStraightToTheQueue) {
  struct Case {
    const char* name;
    bool translated;
    bool faulted;
    bool accepting;
    std::string line;
    bool typed;
  };
  const Case cases[] = {
      {"no translation", false, false, false,
       "ENDPOINT_INJECT:ep (5 bytes, idle-direct — activity not yet gated)", true},
      // Logged by the injection thread once the binary has taken it (none runs here).
      {"translation", true, false, true, "", false},
      {"faulted translation", true, true, true,
       "ENDPOINT_INJECT:ep (5 bytes, idle-direct — activity not yet gated)", true},
      {"injection thread ended", true, false, false,
       "ENDPOINT_INJECT:ep (5 bytes, idle-direct — activity not yet gated)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeTerminal term;
    testing::TranslationParts parts;
    parts.faulted->store(k.faulted);
    if (!k.accepting) parts.texts.close();
    add_session(1, "ep", k.translated ? parts.translation : nullptr, term);
    testing::Conversation conv(*broker_);
    conv.client().hello();
    size_t before = lines().size();
    // Not valid UTF-8: queued as it came (the injection thread gives the binary the text with a
    // replacement character, and types the bytes as they are when it cannot).
    const std::string data = msg::b64_encode(Bytes{'h', 'i', 0xFF, '!', '\n'});
    EXPECT_EQ(conv.client().ask("endpoint-input",
                                R"({"endpoint":"ep","data_b64":")" + data + R"("})"),
              R"(endpoint-injected {"endpoint":"ep","delivered":true})");
    ASSERT_EQ(lines().size(), before + (k.line.empty() ? 0 : 1));
    if (!k.line.empty()) {
      EXPECT_EQ(lines().back(), k.line);
    }
    if (k.typed) {
      ASSERT_TRUE(term.wait_written(1));
      EXPECT_EQ(term.written(), std::vector<std::string>{"hi\xFF!\n"});
    } else {
      std::optional<std::string> text;
      ASSERT_EQ(parts.texts.try_recv(text), RecvStatus::Value);
      EXPECT_EQ(*text, "hi\xFF!\n");
      EXPECT_EQ(parts.texts.try_recv(text), RecvStatus::Timeout);
    }
    broker_->sessions()->lock()->clear();
  }
}

TEST_F(InputCommandTest, EndpointInputMatchesTheEndpointExactly) {
  FakeTerminal term;
  add_session(1, "", nullptr, term);
  testing::Conversation conv(*broker_);
  auto& c = conv.client();
  c.hello();
  size_t before = lines().size();
  EXPECT_EQ(c.ask("endpoint-input", R"({"endpoint":"other","data_b64":""})"),
            R"(endpoint-injected {"endpoint":"other","delivered":false})");
  EXPECT_EQ(lines().size(), before);  // nothing on stderr for an unknown endpoint
  EXPECT_EQ(c.ask("endpoint-input", R"({"endpoint":"","data_b64":")" + b64("q") + R"("})"),
            R"(endpoint-injected {"endpoint":"","delivered":true})");
  EXPECT_EQ(c.ask("endpoint-input", R"({"endpoint":"","data_b64":"!"})"),
            R"(error {"message":"bad endpoint-input base64: Invalid symbol 33, offset 0."})");
  ASSERT_TRUE(term.wait_written(1));
  EXPECT_EQ(term.written(), std::vector<std::string>{"q"});
}

}  // namespace
}  // namespace qor::broker
