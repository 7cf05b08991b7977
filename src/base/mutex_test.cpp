#include "base/mutex.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "base/log_test_util.h"
#include "base/mutex_test_util.h"

namespace qor {
namespace {

TEST(Mutex, GuardGivesAccessAndReleases) {
  Mutex<int> m(1);
  {
    auto g = m.lock();
    *g += 1;
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_EQ(*m.lock(), 2);
  EXPECT_FALSE(m.is_poisoned());
}

// A guard that waits on a condition variable gives the lock up meanwhile, so that the thread it
// waits for can change the value, and holds it again when the wait returns; a guard moved out of
// `lock_unpoisoned` (as the effect journal's is) waits the same.
TEST(Mutex, AGuardWaitingOnACondVarLetsOthersInAndHoldsTheLockAgain) {
  Mutex<int> m(0);
  CondVar changed;
  std::optional<Mutex<int>::Guard> g = m.lock_unpoisoned();
  ASSERT_TRUE(g.has_value());
  std::thread changer([&] {
    auto h = m.lock();  // only while the waiter waits
    *h = 1;
    changed.notify_all();
  });
  while (**g == 0) g->wait(changed);
  EXPECT_EQ(**g, 1);
  bool taken_meanwhile = true;
  std::thread([&] { taken_meanwhile = m.try_lock().has_value(); }).join();
  EXPECT_FALSE(taken_meanwhile) << "the wait returned without the lock";
  g.reset();
  changer.join();
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Mutex, StopInsideCriticalSectionPoisons) {
  Mutex<int> m(0);
  std::thread t([&] {
    run_guarded("poisoner", [&] {
      auto g = m.lock();
      *g = 5;
      fatal("half-way");
    });
  });
  t.join();
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock_unpoisoned().has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  EXPECT_THROW(m.lock(), FatalStop);
}

TEST(Mutex, ExceptionCaughtBeforeGuardEndsDoesNotPoison) {
  Mutex<int> m(0);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

// Many threads that meet one poisoned lock write one line between them, not one each.
TEST(Mutex, APoisonedLockIsReportedOncePerLockNotPerAttempt) {
  qor::testing::LineCapture capture;
  Mutex<int> m(0);
  Mutex<int> other(0);
  testing::poison(other);
  testing::poison(m);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(run_guarded("meets-poison", [&] { (void)m.lock(); }));
  }
  EXPECT_FALSE(run_guarded("meets-other", [&] { (void)other.lock(); }));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "FATAL_STOP: meets-poison: poisoned lock: another thread stopped while holding it",
                "FATAL_STOP: meets-other: poisoned lock: another thread stopped while holding it"}));
}

// An allocation that fails in a section that keeps the value whole leaves the lock healthy,
// and its failure reaches the caller once the lock is free.
TEST(Mutex, AFailedAllocationInAWholeSectionDoesNotPoison) {
  Mutex<std::vector<int>> m;
  EXPECT_THROW(m.with_whole([](std::vector<int>&) -> int { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_TRUE(m.try_lock().has_value());
  EXPECT_EQ(m.with_whole([](std::vector<int>& v) {
              v.push_back(3);
              return v.size();
            }),
            1u);
}

TEST(RunGuarded, StopEndsOnlyTheThread) {
  bool after = false;
  std::thread t = spawn_joinable("stopper", [&] {
    fatal("broken invariant");
    after = true;
  });
  t.join();
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace qor
