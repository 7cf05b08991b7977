// The whole-file lock: exclusion between descriptors, bounded waits and the fair hand-over.

#include "platform/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The handlers of the real-time signals, which a library could take for its own use.
std::vector<uintptr_t> realtime_handlers() {
  std::vector<uintptr_t> out;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    out.push_back(reinterpret_cast<uintptr_t>(now.sa_handler));
  }
  return out;
}

// A bounded wait sleeps in the kernel until a release wakes it (no poll that a busy holder could
// keep missing, no timer signal), and it ends at its bound when the lock stays held.
TEST_F(FileLockTest, ABoundedWaitSleepsInTheKernelUntilTheReleaseAndEndsAtItsBound) {
  const fs::path path = dir_ / ".info.lock";
  const std::vector<uintptr_t> handlers_before = realtime_handlers();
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
    return tid != 0 && current_syscall(tid) == SYS_ppoll;
  }));
  EXPECT_FALSE(got.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(got.load());

  // The wait took no signal of the process for itself.
  EXPECT_EQ(realtime_handlers(), handlers_before);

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

// A holder that ends without unlocking first (a tool that exits, a crash) is seen closing its
// file a moment before the kernel drops its lock: the waiter must still take the lock then, not
// sleep on to its bound.
TEST_F(FileLockTest, ABoundedWaitTakesALockClosedWithoutAnUnlock) {
  const fs::path path = dir_ / ".info.lock";
  for (int round = 0; round < 20; ++round) {
    UniqueFd raw(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(raw);
    ASSERT_EQ(::flock(raw.get(), LOCK_EX), 0);
    std::atomic<pid_t> waiting{0};
    std::thread waiter = spawn_joinable("lock-waiter", [&] {
      waiting = qor::testing::thread_id();
      auto got = FileLock::acquire_within(path, std::chrono::seconds(30));
      EXPECT_TRUE(got.has_value()) << "round " << round << ": " << got.error().message;
    });
    EXPECT_TRUE(qor::testing::eventually([&] {
      const pid_t tid = waiting.load();
      return tid != 0 && current_syscall(tid) == SYS_ppoll;
    }));
    raw.reset();  // close(2) alone
    waiter.join();
  }
}

// The hand-over is fair: a holder that releases and at once wants the lock again queues behind
// the writer that was waiting, though that one has not even been scheduled yet. A writer
// meanwhile trying without waiting meets the waiter's turn and is told the lock is busy.
TEST_F(FileLockTest, ATurnHandsTheLockToTheWaiterBeforeAHolderComingBack) {
  const fs::path path = dir_ / ".info.lock";
  const fs::path turn = dir_ / ".info.turn";
  for (int round = 0; round < 20; ++round) {
    auto held = FileLock::acquire_in_turn(path, turn, std::chrono::seconds(30));
    ASSERT_TRUE(held.has_value()) << held.error().message;

    std::mutex m;
    std::vector<std::string> order;
    std::atomic<pid_t> waiting{0};
    std::thread waiter = spawn_joinable("lock-waiter", [&] {
      waiting = qor::testing::thread_id();
      auto got = FileLock::acquire_in_turn(path, turn, std::chrono::seconds(30));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      std::lock_guard lock(m);
      order.push_back("waiter");
    });
    // Asleep in the wait for the lock, holding the turn.
    ASSERT_TRUE(qor::testing::eventually([&] {
      const pid_t tid = waiting.load();
      return tid != 0 && current_syscall(tid) == SYS_ppoll;
    }));
    auto at_once = FileLock::acquire_in_turn(path, turn, std::chrono::milliseconds(0));
    ASSERT_FALSE(at_once.has_value());
    EXPECT_EQ(at_once.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(at_once.error().message, path.string() + ": locked elsewhere");

    held->release();
    auto again = FileLock::acquire_in_turn(path, turn, std::chrono::seconds(30));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    {
      std::lock_guard lock(m);
      order.push_back("holder");
    }
    again->release();  // a waiter still waiting (an unfair hand-over) may now have it
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"})) << "round " << round;
  }
  EXPECT_EQ(fs::file_size(turn), 0u);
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
