#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/blocked.h"
#include "tests/support/eventually.h"

namespace qor::platform {
namespace {

std::string read_all(ByteReader& r) {
  std::string out;
  uint8_t buf[1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n && n.error().kind == ErrorKind::Interrupted) continue;
    EXPECT_TRUE(n) << n.error().message;
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Pty, TheSlaveIsTheChildsControllingTerminalAndItsEndIsTheEndOfOutput) {
  auto pair = open_pty({33, 91, 0, 0});
  ASSERT_TRUE(pair) << pair.error().message;
  // The session id equal to the pid shows the child leads a session of its own.
  auto child = pair->spawn(Command("sh").arg("-c").arg(
      "stty size </dev/tty; set -- $(cat /proc/$$/stat); [ \"$6\" -eq $$ ] && echo leader"));
  ASSERT_TRUE(child) << child.error().message;
  pair->release_slave();
  auto out = pair->master.clone_reader();
  ASSERT_TRUE(out);
  // Without the release above this read would never end.
  EXPECT_EQ(read_all(*out), "33 91\r\nleader\r\n");
  EXPECT_EQ(child->wait()->code, 0u);
}

TEST(Pty, DescriptorsAreCloseOnExecAndTheWriterIsGivenOnce) {
  auto pair = open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pair);
  auto r = pair->master.clone_reader();
  auto w = pair->master.take_writer();
  ASSERT_TRUE(r && w);
  EXPECT_NE(r->fd(), w->fd());
  EXPECT_TRUE(fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(w->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pair->slave.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(pair->master.take_writer());
}

// The end reaches both sides while the slave is still open (a program's child that keeps the
// terminal): a write waiting for room fails at once, and the reader gives what the terminal
// holds, then the end of the output.
TEST(Pty, TheEndEndsAWaitingWriteAndTheOutputWhileTheSlaveIsStillOpen) {
  auto pair = open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pair) << pair.error().message;
  auto out = pair->master.clone_reader();
  auto in = pair->master.take_writer();
  ASSERT_TRUE(out && in);
  // Raw, as a full-screen program sets it: input fills the terminal instead of being dropped
  // at the end of a line that never comes, and nothing is echoed.
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  ASSERT_EQ(::write(pair->slave.get(), "last words", 10), 10);
  struct Writing {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    Status result;
  };
  // Owned with the writer by the thread, which a fault would leave blocked for ever.
  auto writing = std::make_shared<Writing>();
  auto input = std::make_shared<PtyInput>(std::move(*in));
  std::thread writer([writing, input] {
    writing->tid = qor::testing::thread_id();
    writing->result = write_all(*input, std::vector<uint8_t>(1 << 20, 'k'));
    writing->done = true;
  });
  ASSERT_TRUE(qor::testing::eventually_blocked(writing->tid));  // nobody reads the slave
  pair->master.end()->signal();
  if (!qor::testing::eventually([&] { return writing->done.load(); })) {
    writer.detach();
    FAIL() << "the write outlived the end";
  }
  writer.join();
  ASSERT_FALSE(writing->result);
  EXPECT_EQ(writing->result.error().kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(writing->result.error().message, "the terminal has ended");
  uint8_t one = 'x';
  EXPECT_EQ(input->write({&one, 1}).error().message, "the terminal has ended");
  EXPECT_EQ(read_all(*out), "last words");
}

}  // namespace
}  // namespace qor::platform
