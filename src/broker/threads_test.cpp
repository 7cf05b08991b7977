#include "broker/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "base/log_test_util.h"
#include "broker/threads_test_util.h"
#include "platform/memory.h"
#include "tests/support/eventually.h"

namespace qor::broker {
namespace {

using Clock = ShortageEpisode::Clock;
using std::chrono::milliseconds;

TEST(ShortageEpisode, AnEpisodeEndsOnlyAfterAQuietPeriod) {
  struct Case {
    const char* what;
    milliseconds at;  // after the first failure
    bool begins;
  };
  const Case cases[] = {
      {"a failure right after", milliseconds{10}, false},
      // One freed slot let a client in, then the shortage came back: the same episode.
      {"a failure within the quiet period of the one before", milliseconds{4000}, false},
      {"still measured from the latest failure", milliseconds{8500}, false},
      {"a clock read before a later failure", milliseconds{8000}, false},
      {"a quiet period after the latest", milliseconds{8500} + SHORTAGE_QUIET, true},
  };
  ShortageEpisode episode;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(episode.begins(start));
  for (const Case& c : cases) EXPECT_EQ(episode.begins(start + c.at), c.begins) << c.what;
  ShortageEpisodeTestAccess::forget(episode);
  EXPECT_TRUE(episode.begins(start));
}

TEST(StartOrRefuse, ARefusedThreadIsATextAndOneLinePerEpisode) {
  qor::testing::LineCapture capture;
  testing::RefusedThreadStarts refusing("test-refused", 3);
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    auto started = start_or_refuse("test-refused", "a test thread", "refusing that test",
                                   [ran] { ran->fetch_add(1); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot start a test thread: Resource temporarily unavailable");
  }
  // The system gives threads again: the same call starts one.
  std::atomic<bool> done{false};
  ASSERT_TRUE(start_or_refuse("test-refused", "a test thread", "refusing that test",
                              [&done] { done = true; }));
  EXPECT_TRUE(qor::testing::eventually([&] { return done.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(ran->load(), 0);  // a refused body never runs
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"BROKER_THREAD_SHORTAGE: cannot start a test thread: "
                                     "Resource temporarily unavailable; refusing that test"});
}

// A thread of the broker's own serves one client, one terminal or one child and spends its life
// waiting on it: it keeps no cache of freed blocks of its own.
TEST(StartOrRefuse, TheThreadKeepsNoCacheOfItsOwn) {
  if (!platform::thread_cache_enabled()) GTEST_SKIP() << "an allocator without that switch";
  auto cache = std::make_shared<std::atomic<int>>(-1);
  ASSERT_TRUE(start_or_refuse("test-cache", "a test thread", "refusing that test", [cache] {
    cache->store(platform::thread_cache_enabled().value_or(true) ? 1 : 0);
  }));
  ASSERT_TRUE(
      qor::testing::eventually([&] { return cache->load() != -1; }, std::chrono::seconds(10)));
  EXPECT_EQ(cache->load(), 0);
}

}  // namespace
}  // namespace qor::broker
