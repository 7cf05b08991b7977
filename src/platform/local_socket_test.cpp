#include "platform/local_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "tests/support/blocked.h"
#include "tests/support/temp_dir.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh private temporary directory; the sockets live in its "sock" subdirectory, which the
// listener creates.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { opts_.dir = root_ + "/sock"; }

  // Under /tmp whatever TMPDIR says: a socket's whole path must fit in sun_path.
  qor::testing::TempDir temp_{"/tmp", "qor-sock-test"};
  const std::string root_ = temp_.path().string();
  LocalOptions opts_;
};

std::string text(const Result<size_t>& n, const uint8_t* buf) {
  return n ? std::string(reinterpret_cast<const char*>(buf), *n) : "<error>";
}

Status send_text(ByteWriter& w, std::string_view s) {
  return write_all(w, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(SocketDir, FollowsXdgRuntimeDirWhenAbsolute) {
  struct Case {
    const char* xdg;
    uint32_t uid;
    const char* want;
  } cases[] = {
      {nullptr, 1000, "/tmp/qor-core-1000"},
      {"", 1000, "/tmp/qor-core-1000"},
      {"relative/dir", 7, "/tmp/qor-core-7"},
      {"/run/user/1000", 1000, "/run/user/1000/qor-core"},
      {"/run/user/1000//", 1000, "/run/user/1000/qor-core"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_dir_for(c.xdg, c.uid), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(SocketPath, RefusesNamesThatCannotBeOneFile) {
  const std::string dir = "/tmp/qor-core-0";
  const size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - dir.size() - 1;
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"demo-1", true},
      {std::string(room, 'n'), true},
      {std::string(room + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto p = socket_path(dir, c.name);
    if (c.ok) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message;
      EXPECT_EQ(*p, dir + "/" + c.name);
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().kind, ErrorKind::InvalidInput) << c.name;
    }
  }
}

TEST_F(LocalSocketTest, ListenerMakesPrivateFilesAndRemovesItsSocket) {
  std::string path;
  {
    auto l = LocalListener::bind("demo-1", opts_);
    ASSERT_TRUE(l) << l.error().message;
    path = l->path();
    EXPECT_EQ(path, opts_.dir + "/demo-1");
    struct stat st;
    ASSERT_EQ(::lstat(opts_.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(LocalSocketTest, UnsafeDirectoriesAreRefused) {
  // Open to others.
  ASSERT_EQ(::mkdir(opts_.dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(opts_.dir.c_str(), 0755), 0);
  auto l = LocalListener::bind("x", opts_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::PermissionDenied);
  EXPECT_NE(l.error().message.find("mode 0755"), std::string::npos) << l.error().message;
  auto c = LocalStream::connect("x", opts_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::PermissionDenied);

  // A symbolic link to a private directory.
  ASSERT_EQ(::chmod(opts_.dir.c_str(), 0700), 0);
  LocalOptions via_link{root_ + "/link", std::nullopt};
  ASSERT_EQ(::symlink(opts_.dir.c_str(), via_link.dir.c_str()), 0);
  l = LocalListener::bind("x", via_link);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message.find("symbolic link"), std::string::npos) << l.error().message;
  // A trailing slash must not make the link count as the directory it points to.
  via_link.dir += "/";
  EXPECT_FALSE(LocalListener::bind("x", via_link));

  // Owned by someone else (only root can arrange that here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(opts_.dir.c_str(), 65534, 65534), 0);
    l = LocalListener::bind("x", opts_);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().message.find("owned by uid 65534"), std::string::npos)
        << l.error().message;
  }
}

TEST_F(LocalSocketTest, ConnectBeforeListenFailsThenRoundTripsBothWays) {
  auto early = LocalStream::connect("rt", opts_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::NotFound);

  auto l = LocalListener::bind("rt", opts_);
  ASSERT_TRUE(l) << l.error().message;
  early = LocalStream::connect("other-name", opts_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::NotFound);

  auto client = LocalStream::connect("rt", opts_);
  ASSERT_TRUE(client) << client.error().message;
  auto server = l->accept();
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->peer_uid(), static_cast<uint32_t>(::geteuid()));

  // Split halves used by two threads at once on each side.
  auto [srd, swr] = std::move(*server).split();
  auto [crd, cwr] = std::move(*client).split();
  std::thread echo = spawn_joinable("echo", [&srd = srd, &swr = swr] {
    uint8_t buf[64];
    for (;;) {
      auto n = srd.read(buf);
      if (!n || *n == 0) break;
      ASSERT_TRUE(write_all(swr, {buf, *n}));
    }
    swr.shutdown(Shutdown::Write);
  });
  ASSERT_TRUE(send_text(cwr, "ping"));
  cwr.shutdown(Shutdown::Write);
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = crd.read(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got += text(n, buf);
  }
  echo.join();
  EXPECT_EQ(got, "ping");
}

TEST_F(LocalSocketTest, PeerCloseIsEndOfStreamAndWritingToItDoesNotRaiseSigpipe) {
  auto l = LocalListener::bind("close", opts_);
  ASSERT_TRUE(l) << l.error().message;
  auto client = LocalStream::connect("close", opts_);
  ASSERT_TRUE(client);
  auto server = l->accept();
  ASSERT_TRUE(server);

  // The server's bytes are left unread when the client goes: the kernel reports that as a reset
  // on the server's next read, which must look like an ordinary end of stream.
  ASSERT_TRUE(send_text(*server, "unread"));
  { auto gone = std::move(*client); }
  uint8_t buf[16];
  auto n = server->read(buf);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u);

  // SIGPIPE is not ignored in this test program: only MSG_NOSIGNAL keeps it alive here.
  Status st;
  for (int i = 0; i < 4 && st; ++i) st = send_text(*server, "more");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().kind == ErrorKind::BrokenPipe ||
              st.error().kind == ErrorKind::ConnectionReset)
      << st.error().message;
}

TEST_F(LocalSocketTest, StaleSocketIsReplacedButLiveOnesAndOtherFilesAreNot) {
  // A socket file left behind by a listener that died without cleaning up.
  ASSERT_TRUE(LocalListener::bind("probe", opts_));  // creates the directory
  const std::string path = opts_.dir + "/stale";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto refused = LocalStream::connect("stale", opts_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);

  auto l = LocalListener::bind("stale", opts_);
  ASSERT_TRUE(l) << l.error().message;
  auto c = LocalStream::connect("stale", opts_);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(l->accept());

  auto second = LocalListener::bind("stale", opts_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::AddrInUse);
  EXPECT_TRUE(LocalStream::connect("stale", opts_)) << "the first listener must still serve";

  std::ofstream(opts_.dir + "/plain") << "keep me";
  auto over_file = LocalListener::bind("plain", opts_);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind, ErrorKind::AddrInUse);
  EXPECT_TRUE(fs::is_regular_file(opts_.dir + "/plain"));
}

TEST_F(LocalSocketTest, ListenerLeavesAFileThatIsNoLongerItsOwn) {
  auto first = LocalListener::bind("swap", opts_);
  ASSERT_TRUE(first);
  first->shutdown();  // now it refuses connections, so its file counts as stale
  auto second = LocalListener::bind("swap", opts_);
  ASSERT_TRUE(second) << second.error().message;
  { auto gone = std::move(*first); }
  auto c = LocalStream::connect("swap", opts_);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(second->accept());
}

TEST_F(LocalSocketTest, PeerOfAnotherUserIsDroppedAndTheAcceptGoesOn) {
  // Running as one user, the other user is simulated: the listener expects a uid that is not
  // ours, so our own client is the stranger.
  LocalOptions strict = opts_;
  strict.peer_uid = static_cast<uint32_t>(::geteuid()) + 1;
  auto l = LocalListener::bind("uid", strict);
  ASSERT_TRUE(l) << l.error().message;

  std::atomic<bool> returned{false};
  Result<LocalStream> accepted = io_error(ErrorKind::Other, "not yet");
  std::atomic<pid_t> accepting{0};
  std::thread t = spawn_joinable("accept", [&] {
    accepting = qor::testing::thread_id();
    accepted = l->accept();
    returned = true;
  });
  auto stranger = LocalStream::connect("uid", opts_);
  ASSERT_TRUE(stranger) << stranger.error().message;
  uint8_t buf[4];
  auto n = stranger->read(buf);  // closed unheard
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Waiting again, in the same call: it has not returned.
  EXPECT_TRUE(qor::testing::eventually_blocked(accepting));
  EXPECT_FALSE(returned.load()) << "the accept must keep waiting after dropping a stranger";
  l->shutdown();
  t.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message, "listener shut down");

  // And a client refuses a listener of another user.
  auto l2 = LocalListener::bind("uid2", opts_);
  ASSERT_TRUE(l2);
  auto c = LocalStream::connect("uid2", strict);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::PermissionDenied);
}

TEST_F(LocalSocketTest, ShutdownWakesBlockedReadAndAccept) {
  auto l = LocalListener::bind("wake", opts_);
  ASSERT_TRUE(l);
  auto client = LocalStream::connect("wake", opts_);
  ASSERT_TRUE(client);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto [rd, wr] = std::move(*server).split();

  Result<size_t> n = io_error(ErrorKind::Other, "not yet");
  std::atomic<pid_t> reading{0};
  std::thread reader = spawn_joinable("reader", [&, &rd = rd] {
    reading = qor::testing::thread_id();
    uint8_t buf[8];
    n = rd.read(buf);
  });
  EXPECT_TRUE(qor::testing::eventually_blocked(reading));
  wr.shutdown();
  reader.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  Result<LocalStream> a = io_error(ErrorKind::Other, "not yet");
  std::atomic<pid_t> accepting{0};
  std::thread acceptor = spawn_joinable("acceptor", [&] {
    accepting = qor::testing::thread_id();
    a = l->accept();
  });
  EXPECT_TRUE(qor::testing::eventually_blocked(accepting));
  l->shutdown();
  acceptor.join();
  ASSERT_FALSE(a);
  EXPECT_FALSE(l->accept()) << "later accepts fail at once";
}

TEST(LocalStreamTest, WriteBeforeTakesWhatFitsThenTimesOutAndCutOffWakesABlockedWriter) {
  auto pair = LocalStream::pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto& [ours, theirs] = *pair;
  const std::vector<uint8_t> chunk(1 << 20, 'w');

  // Nobody reads: the first call takes part of the chunk at once, a later one waits until the
  // deadline and takes nothing.
  auto first = ours.write_before(chunk, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, chunk.size());
  Result<size_t> n = first;
  auto started = std::chrono::steady_clock::now();
  while (n) {
    started = std::chrono::steady_clock::now();
    n = ours.write_before(chunk, started + 100ms);
  }
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(n.error(), (IoError{ErrorKind::TimedOut, "local socket write timed out"}));
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);  // held to the deadline, not blocked for good; room for a loaded machine

  // A blocking write on the same, still blocking, stream waits for room; cutting the stream off
  // from another thread ends it.
  Status blocked;
  std::atomic<pid_t> writing{0};
  std::thread writer = spawn_joinable("writer", [&, &ours = ours] {
    writing = qor::testing::thread_id();
    blocked = write_all(ours, chunk);
  });
  EXPECT_TRUE(qor::testing::eventually_blocked(writing));
  ours.cut_off();
  writer.join();
  EXPECT_FALSE(blocked);

  // The reader gets what was written, then the end of the stream.
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto got = theirs.read(buf);
    ASSERT_TRUE(got) << got.error().message;
    if (*got == 0) break;
    total += *got;
  }
  EXPECT_GE(total, *first);
}

TEST_F(LocalSocketTest, EveryDescriptorIsCloseOnExec) {
  auto l = LocalListener::bind("cloexec", opts_);
  ASSERT_TRUE(l);
  auto client = LocalStream::connect("cloexec", opts_);
  ASSERT_TRUE(client);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto pair = LocalStream::pair();
  ASSERT_TRUE(pair);

  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    if (fd <= 2) continue;
    char target[256] = {};
    (void)::readlink(entry.path().c_str(), target, sizeof target - 1);
    // The directory iterator's own descriptor is the one directory we did not open.
    if (S_ISDIR(st.st_mode) && std::string(target) == "/proc/self/fd") continue;
    if (S_ISDIR(st.st_mode) && std::string(target).find("/proc/") == 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd << " -> " << target;
  }
  EXPECT_GE(sockets, 6);  // listener, its directory, client, server, the pair
}

}  // namespace
}  // namespace qor::platform
