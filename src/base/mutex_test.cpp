#include "base/mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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
