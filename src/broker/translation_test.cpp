// Text injection through the translation binary: the held input, the injection thread, the
// commit deadline and the translation's start.

#include "broker/translation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "broker/broker_test_util.h"
#include "broker/injector.h"
#include "broker/session_test_util.h"
#include "broker/translation_test_util.h"
#include "ipc/msg_b64.h"
#include "tests/support/census.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace qor::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::LineCapture;
using testing::ScriptedBinary;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
const std::string kNoCommit = "no {commit} within INJECT_COMMIT_DEADLINE";
const std::string kBrokenPipe =
    "stdin write failed: translation binary input: Broken pipe (os error 32)";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string fault_line(std::string_view reason) {
  return "TRANSLATION_FAULT: " + std::string(reason) +
         " — terminating binary, reverting to raw inject";
}
std::string to_binary_line(size_t n) {
  return "ENDPOINT_INJECT:ep (" + std::to_string(n) + " bytes → translation binary)";
}
std::string raw_line(size_t n) {
  return "ENDPOINT_INJECT:ep (" + std::to_string(n) +
         " bytes, idle-direct — activity not yet gated)";
}

TEST(InjectCommitDeadline, ParsesDigitsWithAnOptionalPlusAndNothingElse) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t ms;
  };
  const Case cases[] = {
      {std::nullopt, 5000}, {"", 5000},   {"-1", 5000},  {"abc", 5000}, {" 5", 5000},
      {"5 ", 5000},         {"++1", 5000}, {"+", 5000},  {"1.5", 5000}, {"0", 0},
      {"+7", 7},            {"250", 250}, {"18446744073709551615", kForever},
      {"18446744073709551616", 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_inject_commit_deadline(c.value), c.ms) << (c.value ? *c.value : "(unset)");
  }
  auto env_of = [](std::string value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "QOR_INJECT_COMMIT_DEADLINE_MS") return value;
      return std::nullopt;
    };
  };
  EXPECT_EQ(inject_commit_deadline(env_of("250")), 250u);
  EXPECT_EQ(inject_commit_deadline(env_of("\xFF" "1")), 5000u);  // not valid UTF-8: unset
}

TEST(SaturatingDeadline, NeverWrapsIntoThePast) {
  const auto max = steady_clock::time_point::max();
  const auto now = steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, 0), now);
  EXPECT_EQ(saturating_deadline(now, 5000), now + milliseconds(5000));
  EXPECT_EQ(saturating_deadline(now, kForever), max);
  const auto late = max - std::chrono::seconds(1);
  EXPECT_EQ(saturating_deadline(late, 999), late + milliseconds(999));
  EXPECT_EQ(saturating_deadline(late, 1001), max);
}

TEST(RawHold, HoldsOnlyWhileHoldingAndTakeEndsItWhenEmpty) {
  RawHold hold;
  EXPECT_FALSE(hold.hold(bytes_of("a")));
  EXPECT_FALSE(hold.take());
  hold.start_holding();
  EXPECT_TRUE(hold.hold(bytes_of("a")));
  EXPECT_TRUE(hold.hold(bytes_of("bc")));
  EXPECT_EQ(hold.take(), bytes_of("abc"));
  EXPECT_TRUE(hold.holding());  // taking bytes leaves the hold on
  EXPECT_FALSE(hold.take());
  EXPECT_FALSE(hold.holding());
  EXPECT_FALSE(hold.hold(bytes_of("d")));
}

// The injection thread over a translation without a binary: the test reads the records it
// sends, feeds the key commands and watches the terminal.
class InjectionTest : public ::testing::Test {
 public:
  void start(uint64_t deadline_ms) {
    deadline_ = deadline_ms;
    injector_ = InputInjector::start_with(term_.writer(), "", 64).value();
    auto in = std::make_shared<Injection>(Injection{
        parts_.raw_hold, parts_.process, parts_.faulted, parts_.order, injector_,
        std::move(parts_.texts),
        std::move(parts_.keys_in), "ep", [this] { return deadline_.load(); }});
    thread_ = spawn_joinable("test-inject", [in] { injection_loop(std::move(*in)); });
  }
  void TearDown() override {
    parts_.keys.reset();
    parts_.translation.reset();
    if (thread_.joinable()) thread_.join();
  }

  bool offer(std::string text) { return parts_.translation->offer_text(std::move(text)); }
  void key(KeyCmd cmd) { ASSERT_EQ(parts_.keys.try_send(std::move(cmd)), TrySend::Ok); }
  void keys(std::initializer_list<KeyCmd> cmds) {
    for (const KeyCmd& c : cmds) key(c);
  }
  bool hold(std::string_view s) { return parts_.translation->hold(bytes_of(s)); }
  bool holding() { return parts_.raw_hold->lock()->holding(); }
  std::string event(std::string_view text) {
    return R"({"type":"event","envelope":")" + std::string(text) + R"("})";
  }
  // Waits for the thread to end; how long that took.
  steady_clock::duration join() {
    const auto start = steady_clock::now();
    thread_.join();
    return steady_clock::now() - start;
  }

  static KeyCmd k(std::string name) { return KeyCmd{KeyCmd::Key{std::move(name)}}; }
  static KeyCmd text(std::string t) { return KeyCmd{KeyCmd::Text{std::move(t)}}; }
  static KeyCmd delay(uint64_t ms) { return KeyCmd{KeyCmd::Delay{ms}}; }
  static KeyCmd commit(bool v) { return KeyCmd{KeyCmd::Commit{v}}; }

  testing::TranslationParts parts_;
  testing::RecordingTerminal term_;
  std::shared_ptr<InputInjector> injector_;
  std::atomic<uint64_t> deadline_{0};
  std::thread thread_;
};

TEST_F(InjectionTest, KeysAreTypedUntilACommitOfEitherValue) {
  start(60'000);
  ASSERT_TRUE(offer("hi"));
  EXPECT_EQ(parts_.next_record(), event("hi"));
  keys({k("h"), k("i"), k("enter"), k("no-such-key"), text("ok"), commit(false)});
  ASSERT_TRUE(offer("again"));
  EXPECT_EQ(parts_.next_record(), event("again"));
  keys({delay(30), k("tab"), commit(true)});
  ASSERT_TRUE(term_.wait_chunks(5));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"h", "i", "\r", "ok", "\t"}));
  EXPECT_TRUE(testing::eventually([&] { return !holding(); }));
  EXPECT_FALSE(parts_.faulted->load());
}

TEST_F(InjectionTest, ACommitLeftOverFromAnEarlierInjectionIsDiscarded) {
  start(60'000);
  ASSERT_TRUE(offer("one"));
  EXPECT_EQ(parts_.next_record(), event("one"));
  keys({k("a"), commit(true), commit(true)});  // the second commit is one too many
  ASSERT_TRUE(term_.wait_chunks(1));
  ASSERT_TRUE(testing::eventually([&] { return !holding(); }));
  ASSERT_TRUE(offer("two"));
  EXPECT_EQ(parts_.next_record(), event("two"));
  // Still injecting: the stale commit did not end this injection.
  EXPECT_TRUE(hold("Z"));
  keys({k("b"), commit(true)});
  ASSERT_TRUE(term_.wait_chunks(3));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"a", "b", "Z"}));
}

TEST_F(InjectionTest, InputDuringAnInjectionIsTypedAfterItsKeysInOrder) {
  start(60'000);
  EXPECT_FALSE(hold("0"));  // no injection yet: the caller types it
  ASSERT_TRUE(offer("x"));
  EXPECT_EQ(parts_.next_record(), event("x"));
  EXPECT_TRUE(hold("1"));
  EXPECT_TRUE(hold("2"));
  keys({k("x"), text("yz")});
  ASSERT_TRUE(term_.wait_chunks(2));
  EXPECT_TRUE(hold("3"));
  key(commit(true));
  ASSERT_TRUE(term_.wait_chunks(3));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"x", "yz", "123"}));
  ASSERT_TRUE(testing::eventually([&] { return !holding(); }));
  EXPECT_FALSE(hold("4"));  // after the commit input is typed at once
  EXPECT_FALSE(parts_.faulted->load());
}

TEST_F(InjectionTest, FaultsFlushTheHeldInputAndEndTheThread) {
  struct Case {
    const char* name;
    uint64_t deadline_ms;
    // Runs once the thread has started; holds "h" when it can.
    std::function<void(InjectionTest&)> act;
    std::string reason;
    milliseconds within;
    std::vector<std::string> typed;  // the keys, then the held input
    bool taken;                      // whether the binary took the text's event
  };
  const Case cases[] = {
      {"deadline zero", 0, [](InjectionTest& t) { ASSERT_TRUE(t.offer("x")); }, kNoCommit,
       milliseconds(2000), {}, true},
      {"the binary's output ends", 60'000,
       [](InjectionTest& t) {
         ASSERT_TRUE(t.offer("x"));
         EXPECT_EQ(t.parts_.next_record(), t.event("x"));
         EXPECT_TRUE(t.hold("h"));
         t.key(k("a"));
         t.parts_.keys.reset();
       },
       kNoCommit, milliseconds(2000), {"a", "h"}, true},
      {"a delay past the deadline", 300,
       [](InjectionTest& t) {
         ASSERT_TRUE(t.offer("x"));
         EXPECT_EQ(t.parts_.next_record(), t.event("x"));
         EXPECT_TRUE(t.hold("h"));
         t.key(delay(10'000));
       },
       kNoCommit, milliseconds(3000), {"h"}, true},
      // The binary got nothing of the text, so it is typed raw.
      {"the event cannot be written", 60'000,
       [](InjectionTest& t) {
         t.parts_.close_records();
         ASSERT_TRUE(t.offer("x"));
       },
       kBrokenPipe, milliseconds(2000), {"x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh fixture of its own.
    struct One : InjectionTest {
      void TestBody() override {}
    } t;
    LineCapture capture;
    t.start(c.deadline_ms);
    c.act(t);
    EXPECT_LT(t.join(), c.within);
    EXPECT_TRUE(t.parts_.faulted->load());
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{c.taken ? to_binary_line(1) : raw_line(1),
                                        fault_line(c.reason)}));
    EXPECT_FALSE(t.holding());
    // The held input was pushed before the thread ended; the terminal writes it soon after.
    ASSERT_TRUE(t.term_.wait_chunks(c.typed.size()));
    EXPECT_EQ(t.term_.chunks(), c.typed);
    EXPECT_FALSE(t.offer("later"));  // nothing takes texts any more
    t.TearDown();
  }
}

// Texts queued behind an injection that faults are not lost: they are typed raw, after the
// input held during the failed injection, and in their order.
TEST_F(InjectionTest, TextsQueuedBehindAFaultedInjectionAreTypedRaw) {
  LineCapture capture;
  start(200);
  ASSERT_TRUE(offer("first"));
  EXPECT_EQ(parts_.next_record(), event("first"));
  EXPECT_TRUE(hold("h"));
  ASSERT_TRUE(offer("second"));
  ASSERT_TRUE(offer("third"));
  EXPECT_LT(join(), milliseconds(3000));  // no commit: the deadline faults it
  EXPECT_TRUE(parts_.faulted->load());
  ASSERT_TRUE(term_.wait_chunks(3));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"h", "second", "third"}));
  EXPECT_FALSE(offer("later"));
  // Each text is logged as what happened to it: the first went to the binary, the two behind it
  // were typed raw.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{to_binary_line(5), raw_line(6), raw_line(5),
                                                       fault_line(kNoCommit)}));
}

// A binary that died while idle: the next text's event cannot be written. The binary saw none
// of it, so it is typed raw, and every later text after it, in order, whichever way each one
// goes (queued behind it, or typed raw by its caller once the fault is known); bytes that are
// not UTF-8 are typed as they came.
TEST_F(InjectionTest, TextsForABinaryThatDiedWhileIdleAreTypedRawInOrder) {
  LineCapture capture;
  start(60'000);
  parts_.close_records();
  const std::vector<std::string> texts = {"one", "two\xFF", "three", "four"};
  ASSERT_TRUE(parts_.translation->inject_text(texts[0], *injector_));  // not known to be gone
  for (size_t i = 1; i < texts.size(); ++i) {
    (void)parts_.translation->inject_text(texts[i], *injector_);
  }
  EXPECT_LT(join(), milliseconds(2000));  // the fault ends the thread
  // None went to the binary; those the thread typed say they went raw (the others are the
  // caller's to log).
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), raw_line(3));
  EXPECT_EQ(lines.back(), fault_line(kBrokenPipe));
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("bytes, idle-direct — activity not yet gated)")) << lines[i];
  }
  EXPECT_FALSE(parts_.translation->inject_text("five", *injector_));  // raw from now on
  ASSERT_TRUE(term_.wait_chunks(5));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"one", "two\xFF", "three", "four", "five"}));
  EXPECT_FALSE(holding());
}

TEST_F(InjectionTest, TheLongestDeadlineNeverExpires) {
  start(kForever);
  ASSERT_TRUE(offer("one"));
  EXPECT_EQ(parts_.next_record(), event("one"));
  const auto before = steady_clock::now();
  keys({delay(50), k("a"), commit(true)});
  ASSERT_TRUE(term_.wait_chunks(1));
  EXPECT_GE(steady_clock::now() - before, milliseconds(50));  // the delay is not cut short
  ASSERT_TRUE(testing::eventually([&] { return !holding(); }));
  ASSERT_TRUE(offer("two"));
  EXPECT_EQ(parts_.next_record(), event("two"));
  EXPECT_TRUE(hold("Z"));
  keys({k("b"), commit(true)});
  ASSERT_TRUE(term_.wait_chunks(3));
  EXPECT_EQ(term_.chunks(), (std::vector<std::string>{"a", "b", "Z"}));
  EXPECT_FALSE(parts_.faulted->load());
}

TEST_F(InjectionTest, DroppingTheTranslationTerminatesTheBinary) {
  start(60'000);
  parts_.translation.reset();
  join();
  EXPECT_EQ(parts_.next_record(), "");  // its input was closed
  EXPECT_FALSE(parts_.faulted->load());
}

// Translation::start against the scripted binary.
class TranslationStartTest : public ::testing::Test {
 protected:
  static perch::EnvLookup env(std::optional<std::string> computer, std::string deadline) {
    return [computer, deadline](std::string_view name) -> std::optional<std::string> {
      if (name == "COMPUTERNAME") return computer;
      if (name == "QOR_INJECT_COMMIT_DEADLINE_MS") return deadline;
      return std::nullopt;
    };
  }
  testing::RecordingTerminal term_;
  std::shared_ptr<InputInjector> injector_ =
      InputInjector::start_with(term_.writer(), "", 64).value();
};

TEST_F(TranslationStartTest, InitThenAnInjectionTypedAsKeys) {
  struct Case {
    std::optional<std::string> computer;
    std::string node;
  };
  const Case cases[] = {{std::nullopt, ""}, {" BOX ", "BOX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    testing::RecordingTerminal term;
    auto injector = InputInjector::start_with(term.writer(), "", 64).value();
    ScriptedBinary binary(
        "expect event\nsay {\"key\":\"h\"}\nsay {\"key\":\"i\"}\nsay {\"key\":\"enter\"}\n"
        "say {\"commit\":false}\n");
    auto translation =
        Translation::start("ep", injector, binary.path(), env(c.computer, "10000")).value();
    ASSERT_TRUE(translation);
    ASSERT_TRUE(translation->offer_text("hi"));
    ASSERT_TRUE(term.wait_chunks(3));
    EXPECT_EQ(term.chunks(), (std::vector<std::string>{"h", "i", "\r"}));
    EXPECT_EQ(binary.wait_received(2),
              (std::vector<std::string>{
                  R"({"type":"init","endpoint_id":"ep","node":")" + c.node + R"("})",
                  R"({"type":"event","envelope":"hi"})"}));
    EXPECT_FALSE(translation->faulted());
  }
}

// What an honest binary answers is typed whole, however long the answer's line: a binary that
// types the event's text back as it was written, for texts whose line passes a few KiB, one with
// a control byte that its line escapes six bytes to one.
TEST_F(TranslationStartTest, AnAnswerAsLongAsTheTextIsTypedWhole) {
  const std::string texts[] = {std::string(20000, 'a'), std::string(4000, '\x01')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    LineCapture capture;
    testing::RecordingTerminal term;
    auto injector = InputInjector::start_with(term.writer(), "", 64).value();
    ScriptedBinary binary("echo\n");
    auto translation =
        Translation::start("ep", injector, binary.path(), env(std::nullopt, "10000")).value();
    ASSERT_TRUE(translation);
    ASSERT_TRUE(translation->offer_text(text));
    ASSERT_TRUE(term.wait_chunks(1));
    EXPECT_EQ(term.chunks(), std::vector<std::string>{text});
    EXPECT_FALSE(translation->faulted());
  }
}

// A binary that answers faster than the session types (a pause first, then 2 MiB of text in
// 8 KiB lines) is held back, not faulted: every byte is typed.
TEST_F(TranslationStartTest, ABinaryFasterThanTheSessionIsHeldBackAndLosesNothing) {
  constexpr size_t kLines = 256;
  const std::string line(8192, 'y');
  LineCapture capture;
  testing::RecordingTerminal term;
  auto injector = InputInjector::start_with(term.writer(), "", 2 * kLines).value();
  ScriptedBinary binary("expect event\nsay {\"delay_ms\":100}\nrepeat " +
                        std::to_string(kLines) + " {\"text\":\"" + line +
                        "\"}\nsay {\"commit\":true}\n");
  auto translation =
      Translation::start("ep", injector, binary.path(), env(std::nullopt, "20000")).value();
  ASSERT_TRUE(translation);
  ASSERT_TRUE(translation->offer_text("go"));
  ASSERT_TRUE(term.wait_chunks(kLines));
  const auto chunks = term.chunks();
  EXPECT_EQ(chunks.size(), kLines);
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), line), static_cast<long>(kLines));
  EXPECT_FALSE(translation->faulted());
  for (const std::string& l : capture.lines()) EXPECT_FALSE(l.starts_with("TRANSLATION_FAULT")) << l;
}

TEST_F(TranslationStartTest, ABinaryThatCannotStartGivesNoTranslation) {
  LineCapture capture;
  const std::string path = "/nonexistent/qor-no-such-translator";
  EXPECT_EQ(Translation::start("ep", injector_, path, env(std::nullopt, "")).value(), nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  EXPECT_TRUE(line.starts_with("TRANSLATION_SPAWN_FAILED:" + path + ": ")) << line;
  EXPECT_TRUE(line.ends_with(" — degrading to raw inject")) << line;
}

// A binary that leaves a helper running in the background and hands its own place to another
// program, the helper holding the binary's output open: dropping the translation (its session has
// ended) ends the helper with the binary, and the translation's threads and descriptors go. A
// helper that has left for a session of its own is beyond the binary's reach, but nothing of the
// translation's waits on it: its threads and descriptors go all the same.
TEST_F(TranslationStartTest, DroppingTheTranslationEndsTheBinarysHelpersThreadsAndDescriptors) {
  // What ends with a session goes within a second; the bound leaves a loaded machine room, and
  // still fails a helper that lives out its two minutes.
  constexpr auto kGone = std::chrono::seconds(10);
  struct Case {
    const char* helper;  // how the binary starts it, in the background
    bool ends;           // whether it ends with the binary
  };
  const Case cases[] = {{"sleep 120", true}, {"setsid sleep 120", false}};
  const auto descriptors = [](const qor::testing::Census& c) {
    size_t n = 0;
    for (const auto& [target, count] : c.descriptors) n += count;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    LineCapture capture;  // cat answers the init record with a line that is no key command
    qor::testing::TempDir dir("qor-trans-helper");
    const std::string script = (dir.path() / "translator").string();
    const std::string pid_file = (dir.path() / "helper").string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << c.helper << " &\n"
                          << "echo $! > '" << pid_file << ".new'\n"
                          << "mv '" << pid_file << ".new' '" << pid_file << "'\n"
                          << "exec cat\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const qor::testing::Census before = qor::testing::take_census();

    auto translation =
        Translation::start("ep", injector_, script, env(std::nullopt, "10000")).value();
    ASSERT_TRUE(translation);
    uint32_t helper = 0;
    std::optional<std::string> since;
    ASSERT_TRUE(testing::eventually([&] {
      std::ifstream in(pid_file);
      if (!(in >> helper)) return false;
      since = qor::testing::running_since(helper);
      return since.has_value();
    }));
    // Whatever the outcome, the helper does not outlive the test.
    struct Reaper {
      uint32_t pid;
      std::string since;
      ~Reaper() {
        if (qor::testing::running_since(pid) == since) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    } reaper{helper, *since};

    translation.reset();
    if (c.ends) {
      EXPECT_TRUE(testing::eventually(
          [&] { return qor::testing::running_since(helper) != since; }, kGone))
          << "the helper outlived its binary";
    }
    qor::testing::Census now;
    EXPECT_TRUE(testing::eventually(
        [&] {
          now = qor::testing::take_census();
          return now.thread_count("qor-trans-out") <= before.thread_count("qor-trans-out") &&
                 now.thread_count("qor-sess-inject") <= before.thread_count("qor-sess-inject") &&
                 descriptors(now) <= descriptors(before);
        },
        kGone))
        << "before: " << before.text() << "\nafter: " << now.text();
    if (!c.ends) {
      // It really was out of reach: the case shows the reading end without the helper's help.
      EXPECT_EQ(qor::testing::running_since(helper), since);
    }
  }
}

// A translated session end to end: "endpoint-input" is typed through the binary until it exits
// in the middle of an injection; the session then takes injected text raw.
class TranslatedSessionTest : public testing::BrokerTest {
 protected:
  void TearDown() override {
    if (broker_) {
      {
        auto sessions = broker_->sessions()->lock();
        for (auto& [id, entry] : *sessions) entry.pty->kill();
      }
      testing::eventually([&] { return broker_->sessions()->lock()->empty(); });
    }
    BrokerTest::TearDown();
  }
  // Spawns a session of `cat` (no echo) translated for "tr-ep" by `binary`.
  static void spawn_translated(testing::LiveClient& client, const ScriptedBinary& binary) {
    Json req = {{"program", "sh"},  {"args", {"-c", "stty -echo; cat"}},
                {"rows", 24},       {"cols", 80},
                {"endpoint", "tr-ep"}, {"translation_binary", binary.path()}};
    client.send("spawn", req.dump());
  }
  std::optional<Broker> broker_;
};

TEST_F(TranslatedSessionTest, ABinaryThatExitsMidInjectionFaultsAtOnceAndInputGoesRaw) {
  broker_ = bind();
  ScriptedBinary binary(
      "expect event\nsay {\"text\":\"typed-\"}\nsay {\"key\":\"enter\"}\nsay {\"commit\":true}\n"
      "expect event\nsay {\"text\":\"partial\"}\nexit 0\n");
  LineCapture capture;
  testing::LiveClient client(*broker_);
  spawn_translated(client, binary);
  ASSERT_TRUE(client.wait_kind("spawned"));
  auto inject = [&](std::string_view text) {
    Json p = {{"endpoint", "tr-ep"}, {"data_b64", msg::b64_encode(bytes_of(text))}};
    client.send("endpoint-input", p.dump());
  };
  inject("first");
  ASSERT_TRUE(client.wait_output_contains("typed-"));
  const auto second = steady_clock::now();
  inject("second");
  // The binary's exit faults the translation at once, not at the 5 s deadline.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& l : capture.lines()) {
      if (l == fault_line(kNoCommit)) return true;
    }
    return false;
  }));
  EXPECT_LT(steady_clock::now() - second, milliseconds(3000));
  inject("raw\n");
  ASSERT_TRUE(client.wait_output_contains("raw"));
  EXPECT_NE(client.output_text().find("partial"), std::string::npos);
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ENDPOINT_INJECT:tr-ep (4 bytes, idle-direct — activity not yet gated)"),
            lines.end());
}

// A binary that stops reading: the "input" whose record finds no room within the bound faults
// the translation at once, naming the cause, so that the next injected text goes raw and
// reaches the program instead of being handed to a binary whose input is closed.
TEST_F(TranslatedSessionTest, ABinaryThatStopsReadingFaultsAtTheFirstRecordItCannotTake) {
  broker_ = bind();
  ScriptedBinary binary("hang\n");
  LineCapture capture;
  testing::LiveClient client(*broker_);
  spawn_translated(client, binary);
  ASSERT_TRUE(client.wait_kind("spawned"));
  // Each "input" sends the binary a record of 16 bytes: far more than its pipe holds.
  const std::string input =
      Json{{"session_id", 1}, {"data_b64", msg::b64_encode(bytes_of("\n"))}}.dump();
  for (int i = 0; i < 6000; ++i) client.send("input", input);
  // Faulted by that input itself, with no text to inject.
  const std::string fault =
      fault_line("stdin write failed: translation binary input: write timed out");
  ASSERT_TRUE(testing::eventually([&] {
    const auto lines = capture.lines();
    return std::find(lines.begin(), lines.end(), fault) != lines.end();
  }));
  Json after = {{"endpoint", "tr-ep"}, {"data_b64", msg::b64_encode(bytes_of("after-fault\n"))}};
  client.send("endpoint-input", after.dump());
  ASSERT_TRUE(client.wait_output_contains("after-fault", std::chrono::seconds(20)));
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("TRANSLATION_FAULT"); }),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ENDPOINT_INJECT:tr-ep (12 bytes, idle-direct — activity not yet gated)"),
            lines.end());
}

}  // namespace
}  // namespace qor::broker
