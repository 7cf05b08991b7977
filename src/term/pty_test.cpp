/*
 * Runs real child programs on pseudo-terminals and checks what a session reports about them. The
 * helper spawn_sh starts a shell script on a terminal of 24 rows and 80 columns; a test then takes
 * the reader, collects output with drain or read_until, writes or resizes, and waits for the exit
 * status. Where a script prints a lot, its output is read before the wait, because a program
 * cannot exit while it is stuck on a full terminal. Tests that expect a refused start call
 * spawn_session_pty themselves, since spawn_sh turns a refusal into a test failure.
 */
#include "term/pty.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fatal.h"
#include "base/mutex_test_util.h"
#include "tests/support/blocked.h"
#include "tests/support/eventually.h"

namespace qor::pty {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Everything the program writes, up to the end of its output.
std::string drain(ByteReader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      ADD_FAILURE() << "read failed: " << n.error().message;
      // Returns what came so far, so the caller's comparison also shows how far the output got.
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Reads until `needle` has appeared.
std::string read_until(ByteReader& r, std::string_view needle) {
  std::string out;
  uint8_t buf[512];
  // The search covers everything read so far, so a needle split between two reads is still found.
  // Text that arrives behind the needle in the same read is consumed too: it is in the returned
  // string, and a later drain will not see it.
  while (out.find(needle) == std::string::npos) {
    auto n = r.read(buf);
    if (!n || *n == 0) {
      ADD_FAILURE() << "output ended before \"" << needle << "\": " << out;
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Gives null after recording the failure, so a caller must check the pointer before using it.
std::shared_ptr<PtySession> spawn_sh(const std::string& script,
                                     const std::optional<std::string>& cwd = std::nullopt,
                                     const std::map<std::string, std::string>& env = {}) {
  auto s = spawn_session_pty("sh", {"-c", script}, pty_size(24, 80), cwd, env);
  if (!s) {
    ADD_FAILURE() << s.error().display();
    return nullptr;
  }
  return *s;
}

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PtySession, OutputArrivesWholeWithTerminalLineEnds) {
  // About 30 KB: several reads' worth.
  auto s = spawn_sh("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->pid().has_value());
  EXPECT_GT(*s->pid(), 0u);
  auto out = s->take_reader();
  ASSERT_TRUE(out);
  std::string expected;
  // The script prints a bare newline and the terminal turns it into CR LF. The whole text is 70 +
  // 720 + 8100 + 20000 = 28890 bytes, for numbers of one to four digits, so drain needs at least
  // eight reads of 4096.
  for (int i = 0; i < 3000; ++i) expected += "line" + std::to_string(i) + "\r\n";
  EXPECT_EQ(drain(**out), expected);
  auto st = s->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0u);
}

TEST(PtySession, ExitCodesIncludeDeathBySignal) {
  struct Case {
    const char* script;
    uint32_t code;
  };
  // A death by signal is reported as 128 plus the signal's number: 143 for TERM, 137 for KILL. In
  // the scripts $$ is the shell's own process id, so the shell kills itself.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + 15},
                        Case{"kill -KILL $$", 128 + 9}}) {
    auto s = spawn_sh(c.script);
    ASSERT_TRUE(s);
    auto st = s->wait();
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
  }
}

TEST(PtySession, KillEndsABlockedWait) {
  auto s = spawn_session_pty("sleep", {"100"}, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().display();
  std::shared_ptr<PtySession> session = *s;
  // Starts out as an error, so the later check passes only if the thread stored a real result. It
  // needs no lock because the test reads it after the join.
  PtyResult<platform::ExitStatus> status = std::unexpected(PtyError::writer_taken());
  auto start = std::chrono::steady_clock::now();
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = qor::testing::thread_id();
    status = session->wait();
  });
  // The waiter holds the child's lock; the kill must not need it.
  EXPECT_TRUE(qor::testing::eventually_blocked(waiting));
  session->kill();
  waiter.join();
  // Far below the 100 seconds the program would sleep, so the wait must have ended through the
  // kill.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 128u + 9);
  EXPECT_EQ(status->signal, 9);
}

TEST(PtySession, KillAfterExitSucceedsAndWaitRepeatsTheStatus) {
  auto s = spawn_sh("exit 3");
  ASSERT_TRUE(s);
  // This wait collects the child, so the later one has no process left to ask and must repeat the
  // status it gave before.
  ASSERT_EQ(s->wait()->code, 3u);
  s->kill();  // reaped already: nothing to signal, and nobody else may be hit
  s->kill();
  auto again = s->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 3u);
}

TEST(PtySession, ChildSeesTheWorkingDirectoryAndVariables) {
  // Resolved first because the temporary directory may be reached through a symbolic link, while
  // the comparison below needs the path that pwd prints.
  fs::path dir = fs::canonical(fs::temp_directory_path());
  // The last expansion yields its word only if PATH is set and not empty, which shows that the
  // given variables are added to the inherited ones and do not replace them.
  auto s = spawn_sh("pwd; printf '%s|%s|%s\\n' \"$QOR_A\" \"$QOR_B\" \"${PATH:+inherited}\"",
                    dir.string(), {{"QOR_B", "x y"}, {"QOR_A", "1"}});
  ASSERT_TRUE(s);
  auto out = s->take_reader();
  ASSERT_TRUE(out);
  EXPECT_EQ(drain(**out), dir.string() + "\r\n1|x y|inherited\r\n");
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(PtySession, WithoutCwdOrEnvTheChildRunsWithTheDaemonsOwn) {
  // The fallback word is printed only when the variable is not set at all; an empty one would give
  // an empty line.
  auto s = spawn_sh("pwd; printf '%s\\n' \"${QOR_UNSET_FOR_TEST-unset}\"");
  ASSERT_TRUE(s);
  auto out = s->take_reader();
  ASSERT_TRUE(out);
  EXPECT_EQ(drain(**out), fs::current_path().string() + "\r\nunset\r\n");
}

TEST(PtySession, InputResizeAndControllingTerminal) {
  // `stty size </dev/tty` only works when the pty is the program's controlling terminal.
  auto s = spawn_sh("stty size </dev/tty; read x; echo got:$x; stty size");
  ASSERT_TRUE(s);
  auto out = s->take_reader();
  ASSERT_TRUE(out);
  // Waits for the first size before changing it: a resize that came earlier could make the first
  // stty print 30 100 already.
  read_until(**out, "24 80\r\n");
  ASSERT_TRUE(s->resize(pty_size(30, 100)));
  // Written after the resize because this line releases the script's read, and the second stty
  // runs right behind it. In the other order it could still see the old size.
  ASSERT_TRUE(s->write(bytes("hello\n")));
  std::string rest = drain(**out);
  // A partial match, since the terminal also echoes the typed line into the output.
  EXPECT_NE(rest.find("got:hello\r\n30 100\r\n"), std::string::npos) << rest;
  EXPECT_EQ(s->wait()->code, 0u);
}

// A program that never reads its input would hold a write waiting for room for ever: the end of
// the program ends it, killed or by itself, and every later write fails at once; the output
// still comes to its end.
TEST(PtySession, AWriteToAProgramThatNeverReadsEndsWithTheProgram) {
  // The second script polls for this file and exits once it exists. The process id in the name
  // keeps test processes that run at the same time apart.
  const fs::path go = fs::temp_directory_path() / ("qor-pty-go-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::string script;
    bool killed;
    uint32_t code;
  };
  // The exec in the first script makes sleep the session's own process, so the kill hits the
  // program that holds the terminal and no shell stands between them.
  const Case cases[] = {
      {"killed", "stty raw -echo; printf ready; exec sleep 1000", true, 128 + 9},
      {"exits by itself",
       "stty raw -echo; printf ready; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; "
       "exit 5",
       false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left from an earlier run would let the second program exit before the write has
    // blocked.
    fs::remove(go);
    auto s = spawn_sh(c.script);
    ASSERT_TRUE(s);
    auto out = s->take_reader();
    ASSERT_TRUE(out);
    read_until(**out, "ready");  // raw mode: the input fills the terminal, none is dropped
    // Shared with the writing thread, which a fault would leave blocked for ever.
    struct Writing {
      std::atomic<pid_t> tid{0};
      std::atomic<bool> done{false};
      PtyResult<void> result;
    };
    auto writing = std::make_shared<Writing>();
    // Both pointers are captured by value, so a detached thread still owns the record and the
    // session after the test has returned.
    std::thread writer([writing, s] {
      writing->tid = qor::testing::thread_id();
      // One MiB, 1048576 bytes, is more than the terminal takes in unread, so the write has to
      // wait for room.
      writing->result = s->write(std::vector<uint8_t>(1 << 20, 'k'));
      writing->done = true;
    });
    ASSERT_TRUE(qor::testing::eventually_blocked(writing->tid));
    EXPECT_FALSE(writing->done);
    if (c.killed) {
      s->kill();
    } else {
      std::ofstream(go).put('1');
    }
    EXPECT_EQ(s->wait()->code, c.code);
    if (!qor::testing::eventually([&] { return writing->done.load(); })) {
      // Joining here would hang with the write, and destroying a thread that is still joinable
      // would terminate the whole test process.
      writer.detach();
      FAIL() << "the write outlived the program";
    }
    writer.join();
    // The result is a plain field, which may be read only now that the thread has been joined.
    ASSERT_FALSE(writing->result);
    // Ended, or hung up when the program's side closed before its end was seen.
    EXPECT_EQ(writing->result.error().io_error().kind, ErrorKind::BrokenPipe)
        << writing->result.error().display();
    EXPECT_TRUE(s->ended());
    // Even one byte is refused at once, though it would easily have fitted.
    EXPECT_FALSE(s->write(bytes("x")));
    drain(**out);  // ends: the program's side has gone
  }
  fs::remove(go);
}

TEST(PtySession, TheReaderIsTakenOnce) {
  auto s = spawn_sh("exit 0");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->take_reader());
  auto second = s->take_reader();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PtyError::Kind::ReaderTaken);
  EXPECT_EQ(second.error().display(), "the surface reader was already taken");
  // The writer is shared, never taken: both handles are the same lock.
  EXPECT_EQ(s->writer_handle(), s->writer_handle());
  s->wait();
}

TEST(PtySession, APoisonedWriterStopsTheWritingThread) {
  auto s = spawn_sh("read x");
  ASSERT_TRUE(s);
  qor::testing::poison(*s->writer_handle());
  // The poisoned lock surfaces as a thrown FatalStop, not as an error result that a caller could
  // ignore.
  EXPECT_THROW((void)s->write(bytes("x\n")), FatalStop);
  // The other parts have locks of their own and still work.
  ASSERT_TRUE(s->resize(pty_size(10, 10)));
  // The script is still waiting for its line, as the write never delivered one, so only the kill
  // ends it and the code is 128 + 9 = 137.
  s->kill();
  EXPECT_EQ(s->wait()->code, 128u + 9);
}

TEST(PtySession, AProgramThatCannotStartIsASpawnFailure) {
  auto s = spawn_session_pty("qor-no-such-program", {}, pty_size(24, 80), std::nullopt, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), PtyError::Kind::Spawn);
  EXPECT_EQ(s.error().display(),
            "failed to spawn a child under the pty: cannot start \"qor-no-such-program\": No "
            "such file or directory (os error 2)");

  // The program and its arguments are valid here, so the directory alone is to blame, and the text
  // names it instead of sh.
  auto bad_cwd = spawn_session_pty("sh", {"-c", "exit 0"}, pty_size(24, 80),
                                   "/nonexistent/qor-dir", {});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().display(),
            "failed to spawn a child under the pty: cannot use the working directory "
            "\"/nonexistent/qor-dir\": No such file or directory (os error 2)");
}

TEST(PtySession, NulBytesAndBadVariableNamesAreRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  struct Case {
    std::string program;
    Strings args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::string cause;
  };
  // The s suffix matters: without it a literal converts to a string that stops at its first NUL,
  // "sh\0x" would become plain "sh", and the case would test nothing. Arguments are counted from
  // 1, so the script after -c is argument 2. A name with an equals sign is refused because A=B
  // with value 1 would reach the child as A=B=1, that is, A with the value B=1.
  const Case cases[] = {
      {"sh\0x"s, {}, {}, {}, "the program name contains a NUL byte"},
      {"sh", {"-c", "exit 0\0rm"s}, {}, {}, "argument 2 contains a NUL byte"},
      {"sh", {}, "/tmp\0/x"s, {}, "the working directory contains a NUL byte"},
      {"sh", {}, {}, {{"A\0B"s, "1"}}, "an environment variable contains a NUL byte"},
      {"sh", {}, {}, {{"A", "1\0B=2"s}}, "an environment variable contains a NUL byte"},
      {"sh", {}, {}, {{"A=B", "1"}}, "invalid environment variable name \"A=B\""},
      {"sh", {}, {}, {{"", "1"}}, "invalid environment variable name \"\""},
  };
  for (const Case& c : cases) {
    auto s = spawn_session_pty(c.program, c.args, pty_size(24, 80), c.cwd, c.env);
    ASSERT_FALSE(s) << c.cause;
    EXPECT_EQ(s.error().kind(), PtyError::Kind::Spawn);
    EXPECT_EQ(s.error().display(), "failed to spawn a child under the pty: " + c.cause);
  }
}

TEST(SessionCommand, ScriptsGetTheirInterpreterBeforeTheRequestsArguments) {
  auto cmd = session_command("deploy.cmd", {"a", "b c"}, "/w", {{"Z", "1"}, {"A", "2"}});
  EXPECT_EQ(cmd.program, "cmd.exe");
  EXPECT_EQ(cmd.args, (Strings{"/d", "/c", "deploy.cmd", "a", "b c"}));
  EXPECT_EQ(cmd.cwd, std::optional<std::string>("/w"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The variables come out in name order, not in the order given: the map iterates by key, so A
  // precedes Z.
  EXPECT_EQ(cmd.env, (Pairs{{"A", "2"}, {"Z", "1"}}));
  // There is no cmd.exe here: the spawn reports what it cannot start.
  auto s = spawn_session_pty("deploy.cmd", {}, pty_size(24, 80), std::nullopt, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "failed to spawn a child under the pty: cannot start \"cmd.exe\": No such file or "
            "directory (os error 2)");
}

TEST(PtyError, DisplayTexts) {
  EXPECT_EQ(PtyError::open_pty("x").display(), "failed to open a pty: x");
  EXPECT_EQ(PtyError::io(IoError{ErrorKind::BrokenPipe, "y"}).display(), "surface i/o failed: y");
  EXPECT_EQ(PtyError::writer_taken().display(), "the surface writer was already taken");
  // Rows come first, then columns; the last two fields stay zero.
  EXPECT_EQ(pty_size(24, 80), (TerminalSize{24, 80, 0, 0}));
}

}  // namespace
}  // namespace qor::pty
