#include "platform/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace qor::platform {
namespace {

std::string read_all(FdReader& r) {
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

}  // namespace
}  // namespace qor::platform
