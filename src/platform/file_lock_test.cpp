#include "platform/file_lock.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/fatal.h"
#include "tests/support/blocked.h"
#include "tests/support/temp_dir.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  qor::testing::TempDir temp_{"qor-lock"};
  const fs::path dir_ = temp_.path();
};

// Two descriptors of one process must exclude each other: a second acquirer waits until the
// first lock file is closed.
TEST_F(FileLockTest, SecondDescriptorOfOneProcessWaitsForTheFirst) {
  const fs::path path = dir_ / ".info.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::atomic<bool> second_held{false};
  std::atomic<pid_t> waiting{0};
  std::thread waiter = spawn_joinable("lock-waiter", [&] {
    waiting = qor::testing::thread_id();
    auto second = FileLock::acquire(path);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    second_held = true;
  });
  EXPECT_TRUE(qor::testing::eventually_blocked(waiting));
  EXPECT_FALSE(second_held.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(second_held.load());
}

// The system call thread `tid` of this process sleeps in, or -1.
long current_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr;
}

// A bounded wait is the kernel's own wait for the lock, woken by the release (no poll that a
// busy holder could keep missing), and it ends at its bound when the lock stays held.
TEST_F(FileLockTest, ABoundedWaitSleepsInTheKernelsWaitAndEndsAtItsBound) {
  const fs::path path = dir_ / ".info.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  std::atomic<pid_t> waiting{0};
  std::atomic<bool> got{false};
  std::thread waiter = spawn_joinable("lock-waiter", [&] {
    waiting = qor::testing::thread_id();
    auto second = FileLock::acquire_within(path, std::chrono::seconds(60));
    EXPECT_TRUE(second.has_value()) << second.error().message;
    got = true;
  });
  EXPECT_TRUE(qor::testing::eventually([&] {
    const pid_t tid = waiting.load();
    return tid != 0 && current_syscall(tid) == SYS_flock;
  }));
  EXPECT_FALSE(got.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(got.load());

  auto holder = FileLock::acquire(path);
  ASSERT_TRUE(holder.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = FileLock::acquire_within(path, std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().message, path.string() + ": locked elsewhere");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(FileLockTest, CreatesAnEmptyFileAndNeverTruncatesOne) {
  const fs::path path = dir_ / ".info.lock";
  ASSERT_TRUE(FileLock::acquire(path).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept", f);
    std::fclose(f);
  }
  ASSERT_TRUE(FileLock::acquire(path).has_value());
  EXPECT_EQ(fs::file_size(path), 4u);
}

TEST_F(FileLockTest, MissingDirectoryIsNotFoundAndCreatesNothing) {
  auto lock = FileLock::acquire(dir_ / "absent" / ".info.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(FileLockTest, MovedLockStaysHeldUntilItsLastOwnerCloses) {
  const fs::path path = dir_ / "l";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.has_value());
  FileLock moved = std::move(*first);
  first->release();  // the moved-from value owns nothing

  std::atomic<bool> second_held{false};
  std::atomic<pid_t> waiting{0};
  std::thread waiter = spawn_joinable("lock-waiter", [&] {
    waiting = qor::testing::thread_id();
    ASSERT_TRUE(FileLock::acquire(path).has_value());
    second_held = true;
  });
  EXPECT_TRUE(qor::testing::eventually_blocked(waiting));
  EXPECT_FALSE(second_held.load());
  moved.release();
  waiter.join();
  EXPECT_TRUE(second_held.load());
}

}  // namespace
}  // namespace qor::platform
