/*
 * Exercises the effect journal against real files in a temporary directory, and checks both the
 * outcome each call returns and the exact bytes left on disk. The fixture owns the directory and
 * the journal path, and dropping one journal before opening another on the same path stands in for
 * a broker restart. Failed writes are produced with the process's file-size limit, either for a
 * scope in this process or inside a forked child that reports by exit code. The concurrency tests
 * use promises to hold one body open while other calls arrive, so the overlap they check does not
 * depend on lucky timing.
 */
#include "broker/effect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/mutex_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::effect {

// This class has to sit in qor::effect and outside the unnamed namespace below, because the friend
// declaration in the header names exactly this class. Inside the unnamed namespace it would be a
// different type without access to state_.
class EffectJournalTestAccess {
 public:
  static void poison(EffectJournal& j) { qor::testing::poison(j.state_); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The largest op id a journal line can hold; one more, 18446744073709551616, no longer parses and
// appears in the replay table as a rejected number.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each test gets a fresh fixture and so its own directory. Cases looped inside one test share
// log_, however, and must overwrite or remove the file themselves.
class EffectJournalTest : public ::testing::Test {
 protected:
  // Replaces the whole file, in binary mode so that carriage returns and invalid UTF-8 bytes
  // arrive unchanged. A failed ASSERT here only leaves this helper; the calling test goes on.
  void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  // A file that cannot be opened comes back as an empty string, so comparing with "" does not tell
  // a missing file from an empty one.
  std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Opens whatever log_ names at the time of the call. ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded with EXPECT and null is returned; callers check the
  // pointer before using it.
  std::shared_ptr<EffectJournal> open_journal() {
    auto j = EffectJournal::open(log_);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message);
    return j ? *j : nullptr;
  }

  // Declared first because dir_ and log_ are initialised from it in declaration order. log_ is not
  // const, since a test may point it elsewhere before opening the journal.
  qor::testing::TempDir temp_{"qor-effect"};
  const fs::path dir_ = temp_.path();
  fs::path log_ = dir_ / "effects.log";
};

// A body that counts its runs and succeeds.
EffectBody counting(std::atomic<int>& runs) {
  // The counter is captured by reference, so it must outlive each call that may run the body. It
  // is atomic because bodies can run on different threads.
  return [&runs]() -> Status {
    runs.fetch_add(1);
    return {};
  };
}

// Lowers the largest file size this process may write to exactly `bytes`, so that a write past
// it fails (EFBIG) or is cut short; restored when the limit goes out of scope.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, since its default action would end the test
  // process instead of letting the write return an error. The old limits are saved before they
  // change, for the destructor.
  explicit FileSizeLimit(uint64_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    set(bytes);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  // Changes only the soft limit. The hard limit stays as it was, which lets an unprivileged
  // process raise the soft one again afterwards. It is static so that an effect body can tighten
  // the limit while a FileSizeLimit in the enclosing scope takes care of restoring it.
  static void set(uint64_t bytes) {
    rlimit now{};
    getrlimit(RLIMIT_FSIZE, &now);
    now.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &now), 0);
  }

 private:
  rlimit saved_{};
};

TEST_F(EffectJournalTest, OpenCreatesMissingDirectoriesAndAnEmptyFile) {
  // Two directory levels are missing here, so creating only the direct parent would not be enough.
  log_ = dir_ / "a" / "b" / "effects.log";
  auto j = open_journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->path(), log_);
  ASSERT_TRUE(fs::is_regular_file(log_));
  EXPECT_EQ(fs::file_size(log_), 0u);
  auto keys = EffectJournal::replay(log_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->done.empty());
  EXPECT_TRUE(keys->pending.empty());
}

TEST_F(EffectJournalTest, ReplayTable) {
  struct Case {
    const char* what;
    std::string file;
    KeySet done;
    KeySet pending;
  };
  const std::vector<Case> cases = {
      {"pending then done", "PENDING 0 5 net-dial\nDONE 0 5\n", {{0, 5}}, {}},
      {"done then pending", "DONE 0 5\nPENDING 0 5 net-dial\n", {{0, 5}}, {}},
      {"done without pending", "DONE 0 6\n", {{0, 6}}, {}},
      {"pending alone", "PENDING 0 7 net-dial\n", {}, {{0, 7}}},
      {"pending without its word", "PENDING 3 4\n", {}, {{3, 4}}},
      {"pending lower case", "pending 0 8 net-dial\n", {}, {}},
      {"done with one number", "DONE 0\n", {}, {}},
      {"done with a word for a number", "DONE x 1\n", {}, {}},
      {"done with a negative number", "DONE 0 -2\nDONE -0 3\n", {}, {}},
      {"done one above the largest", "DONE 0 18446744073709551616\n", {}, {}},
      {"done with trailing junk in a number", "DONE 0 12x\nDONE 0x1 2\n", {}, {}},
      {"lone plus", "DONE + 4\n", {}, {}},
      {"empty and blank lines", "\n   \n\t\n", {}, {}},
      {"largest value and further words",
       "DONE 0 18446744073709551615 and more words\n",
       {{0, kMax}},
       {}},
      {"plus signs and leading zeros", "DONE +3 007\n", {{3, 7}}, {}},
      {"runs of white space", "  DONE\t 1 \x0b 2  \n", {{1, 2}}, {}},
      {"unicode white space", "DONE\u00a01\u30002\n", {{1, 2}}, {}},
      {"carriage returns", "PENDING 0 9 net-dial\r\nDONE 0 9\r\nPENDING 0 10 net-send\r\n",
       {{0, 9}},
       {{0, 10}}},
      // A last line without its line feed never finished: it is no record, however it reads.
      {"last line without line feed", "PENDING 0 11 net-dial\nDONE 0 11", {}, {{0, 11}}},
      {"done cut inside its number", "PENDING 0 21 net-dial\nDONE 0 2", {}, {{0, 21}}},
      {"only a fragment", "DONE 0 5", {}, {}},
      {"scopes are separate keys", "DONE 1 5\nPENDING 2 5 pty\n", {{1, 5}}, {{2, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log_, c.file);
    auto keys = EffectJournal::replay(log_);
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    EXPECT_EQ(keys->done, c.done);
    EXPECT_EQ(keys->pending, c.pending);
  }
}

TEST_F(EffectJournalTest, OpenFailures) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    fs::path path;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  // The bytes c0 af are an overlong encoding and stand on a last line without a line feed: even a
  // line that replay would skip as unfinished must be valid UTF-8. The rows with no kind and an
  // empty message leave the system's own error open and check only that the path is named.
  const std::vector<Case> cases = {
      {"not utf-8",
       [&] { write_file(dir_ / "bad.log", "DONE 0 1\nDONE 0 \xff\n"); },
       dir_ / "bad.log", ErrorKind::InvalidData,
       (dir_ / "bad.log").string() + ": stream did not contain valid UTF-8"},
      {"overlong utf-8 on the last line",
       [&] { write_file(dir_ / "overlong.log", "DONE 0 1\n\xc0\xaf"); },
       dir_ / "overlong.log", ErrorKind::InvalidData,
       (dir_ / "overlong.log").string() + ": stream did not contain valid UTF-8"},
      {"journal path is a directory", [&] { fs::create_directory(dir_ / "sub"); }, dir_ / "sub",
       std::nullopt, ""},
      {"parent is a regular file", [&] { write_file(dir_ / "plain", "x"); },
       dir_ / "plain" / "effects.log", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The setup runs inside the loop, just before its open, and each row uses a path of its own,
    // so no row disturbs another.
    c.setup();
    auto j = EffectJournal::open(c.path);
    ASSERT_FALSE(j.has_value());
    if (c.kind) {
      EXPECT_EQ(j.error().kind, *c.kind);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(j.error().message, c.message);
    }
    // Whoever reads the error learns which file is at fault.
    EXPECT_NE(j.error().message.find(c.path.string()), std::string::npos) << j.error().message;
  }
}

TEST_F(EffectJournalTest, DurableEffectIsRecordedAndNeverRunsAgain) {
  std::atomic<int> runs{0};
  {
    // The inner scope drops this journal before the file is opened again below, so the later
    // AlreadyApplied can come only from replaying the file and not from keys held in memory.
    auto j = open_journal();
    ASSERT_TRUE(j);
    auto first = j->run_once(0, 7, EffectKind::NetDial, counting(runs));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, EffectOutcome::AppliedNow);
    EXPECT_EQ(read_file(log_), "PENDING 0 7 net-dial\nDONE 0 7\n");

    auto again = j->run_once(0, 7, EffectKind::NetDial, counting(runs));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);
    // The three network commands share one key space.
    auto send = j->run_once(0, 7, EffectKind::NetSend, counting(runs));
    ASSERT_TRUE(send.has_value());
    EXPECT_EQ(*send, EffectOutcome::AlreadyApplied);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(read_file(log_), "PENDING 0 7 net-dial\nDONE 0 7\n");
  }
  auto j = open_journal();
  ASSERT_TRUE(j);
  auto after_restart = j->run_once(0, 7, EffectKind::NetSend, counting(runs));
  ASSERT_TRUE(after_restart.has_value());
  EXPECT_EQ(*after_restart, EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(EffectJournalTest, EachDurableKindIsRecordedWithItsWord) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  std::atomic<int> runs{0};
  // Each kind gets its own op id, because a repeated key would count as done whatever its kind.
  // The Pty entry must leave no trace in the file, and kMax shows that the largest id is written
  // in full.
  const std::vector<std::pair<EffectKind, uint64_t>> kinds = {
      {EffectKind::Pty, 1}, {EffectKind::Spool, 2}, {EffectKind::Registry, 3},
      {EffectKind::NetDial, 4}, {EffectKind::NetSend, kMax}};
  for (auto [kind, b] : kinds) ASSERT_TRUE(j->run_once(9, b, kind, counting(runs)).has_value());
  EXPECT_EQ(read_file(log_),
            "PENDING 9 2 spool\nDONE 9 2\n"
            "PENDING 9 3 registry\nDONE 9 3\n"
            "PENDING 9 4 net-dial\nDONE 9 4\n"
            "PENDING 9 18446744073709551615 net-send\nDONE 9 18446744073709551615\n");
  EXPECT_FALSE(is_durable(EffectKind::Pty));
  EXPECT_EQ(name(EffectKind::Pty), "pty");
}

TEST_F(EffectJournalTest, PtyEffectsAreKeptInMemoryOnly) {
  std::atomic<int> runs{0};
  {
    auto j = open_journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->run_once(3, 1, EffectKind::Pty, counting(runs)), EffectOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(3, 1, EffectKind::Pty, counting(runs)), EffectOutcome::AlreadyApplied);
    // Another session's op with the same op id is another key.
    EXPECT_EQ(j->run_once(4, 1, EffectKind::Pty, counting(runs)), EffectOutcome::AppliedNow);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(read_file(log_), "");
  }
  auto j = open_journal();
  ASSERT_TRUE(j);
  // The key was done in the first journal, but nothing about it reached the file, so the new
  // journal runs the body a third time.
  EXPECT_EQ(j->run_once(3, 1, EffectKind::Pty, counting(runs)), EffectOutcome::AppliedNow);
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(EffectJournalTest, FailingBodyIsLeftPendingAndRunsAgain) {
  std::atomic<int> runs{0};
  {
    auto j = open_journal();
    ASSERT_TRUE(j);
    // The whole error object is compared later, kind and message together, to show that run_once
    // passes a body's error through without wrapping it.
    const IoError refused{ErrorKind::ConnectionRefused, "dial refused"};
    auto failed = j->run_once(0, 9, EffectKind::NetDial, [&]() -> Status {
      runs.fetch_add(1);
      return std::unexpected(refused);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), refused);
    EXPECT_EQ(read_file(log_), "PENDING 0 9 net-dial\n");

    // Retried in the same process.
    EXPECT_EQ(j->run_once(0, 9, EffectKind::NetDial, [&]() -> Status {
      runs.fetch_add(1);
      return std::unexpected(refused);
    }).error(), refused);
    EXPECT_EQ(runs.load(), 2);
  }
  auto keys = EffectJournal::replay(log_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->pending, (KeySet{{0, 9}}));
  EXPECT_TRUE(keys->done.empty());

  // Retried after a restart: runs, and writes one more PENDING line before its DONE line.
  auto j = open_journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->run_once(0, 9, EffectKind::NetDial, counting(runs)), EffectOutcome::AppliedNow);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(read_file(log_),
            "PENDING 0 9 net-dial\nPENDING 0 9 net-dial\nPENDING 0 9 net-dial\nDONE 0 9\n");
}

TEST_F(EffectJournalTest, UnwritablePendingLineKeepsTheBodyFromRunning) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  std::atomic<int> runs{0};
  {
    // With a limit of zero not even the first byte can be written, so the PENDING line fails
    // before the body is reached. The limit ends with this scope, because the retry below needs to
    // write again.
    FileSizeLimit limit(0);
    auto r = j->run_once(0, 1, EffectKind::NetDial, counting(runs));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(read_file(log_), "");
  // The key is unchanged: the next request runs it.
  EXPECT_EQ(j->run_once(0, 1, EffectKind::NetDial, counting(runs)), EffectOutcome::AppliedNow);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(EffectJournalTest, UnwritableDoneLineLeavesTheKeyPending) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  std::atomic<int> runs{0};
  {
    // Setting no bound at first lets the PENDING line through. The object is still needed from the
    // start: it ignores the signal and restores the old limit after the body has lowered it.
    FileSizeLimit limit(RLIM_INFINITY);
    auto r = j->run_once(0, 2, EffectKind::NetSend, [&]() -> Status {
      runs.fetch_add(1);
      FileSizeLimit::set(fs::file_size(log_));  // the PENDING line is in; nothing more fits
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(read_file(log_), "PENDING 0 2 net-send\n");
  // The first body succeeded, but without its DONE line the key does not count as done, so the
  // retry runs the body again and the count reaches 2. An effect in this position can thus happen
  // twice.
  EXPECT_EQ(j->run_once(0, 2, EffectKind::NetSend, counting(runs)), EffectOutcome::AppliedNow);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(EffectJournalTest, OpenCutsOffAnUnfinishedLastLine) {
  struct Case {
    const char* what;
    std::string file;  // left by a process that stopped in the middle of a record
    uint64_t op;
    std::string whole;  // the file's whole lines
  };
  // In the first row the fragment "DONE 0 20" names the right key in full and lacks only its line
  // feed. It is still not a record, so the op must run and report AppliedNow.
  const std::vector<Case> cases = {
      {"done line cut before its line feed", "PENDING 0 20 net-dial\nDONE 0 20", 20,
       "PENDING 0 20 net-dial\n"},
      {"done line cut inside its number", "PENDING 0 21 net-dial\nDONE 0 2", 21,
       "PENDING 0 21 net-dial\n"},
      {"nothing whole", "PENDI", 22, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This truncates what the previous row left behind, and that row's journal is already gone, as
    // it was local to the loop body.
    write_file(log_, c.file);
    auto j = open_journal();
    ASSERT_TRUE(j);
    // Cut at open, before any record could complete the fragment.
    EXPECT_EQ(read_file(log_), c.whole);
    std::atomic<int> runs{0};
    EXPECT_EQ(j->run_once(0, c.op, EffectKind::NetDial, counting(runs)),
              EffectOutcome::AppliedNow);
    EXPECT_EQ(runs.load(), 1);
    const std::string key = "0 " + std::to_string(c.op);
    // For op 21 the file ends up with the old PENDING line, a new PENDING line and "DONE 0 21",
    // each on a line of its own. Had the fragment stayed, the new record would have been glued to
    // "DONE 0 2".
    EXPECT_EQ(read_file(log_), c.whole + "PENDING " + key + " net-dial\nDONE " + key + "\n");
    auto keys = EffectJournal::replay(log_);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->done, (KeySet{{0, c.op}}));
    EXPECT_TRUE(keys->pending.empty());
  }
}

// Runs `steps` in a forked child, so that the file-size limit they lower is the child's alone.
// SIGXFSZ is ignored there: a write past the limit is cut short or fails instead of killing the
// child. Returns the child's exit code: the number of the step that went wrong, 0 when none did.
int run_in_child(const std::function<int()>& steps) {
  // The other results stay apart from the step numbers: -1 when fork fails, -2 when waiting fails,
  // 99 when the steps throw, and 128 plus the signal number when a signal ends the child.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    int code = 99;
    try {
      code = steps();
    } catch (...) {
    }
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so the
    // child neither prints the parent's pending output a second time nor runs on into the
    // remaining tests.
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Used in the child, where a failed gtest expectation would be recorded only in the child's copy
// of memory and lost to the parent. Hence there is no EXPECT here, and the steps report through
// numbered returns.
void set_file_size_limit(rlim_t bytes) {
  rlimit now{};
  getrlimit(RLIMIT_FSIZE, &now);
  now.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &now);
}

TEST_F(EffectJournalTest, RecordCutShortIsRemovedFromTheFile) {
  const std::string first = "PENDING 0 1 net-dial\nDONE 0 1\n";
  const int failed_step = run_in_child([&]() -> int {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto j = EffectJournal::open(log_);
    if (!j) return 1;
    std::atomic<int> runs{0};
    if ((*j)->run_once(0, 1, EffectKind::NetDial, counting(runs)) != EffectOutcome::AppliedNow) {
      return 2;
    }
    // Room for "PENDI" only: the PENDING line is cut short and the body must not run.
    set_file_size_limit(first.size() + 5);
    if ((*j)->run_once(0, 21, EffectKind::NetDial, counting(runs)).has_value()) return 3;
    if (runs.load() != 1) return 4;
    // Room for the PENDING line and "DONE 0 2" of "DONE 0 21": the body runs, its DONE line is
    // cut inside the number.
    set_file_size_limit(first.size() + std::string("PENDING 0 21 net-dial\n").size() + 8);
    if ((*j)->run_once(0, 21, EffectKind::NetDial, counting(runs)).has_value()) return 5;
    if (runs.load() != 2) return 6;
    // Lifting the limit lets op 22 be recorded by the same open journal, which shows that a failed
    // write does not stop it from appending later records.
    set_file_size_limit(saved.rlim_cur);
    if ((*j)->run_once(0, 22, EffectKind::NetDial, counting(runs)) != EffectOutcome::AppliedNow) {
      return 7;
    }
    return 0;
  });
  ASSERT_EQ(failed_step, 0);
  // No fragment is left to be completed into a record by the lines after it.
  EXPECT_EQ(read_file(log_), first + "PENDING 0 21 net-dial\nPENDING 0 22 net-dial\nDONE 0 22\n");
  auto keys = EffectJournal::replay(log_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->done, (KeySet{{0, 1}, {0, 22}}));
  EXPECT_EQ(keys->pending, (KeySet{{0, 21}}));
}

// The first of two calls with one key is inside its body when the second arrives. The second
// must not run its body while the first is in flight; afterwards it finds the key done, or runs
// the body itself when the first did not complete it.
TEST_F(EffectJournalTest, SameKeyCallsNeverRunTheBodyTwice) {
  enum class First { Succeeds, Fails, Stops };
  struct Case {
    const char* what;
    First first;
    EffectOutcome second;
    int runs;
    std::string file;
  };
  // When the first call fails or stops, both calls have written a PENDING line but only the second
  // adds DONE, which is why those two rows expect the same file and two runs.
  const std::vector<Case> cases = {
      {"first succeeds", First::Succeeds, EffectOutcome::AlreadyApplied, 1,
       "PENDING 0 5 net-dial\nDONE 0 5\n"},
      {"first fails", First::Fails, EffectOutcome::AppliedNow, 2,
       "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n"},
      {"first stops its thread", First::Stops, EffectOutcome::AppliedNow, 2,
       "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the key (0, 5). Without removing the file, the second row would replay the
    // first row's DONE line and its body would never run.
    fs::remove(log_);
    auto j = open_journal();
    ASSERT_TRUE(j);
    std::atomic<int> runs{0};
    std::atomic<bool> first_over{false};
    std::promise<void> entered;
    std::promise<void> release;
    auto release_f = release.get_future().share();

    std::thread first = spawn_joinable("first", [&] {
      (void)j->run_once(0, 5, EffectKind::NetDial, [&]() -> Status {
        runs.fetch_add(1);
        entered.set_value();
        release_f.wait();
        first_over.store(true);
        if (c.first == First::Fails) return io_error(ErrorKind::Other, "failed");
        if (c.first == First::Stops) fatal("body stopped");
        return {};
      });
    });
    // Waits until the first body is running, so its key is surely in flight before the second call
    // starts. Without this the second call could win the race and the two roles would be swapped.
    entered.get_future().wait();

    std::atomic<bool> second_ran_early{false};
    auto second = std::async(std::launch::async, [&] {
      return j->run_once(0, 5, EffectKind::NetDial, [&]() -> Status {
        // first_over is set just before the first body ends, so finding it still false here means
        // that both bodies were running at once.
        if (!first_over.load()) second_ran_early.store(true);
        runs.fetch_add(1);
        return {};
      });
    });
    // Give the second call time to arrive and, if it would, run its body too early.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    first.join();

    auto outcome = second.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, c.second);
    EXPECT_FALSE(second_ran_early.load());
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(read_file(log_), c.file);
  }
}

TEST_F(EffectJournalTest, ManyConcurrentCallsWithOneKeyRunItOnce) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  std::atomic<int> runs{0};
  std::atomic<int> applied_now{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(spawn_joinable("caller", [&, i] {
      // Odd callers use Pty with scope 1 and even ones NetSend with scope 0, so four threads
      // compete for each key. Of the 400 calls, 100 run a body and the other 300 must report
      // AlreadyApplied.
      const EffectKind kind = i % 2 ? EffectKind::Pty : EffectKind::NetSend;
      for (uint64_t op = 1; op <= 50; ++op) {
        auto r = j->run_once(kind == EffectKind::Pty ? 1 : 0, op, kind, [&]() -> Status {
          runs.fetch_add(1);
          // Yielding inside the body gives the other callers of the same key a chance to arrive
          // while it is in flight.
          std::this_thread::yield();
          return {};
        });
        ASSERT_TRUE(r.has_value());
        if (*r == EffectOutcome::AppliedNow) applied_now.fetch_add(1);
      }
    }));
  }
  for (auto& t : threads) t.join();
  // 50 durable keys and 50 in-memory ones, each run exactly once.
  EXPECT_EQ(runs.load(), 100);
  EXPECT_EQ(applied_now.load(), 100);
  auto keys = EffectJournal::replay(log_);
  ASSERT_TRUE(keys.has_value());
  // Only the 50 NetSend keys are in the file; the Pty keys were done as well but live in memory
  // alone.
  EXPECT_EQ(keys->done.size(), 50u);
  EXPECT_TRUE(keys->pending.empty());
}

TEST_F(EffectJournalTest, DifferentKeysDoNotWaitForEachOther) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  std::promise<void> other_done;
  auto other_done_f = other_done.get_future();
  std::promise<void> entered;
  // A plain bool is enough: the slow thread writes it, and it is read only after join, which
  // orders the two accesses.
  bool other_finished_first = false;

  std::thread slow = spawn_joinable("slow", [&] {
    (void)j->run_once(0, 1, EffectKind::NetDial, [&]() -> Status {
      entered.set_value();
      // Bounded, so that a journal that wrongly makes the other key wait fails instead of hanging.
      other_finished_first = other_done_f.wait_for(10s) == std::future_status::ready;
      return {};
    });
  });
  entered.get_future().wait();
  std::atomic<int> runs{0};
  EXPECT_EQ(j->run_once(0, 2, EffectKind::NetDial, counting(runs)), EffectOutcome::AppliedNow);
  // This key shares the op id 1 with the body still in flight and differs only in scope, so it
  // also shows that waiting goes by the whole pair.
  EXPECT_EQ(j->run_once(7, 1, EffectKind::Pty, counting(runs)), EffectOutcome::AppliedNow);
  other_done.set_value();
  slow.join();
  EXPECT_TRUE(other_finished_first);
  // The slow body does not touch the counter, so the 2 stands for the two quick calls alone.
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(EffectJournalTest, PoisonedLockStopsTheCaller) {
  auto j = open_journal();
  ASSERT_TRUE(j);
  EffectJournalTestAccess::poison(*j);
  std::atomic<int> runs{0};
  // The call is made on the test's own thread because the stop arrives as a FatalStop exception,
  // which can be caught only on the thread that throws it. The count of 0 shows that the lock is
  // taken before the body could run.
  try {
    (void)j->run_once(0, 1, EffectKind::NetDial, counting(runs));
    ADD_FAILURE() << "run_once returned on a poisoned lock";
  } catch (const FatalStop& stop) {
    EXPECT_EQ(stop.message(), "effect journal lock poisoned");
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace qor::effect
