#include "platform/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/process_state.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qor::platform {
namespace {

std::string read_all(FdReader& r) {
  std::string out;
  uint8_t buf[1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Pipe, CarriesBytesUntilTheWriterIsGone) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  ASSERT_TRUE(write_all(pipe->writer, bytes("one\ntwo")));
  { FdWriter gone = std::move(pipe->writer); }
  EXPECT_EQ(read_all(pipe->reader), "one\ntwo");
}

// A pipe nobody reads: the bounded write fills it, then times out with nothing taken, and the
// descriptor is blocking again for ordinary writes.
TEST(ChildProcess, ABoundedWriteToAFullPipeTimesOutAndLeavesItBlocking) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  const std::vector<uint8_t> chunk(4096, 'x');
  size_t taken = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = pipe->writer.write_before(chunk, start + std::chrono::milliseconds(100));
    if (!n) {
      EXPECT_EQ(n.error().kind, ErrorKind::TimedOut) << n.error().message;
      break;
    }
    ASSERT_GT(*n, 0u);
    taken += *n;
    ASSERT_LT(taken, size_t{64} << 20) << "the pipe never filled";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(::fcntl(pipe->writer.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ChildProcess, PipesCarryInputAndOutput) {
  auto c = ChildProcess::spawn_piped(Command("sh").arg("-c").arg("read x; echo \"<$x>\"; exit 4"));
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(write_all(*c->stdin_pipe, bytes("hi\n")));
  c->stdin_pipe.reset();
  EXPECT_EQ(read_all(*c->stdout_pipe), "<hi>\n");
  auto st = c->process.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{4, std::nullopt}));
}

TEST(ChildProcess, ClosingStdinIsTheEndOfItsInput) {
  auto c = ChildProcess::spawn_piped(Command("cat"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_all(*c->stdin_pipe, bytes("abc")));
  c->stdin_pipe.reset();
  EXPECT_EQ(read_all(*c->stdout_pipe), "abc");
  EXPECT_TRUE(c->process.wait()->success());
}

TEST(ChildProcess, TryWaitKillAndWait) {
  auto c = ChildProcess::spawn_piped(Command("sleep").arg("100"));
  ASSERT_TRUE(c);
  auto running = c->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());

  KillHandle killer = c->process.kill_handle();
  ASSERT_TRUE(killer.kill());
  auto st = c->process.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{128 + 9, 9}));
  auto after = c->process.try_wait();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::optional<ExitStatus>(*st));
  // Reaped: the pidfd no longer reaches any process, whoever has the pid now.
  auto again = killer.kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST(ChildProcess, TryWaitSeesAnExitWithoutBlocking) {
  auto c = ChildProcess::spawn_piped(Command("true"));
  ASSERT_TRUE(c);
  c->stdin_pipe.reset();
  EXPECT_EQ(read_all(*c->stdout_pipe), "");
  std::optional<ExitStatus> st;
  bool waited = true;
  (void)qor::testing::eventually([&] {
    auto r = c->process.try_wait();
    if (!r) waited = false;
    else st = *r;
    return !waited || st.has_value();
  }, std::chrono::seconds(2));
  ASSERT_TRUE(waited);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(ChildProcess, SignalsTheDaemonIgnoresAreDefaultInTheChild) {
  // A shell cannot undo a signal ignored on entry: without the reset it would survive this.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto c = ChildProcess::spawn_piped(Command("sh").arg("-c").arg("kill -PIPE $$; exit 0"));
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->process.wait()->code, 128u + SIGPIPE);
}

TEST(ChildProcess, VariablesAreLaidOverTheDaemonsEnvironment) {
  Command cmd("sh");
  cmd.arg("-c").arg("echo \"$HOME|$QOR_X\"; env | grep -c '^HOME='");
  cmd.set_env("QOR_X", "1").set_env("HOME", "/qor/first").set_env("HOME", "/qor/home");
  cmd.cwd = "/";
  auto c = ChildProcess::spawn_piped(cmd);
  ASSERT_TRUE(c);
  c->stdin_pipe.reset();
  EXPECT_EQ(read_all(*c->stdout_pipe), "/qor/home|1\n1\n");
  c->process.wait();
}

TEST(ChildProcess, AMissingProgramIsNotFound) {
  auto c = ChildProcess::spawn_piped(Command("qor-no-such-program"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(c.error().message,
            "cannot start \"qor-no-such-program\": No such file or directory (os error 2)");
}

TEST(ChildProcess, ANulByteIsRefused) {
  auto c = ChildProcess::spawn_piped(Command("sh").arg(std::string("-c\0x", 4)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(c.error().message, "argument 1 contains a NUL byte");
}

using qor::testing::running_since;

// Waits (20 s at most) until the process that ran since `since` is gone.
bool gone(uint32_t pid, const std::string& since) {
  return qor::testing::eventually([&] { return running_since(pid) != since; },
                                  std::chrono::seconds(20));
}

// A parent killed with SIGKILL takes its children along, although they ignore their input,
// SIGTERM and SIGHUP: one on pipes, one on a pseudo-terminal, and the helper that a child in a
// group of its own left in the background (the death signal of its parent's children is not
// its own).
TEST(ChildProcess, ChildrenEndWithTheProcessThatStartedThem) {
  auto parent = ChildProcess::spawn_piped(Command(QOR_SPAWNING_PARENT));
  ASSERT_TRUE(parent) << parent.error().message;
  std::string out;
  uint8_t buf[64];
  while (std::count(out.begin(), out.end(), '\n') < 3) {
    auto n = parent->stdout_pipe->read(buf);
    ASSERT_TRUE(n && *n > 0) << "the parent ended before it named its children";
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::istringstream pids(out);
  uint32_t children[3] = {0, 0, 0};
  pids >> children[0] >> children[1] >> children[2];
  std::optional<std::string> since[3] = {running_since(children[0]), running_since(children[1]),
                                         running_since(children[2])};
  ASSERT_TRUE(since[0] && since[1] && since[2]) << out;

  ASSERT_TRUE(parent->process.kill());
  EXPECT_EQ(parent->process.wait()->signal, std::optional<int>(SIGKILL));
  EXPECT_TRUE(gone(children[0], *since[0])) << "the piped child outlived its parent";
  EXPECT_TRUE(gone(children[1], *since[1])) << "the pty child outlived its parent";
  EXPECT_TRUE(gone(children[2], *since[2])) << "the group's helper outlived the daemon";
  for (int i = 0; i < 3; ++i) {
    if (running_since(children[i]) == since[i]) ::kill(static_cast<pid_t>(children[i]), SIGKILL);
  }
}

// The death signal is tied to the thread that starts a child: a child started on behalf of a
// thread that then ends must live on.
TEST(ChildProcess, AChildOutlivesTheThreadThatAskedForIt) {
  std::optional<ChildProcess> child;
  pid_t asker = 0;
  std::thread([&] {
    asker = static_cast<pid_t>(::syscall(SYS_gettid));
    auto c = ChildProcess::spawn_piped(Command("sh").arg("-c").arg("read x; echo alive"));
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  // Only once the thread is wholly gone would a signal tied to it have been sent.
  const std::string task = "/proc/self/task/" + std::to_string(asker);
  ASSERT_TRUE(qor::testing::eventually([&] { return !std::filesystem::exists(task); },
                                        std::chrono::seconds(20)));
  // A child killed by then could not answer.
  ASSERT_TRUE(write_all(*child->stdin_pipe, bytes("x\n")));
  child->stdin_pipe.reset();
  EXPECT_EQ(read_all(*child->stdout_pipe), "alive\n");
  EXPECT_TRUE(child->process.wait()->success());
}

TEST(ChildProcess, StartFailuresNameTheirCause) {
  struct Case {
    const char* name;
    Command command;
    ErrorKind kind;
    std::string message;
  };
  Command bad_cwd("true");
  bad_cwd.cwd = "/nonexistent/qor-dir";
  const Case cases[] = {
      {"a path that is not a program", Command("/dev/null"), ErrorKind::PermissionDenied,
       "cannot start \"/dev/null\": Permission denied (os error 13)"},
      {"an empty program name", Command(""), ErrorKind::NotFound,
       "cannot start \"\": No such file or directory (os error 2)"},
      {"a missing working directory", bad_cwd, ErrorKind::NotFound,
       "cannot use the working directory \"/nonexistent/qor-dir\": No such file or directory "
       "(os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn_piped(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, c.kind);
    EXPECT_EQ(child.error().message, c.message);
  }
}

}  // namespace
}  // namespace qor::platform
