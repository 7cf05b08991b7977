/*
 * Checks the output reader with scripted streams, a gated stream and real shell sessions, and the
 * query counter by direct calls. run_reader plays a script through a reader thread, logs answers
 * and chunks in the order they are handed over, and returns the log with the counters. Because the
 * thread is detached, a test learns of its end through a token captured in the output callback:
 * the test drops its own reference, and the weak pointer expires once the thread has let the
 * callback go. Results that depend on the whole run are read only after that.
 */
#include "term/reader.h"
#include "base/thread_start_fault.h"
#include "platform/memory.h"
#include "tests/support/case_name.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace qor::reader {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// What happened, in order: "chunk:<bytes>", "answers:<count>".
struct Log {
  // Guards the events, which the reader thread appends while the test thread may ask for them; get
  // therefore returns a copy.
  std::mutex m;
  Strings events;
  void add(std::string e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::move(e));
  }
  Strings get() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// A sink that logs each hand-over of answers.
AnswerSink logging_sink(std::shared_ptr<Log> log) {
  return [log](uint64_t n) { log->add("answers:" + std::to_string(n)); };
}

// A read's scripted outcome: bytes, an error, or the end of the stream ("").
using Step = std::variant<std::string, ErrorKind>;

// Plays one scripted step per read. The read count is shared with the test because the stream
// itself is destroyed together with the thread's job, before the test looks at the count.
class FakeStream final : public ByteReader {
 public:
  FakeStream(std::vector<Step> steps, std::shared_ptr<std::atomic<int>> reads)
      : steps_(steps.begin(), steps.end()), reads_(std::move(reads)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    reads_->fetch_add(1);
    // The loop has read past the end or past an error that should have stopped it. Returning 0
    // after the failure still lets the thread finish.
    if (steps_.empty()) {
      ADD_FAILURE() << "read after the end of the stream";
      return size_t{0};
    }
    Step s = steps_.front();
    steps_.pop_front();
    if (auto* kind = std::get_if<ErrorKind>(&s)) return io_error(*kind, "scripted");
    const std::string& bytes = std::get<std::string>(s);
    // A step must fit into the reader's buffer of 8192 bytes, since nothing here splits it. An
    // empty step copies nothing and returns 0, which the loop takes as the end.
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return bytes.size();
  }

 private:
  std::deque<Step> steps_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// Waits until the reader thread has ended, which it shows by dropping its callback.
bool wait_dropped(const std::weak_ptr<int>& token) {
  return qor::testing::eventually([&] { return token.expired(); }, std::chrono::seconds(10));
}

struct ReaderRun {
  Strings events;
  uint64_t answered = 0;
  uint64_t bytes_read = 0;
  int reads = 0;
};

// Every script must finish with an empty step or an error other than Interrupted; otherwise the
// loop reads on and the fake reports a failure.
ReaderRun run_reader(std::vector<Step> steps) {
  auto log = std::make_shared<Log>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  OutputReader r = spawn_reader_thread(std::make_unique<FakeStream>(std::move(steps), reads),
                                       logging_sink(log),
                                       [log, token](std::span<const uint8_t> chunk) {
                                         log->add("chunk:" +
                                                  std::string(chunk.begin(), chunk.end()));
                                       })
                       .value();
  // The callback now holds the last reference, so the weak pointer expires exactly when the
  // thread's job has been dropped.
  token.reset();
  EXPECT_TRUE(wait_dropped(watch)) << "the reader thread did not end";
  // Read only after the thread has ended: the loop adds to bytes_read after the callback returns,
  // so the log could otherwise show a chunk that is not yet counted.
  return ReaderRun{log->get(), r.answered->load(), r.bytes_read->load(), reads->load()};
}

struct ReaderCase {
  const char* what;
  std::vector<Step> steps;
  Strings events;
  uint64_t answered;
};

// Failure messages name the case by its sentence, not by its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, AnswersQueriesBeforeHandingTheChunkOn) {
  const ReaderCase& c = GetParam();
  ReaderRun run = run_reader(c.steps);
  EXPECT_EQ(run.events, c.events) << c.what;
  EXPECT_EQ(run.answered, c.answered) << c.what;
  // Query bytes count as output too, since chunks are passed on unchanged. The split case delivers
  // 4 + 3 = 7 bytes.
  uint64_t total = 0;
  for (const Step& s : c.steps) {
    if (auto* b = std::get_if<std::string>(&s)) total += b->size();
  }
  EXPECT_EQ(run.bytes_read, total) << c.what;
}

// The events fix the order as well as the content. In the split case the first chunk ends with two
// matched bytes, so it is logged with no answers; the second completes the query, and its
// answers:1 comes before its own chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTable,
    ::testing::Values(
        ReaderCase{"plain output", {"hello"s, ""s}, {"chunk:hello"}, 0},
        ReaderCase{"a query split across reads",
                   {"ab\x1b["s, "6nz"s, ""s},
                   {"chunk:ab\x1b[", "answers:1", "chunk:6nz"},
                   1},
        ReaderCase{"ESC ESC [ 6 n restarts at the second ESC",
                   {"\x1b\x1b[6n"s, ""s},
                   {"answers:1", "chunk:\x1b\x1b[6n"},
                   1},
        ReaderCase{"ESC [ 6 ESC [ 6 n is one query",
                   {"\x1b[6\x1b[6n"s, ""s},
                   {"answers:1", "chunk:\x1b[6\x1b[6n"},
                   1},
        ReaderCase{"ESC [ 6 6 n and ESC [ 5 n are not queries",
                   {"\x1b[66n\x1b[5n"s, ""s},
                   {"chunk:\x1b[66n\x1b[5n"},
                   0},
        ReaderCase{"two queries in one chunk: both answers in one hand-over",
                   {"\x1b[6nx\x1b[6n"s, ""s},
                   {"answers:2", "chunk:\x1b[6nx\x1b[6n"},
                   2},
        ReaderCase{"each chunk hands over its own answers",
                   {"\x1b[6n"s, "more"s, "\x1b[6n\x1b[6n\x1b[6n"s, ""s},
                   {"answers:1", "chunk:\x1b[6n", "chunk:more", "answers:3",
                    "chunk:\x1b[6n\x1b[6n\x1b[6n"},
                   4},
        ReaderCase{"an interrupted read is retried without a chunk",
                   {"a"s, ErrorKind::Interrupted, "b"s, ""s},
                   {"chunk:a", "chunk:b"},
                   0},
        ReaderCase{"a read error ends the thread", {"a"s, ErrorKind::Other}, {"chunk:a"}, 0},
        ReaderCase{"an empty stream delivers nothing", {""s}, {}, 0}),
    qor::testing::CaseNamed());

TEST(ReaderTableNames, EveryCaseIsNamedAndPrintedByItsSentence) {
  qor::testing::expect_named_by_sentence("Cases/ReaderTable");
}

// A session's reader spends its life waiting on its terminal: it keeps no cache of freed blocks
// of its own, not even for the chunks it hands on.
TEST(OutputReader, TheThreadKeepsNoCacheOfItsOwn) {
  // Asks whether there is an answer at all, not whether it is true: a cache that is reported as
  // off does not skip the test.
  if (!platform::thread_cache_enabled()) GTEST_SKIP() << "an allocator without that switch";
  auto log = std::make_shared<Log>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // Stays at -1 if the callback never runs, so a 0 at the end can only have come from the reader
  // thread.
  auto cache = std::make_shared<std::atomic<int>>(-1);
  (void)spawn_reader_thread(std::make_unique<FakeStream>(std::vector<Step>{"x"s, ""s},
                                                         std::make_shared<std::atomic<int>>(0)),
                            logging_sink(log), [token, cache](std::span<const uint8_t>) {
                              // Asked inside the callback because the setting belongs to the
                              // thread that asks. No answer counts as 1, which fails the test.
                              cache->store(platform::thread_cache_enabled().value_or(true) ? 1 : 0);
                            });
  token.reset();
  ASSERT_TRUE(wait_dropped(watch)) << "the reader thread did not end";
  EXPECT_EQ(cache->load(), 0);
}

TEST(OutputReader, TheEndOfTheStreamIsTheLastRead) {
  // A read after the end would fail the test inside the fake.
  ReaderRun run = run_reader({"x"s, ""s});
  // One read for the chunk and one for the end.
  EXPECT_EQ(run.reads, 2);
  run = run_reader({ErrorKind::BrokenPipe});
  // An error other than Interrupted ends the loop at once, with no retry and no chunk.
  EXPECT_EQ(run.reads, 1);
  EXPECT_TRUE(run.events.empty());
}

// Calling an empty std::function throws, so the loop has to test the sink before using it; the
// count goes up either way.
TEST(OutputReader, WithoutASinkTheQueriesAreCountedAndTheOutputGoesOn) {
  auto log = std::make_shared<Log>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  OutputReader r =
      spawn_reader_thread(std::make_unique<FakeStream>(std::vector<Step>{"\x1b[6n"s, "x"s, ""s},
                                                       std::make_shared<std::atomic<int>>(0)),
                          AnswerSink{},
                          [log, token](std::span<const uint8_t> chunk) {
                            log->add("chunk:" + std::string(chunk.begin(), chunk.end()));
                          })
          .value();
  token.reset();
  ASSERT_TRUE(wait_dropped(watch)) << "the reader thread did not end";
  EXPECT_EQ(log->get(), (Strings{"chunk:\x1b[6n", "chunk:x"}));
  EXPECT_EQ(r.answered->load(), 1u);
}

// A stream whose second read waits until the test lets it go.
class GatedStream final : public ByteReader {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the test polls it while the reader thread is inside read.
  std::atomic<int> reads{0};
  Result<size_t> read(std::span<uint8_t> buf) override {
    int n = ++reads;
    // Holds the thread at a known point: past the stop check for this read, but before its byte is
    // delivered.
    if (n == 2) {
      std::unique_lock<std::mutex> l(m);
      // The predicate also covers a gate that was opened before the wait began, when the
      // notification would otherwise be missed.
      cv.wait(l, [&] { return open; });
    }
    if (n > 2) ADD_FAILURE() << "read after stop";
    buf[0] = 'x';
    return size_t{1};
  }
};

TEST(OutputReader, StopEndsTheThreadBeforeItsNextRead) {
  auto stream = std::make_unique<GatedStream>();
  // Taken before the stream is moved away. It stays valid while the gate is closed, because the
  // thread that owns the stream cannot get past its second read.
  GatedStream* gate = stream.get();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<int> chunks{0};
  OutputReader r = spawn_reader_thread(
                       std::move(stream), [](uint64_t) {},
                       [token, &chunks](std::span<const uint8_t>) { ++chunks; })
                       .value();
  token.reset();
  // Two reads begun means the stop check before the second has already passed, so the flag set
  // below can only be seen by the third check.
  ASSERT_TRUE(qor::testing::eventually([&] { return gate->reads.load() >= 2; }));
  r.stop->store(true);
  {
    // Notified under the lock: once it is released the thread may end and free the gate.
    std::lock_guard<std::mutex> g(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  ASSERT_TRUE(wait_dropped(watch));
  EXPECT_EQ(chunks.load(), 2);  // the read in progress is still delivered
  // Both chunks are one byte long, and the second counts although stop was set while it was being
  // read.
  EXPECT_EQ(r.bytes_read->load(), 2u);
}

// A thread the system refuses comes back as the cause, never as an exception through the
// caller, and what the thread would have owned is let go of at once.
TEST(OutputReader, AThreadTheSystemRefusesIsAResultAndKeepsNothing) {
  // Refuses only the reader's thread, picked by its name, and returns 0 for others, so the session
  // spawned below is not affected.
  set_thread_start_fault_for_tests_only(
      [](std::string_view name) { return name == "qor-sess-out" ? EAGAIN : 0; });
  auto sink_token = std::make_shared<int>(0);
  std::weak_ptr<int> sink_watch = sink_token;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto r = spawn_reader_thread(
      std::make_unique<FakeStream>(std::vector<Step>{"x"s}, std::make_shared<std::atomic<int>>(0)),
      [sink_token](uint64_t) {}, [token](std::span<const uint8_t>) {});
  // With the test's own references gone, the tokens expire only if the failed start has kept
  // neither the callback nor the sink.
  token.reset();
  sink_token.reset();
  auto s = pty::spawn_session_pty("sh", {"-c", "exit 0"}, pty::pty_size(24, 80), std::nullopt, {});
  // Filled only if the session started, so it may be opened only after the check on s below.
  std::optional<std::expected<OutputReader, StartError>> on_session;
  if (s)
    on_session = start_output_reader(
        **s, [](std::span<const uint8_t>) {}, [](uint64_t) {});
  // Cleared before the first assertion: a failed one returns from the test at once and would leave
  // the fault set for the tests that follow.
  set_thread_start_fault_for_tests_only(nullptr);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(sink_watch.expired());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_FALSE(*on_session);
  // No refusal is recorded because the session did hand over its stream; the thread was what
  // failed, so display falls back to the thread's cause.
  EXPECT_FALSE(on_session->error().refused);
  EXPECT_EQ(on_session->error().display(),
            "cannot start the output reader thread: Resource temporarily unavailable");
  EXPECT_EQ((*s)->wait()->code, 0u);
}

// The states are the number of query bytes already matched before and after the chunk.
struct MatchCase {
  uint8_t state_in;
  std::string bytes;
  uint64_t count;
  uint8_t state_out;
};

TEST(CountCursorQueries, CarriesThePartialMatchBetweenChunks) {
  // Starting at 1, an ESC has been seen, so [6n completes one query and the full one behind it
  // makes two. From 3, an ESC breaks the match but begins a new one, giving 1, while an x gives 0.
  // An empty chunk changes nothing.
  const MatchCase cases[] = {
      {0, "", 0, 0},
      {0, "\x1b", 0, 1},
      {0, "\x1b[", 0, 2},
      {0, "\x1b[6", 0, 3},
      {3, "n", 1, 0},
      {2, "6n", 1, 0},
      {1, "[6n\x1b[6n", 2, 0},
      {3, "\x1b", 0, 1},
      {3, "x", 0, 0},
      {2, "5", 0, 0},
      {0, "abc\x1b[6n\x1b[6", 1, 3},
      {0, "\x1b[6n\x1b[6n\x1b[6n", 3, 0},
  };
  for (const MatchCase& c : cases) {
    uint8_t state = c.state_in;
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                         c.bytes.size());
    EXPECT_EQ(count_cursor_queries(state, span), c.count) << int(c.state_in) << " " << c.bytes;
    EXPECT_EQ(state, c.state_out) << int(c.state_in) << " " << c.bytes;
  }
}

// Raw mode is needed because the answer has no newline: a terminal in line mode would hold it back
// from dd.
TEST(OutputReader, AnswersAProgramOnARealTerminal) {
  // In raw mode the program reads exactly the six answer bytes and prints them in hex.
  auto s = pty::spawn_session_pty(
      "sh", {"-c", "stty raw -echo; printf '\\033[6n'; dd bs=6 count=1 2>/dev/null | od -An -tx1"},
      pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().display();
  auto out = std::make_shared<Log>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // This program reads its input, so a direct write of the answers never waits here; in the
  // broker they go through the session's input writer instead.
  std::weak_ptr<pty::PtySession> session = *s;
  auto r = start_output_reader(
      **s,
      [out, token](std::span<const uint8_t> chunk) {
        out->add(std::string(chunk.begin(), chunk.end()));
      },
      [session](uint64_t n) {
        // The sink holds the session weakly, so the reader thread does not keep it alive; once the
        // session is gone the answers are dropped. One answer is written for each query.
        auto to = session.lock();
        for (uint64_t i = 0; to && i < n; ++i) (void)to->write(kCursorAnswer);
      });
  ASSERT_TRUE(r) << r.error().display();
  token.reset();
  // Fails on the session's side while the first reader is at work, and that reader goes on
  // undisturbed.
  auto second = start_output_reader(
      **s, [](std::span<const uint8_t>) {}, [](uint64_t) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "the surface reader was already taken");

  EXPECT_EQ((*s)->wait()->code, 0u);
  // The program's exit does not mean its last output has been delivered, so the log is read only
  // once the reader has ended.
  ASSERT_TRUE(wait_dropped(watch));
  std::string all;
  for (const auto& c : out->get()) all += c;
  // The six bytes of ESC [ 1 ; 1 R as od prints them. A search is used because the query itself
  // and the spacing od adds are in the output as well.
  EXPECT_NE(all.find("1b 5b 31 3b 31 52"), std::string::npos) << all;
  EXPECT_EQ(r->answered->load(), 1u);
  EXPECT_EQ(r->bytes_read->load(), all.size());
}

}  // namespace
}  // namespace qor::reader
