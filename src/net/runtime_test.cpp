#include "net/runtime.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "tests/support/eventually.h"

namespace qor::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(size_t workers = 2, std::string name = "qor-rt-test") {
  auto rt = Runtime::build(workers, std::move(name));
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Sets a flag when destroyed: shows that a coroutine frame was unwound or destroyed.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

Task<std::string> name_of_running_thread() { co_return current_thread_name(); }

// The threads of this process by kernel id, with their names, from /proc.
std::map<std::string, std::string> threads_by_id() {
  std::map<std::string, std::string> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) threads.emplace(e->d_name, name);
  }
  closedir(dir);
  return threads;
}

// The names of the threads that were not among `before`.
std::multiset<std::string> started_since(const std::map<std::string, std::string>& before) {
  std::multiset<std::string> names;
  for (const auto& [id, name] : threads_by_id()) {
    if (!before.contains(id)) names.insert(name);
  }
  return names;
}

// The allocator's background thread, which returns freed memory and may start at any moment.
constexpr std::string_view kAllocatorThread = "jemalloc_bg_thd";

// Counts only threads that the test's runtime can have started: the process may start others
// meanwhile (the allocator's background thread), and a worker of an earlier test may still be
// on its way out.
TEST(Runtime, RunsExactlyTheNamedWorkers) {
  const std::string name = "qor-rt-names";
  const auto before = threads_by_id();
  {
    auto rt = make_runtime(2, name);
    EXPECT_EQ(rt->worker_count(), 2u);
    auto named_workers = [&] { return started_since(before).count(name) == 2; };
    EXPECT_TRUE(qor::testing::eventually(named_workers));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rt->block_on(name_of_running_thread()), name);
    (void)rt->block_on(timeout(1s, name_of_running_thread()));
    // Nothing started a hidden thread (Asio's system pool, a resolver thread): one started by
    // a worker would carry the worker's name, one started at the runtime's building the test's.
    // A thread of the allocator is seen under its creator's name until it names itself, so the
    // counts are waited for to settle. ThreadSanitizer starts a background thread of its own at
    // some point, so the count of the others means nothing there.
    EXPECT_TRUE(qor::testing::eventually(named_workers));
#ifndef __SANITIZE_THREAD__
    std::multiset<std::string> others;
    EXPECT_TRUE(qor::testing::eventually([&] {
      others = started_since(before);
      others.erase(name);
      others.erase(std::string(kAllocatorThread));
      return others.empty();
    })) << "threads started: "
        << ::testing::PrintToString(others);
#endif
  }
  // A joined worker's entry may outlive the join by a moment.
  EXPECT_TRUE(qor::testing::eventually([&] { return started_since(before).count(name) == 0; }));
}

Task<int> blocks_on_own_runtime(Runtime* rt) {
  co_return rt->block_on(name_of_running_thread()).size();
}

Task<int> add_later(int a, int b) {
  co_await sleep(5ms);
  co_return a + b;
}

TEST(Runtime, FatalStopEndsOnlyItsTaskAndIsPrinted) {
  std::vector<std::string> lines;
  qor::Mutex<std::vector<std::string>> captured;
  set_line_sink([&](std::string_view l) { captured.lock()->emplace_back(l); });
  auto rt = make_runtime();
  // block_on from a worker of the same runtime is refused with a fatal stop inside that task.
  auto bad = rt->spawn("bad-task", blocks_on_own_runtime(rt.get()));
  auto good = rt->spawn("good-task", add_later(2, 3));
  auto bad_result = rt->block_on(bad.join());
  auto good_result = rt->block_on(good.join());
  set_line_sink(nullptr);
  ASSERT_FALSE(bad_result.has_value());
  EXPECT_EQ(bad_result.error().kind, JoinError::Kind::Stopped);
  EXPECT_EQ(bad_result.error().text(),
            "task stopped: block_on called on a worker thread of its own runtime");
  ASSERT_TRUE(good_result.has_value());
  EXPECT_EQ(*good_result, 5);
  auto lines_now = *captured.lock();
  ASSERT_EQ(lines_now.size(), 1u);
  EXPECT_EQ(lines_now[0],
            "FATAL_STOP: bad-task: block_on called on a worker thread of its own runtime");
}

Task<int> slow_op(std::shared_ptr<std::atomic<bool>> dropped,
                  std::shared_ptr<std::atomic<int>> finished) {
  DropFlag guard{dropped};
  co_await sleep(60s);
  finished->fetch_add(1);
  co_return 7;
}

Task<std::expected<int, Elapsed>> bounded(Clock::duration bound, Task<int> op) {
  co_return co_await timeout(bound, std::move(op));
}

TEST(Runtime, TimeoutCancelsTheBoundedOperationCompletely) {
  auto rt = make_runtime();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto start = Clock::now();
  auto r = rt->block_on(bounded(50ms, slow_op(dropped, finished)));
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.has_value());
  // Far short of the operation's 60 s, with room for a loaded machine.
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 50ms);
  // The operation has unwound before the bound returned, and nothing of it runs later.
  EXPECT_TRUE(dropped->load());
  // Nothing is to happen: a fixed wait gives a late step the time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished->load(), 0);

  auto quick = rt->block_on(bounded(30s, add_later(20, 22)));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 42);
}

// Lets the bound's timer start, then holds its strand past the bound, so that the timer's
// expiry is queued behind it, then takes one more step that no cancellation stops, and
// finishes: the result and the bound arrive together, the bound first.
Task<int> finishes_as_the_bound_passes(Clock::duration bound, int value) {
  co_await asio::post(asio::use_awaitable);
  std::this_thread::sleep_for(bound + 50ms);
  co_await asio::post(asio::use_awaitable);
  co_return value;
}

Task<void> finishes_as_the_bound_passes_void(Clock::duration bound) {
  (void)co_await finishes_as_the_bound_passes(bound, 0);
}

Task<bool> void_result_kept(Clock::duration bound) {
  auto r = co_await timeout(bound, finishes_as_the_bound_passes_void(bound));
  co_return r.has_value();
}

TEST(Runtime, TimeoutKeepsAResultThatFinishesAsTheBoundPasses) {
  auto rt = make_runtime();
  // The operation must be holding its strand before the bound passes: a bound of a few
  // milliseconds could pass while a loaded machine keeps the task from its first step.
  const auto bound = 200ms;
  for (int i = 0; i < 3; ++i) {
    auto r = rt->block_on(bounded(bound, finishes_as_the_bound_passes(bound, 42)));
    ASSERT_TRUE(r.has_value()) << "a finished operation was reported as elapsed";
    EXPECT_EQ(*r, 42);
    EXPECT_TRUE(rt->block_on(void_result_kept(bound)));
  }
}

Task<int> fails_at_once() {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("op failed");
}

TEST(Runtime, TimeoutPassesAFailureOnAtOnce) {
  auto rt = make_runtime();
  auto start = Clock::now();
  try {
    (void)rt->block_on(bounded(60s, fails_at_once()));
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "op failed");
  }
  // Not held until the bound, which is no part of a failed operation (room for a loaded
  // machine, far short of the bound).
  EXPECT_LT(Clock::now() - start, 10s);
}

// Says when it is inside its body (its guard alive), then sleeps for good.
Task<void> sleeps_forever(std::shared_ptr<std::atomic<bool>> started,
                          std::shared_ptr<std::atomic<bool>> dropped) {
  DropFlag guard{dropped};
  started->store(true);
  co_await sleep(1h);
}

Task<void> sleeps_forever_bounded(std::shared_ptr<std::atomic<bool>> started,
                                  std::shared_ptr<std::atomic<bool>> dropped) {
  auto r = co_await timeout(60s, sleeps_forever(std::move(started), dropped));
  ADD_FAILURE() << "the bound returned to an aborted task: " << r.has_value();
}

// Waits until a spawned task has set `started`: a task not yet inside its body has no guard to
// drop, and on a loaded machine getting there can take longer than any fixed pause.
bool wait_started(const std::atomic<bool>& started) {
  return qor::testing::eventually([&] { return started.load(); }, 20s);
}

// An abort cancels a running task at once, also inside an operation under a time bound (not
// when the bound passes); the bound's timer left behind does nothing when it is cancelled later.
TEST(Runtime, AbortCancelsATaskAlsoInsideATimeBound) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    Task<void> (*body)(std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<bool>>);
  };
  const Case cases[] = {{"sleeper", sleeps_forever}, {"bounded-sleeper", sleeps_forever_bounded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto task = rt->spawn(c.name, c.body(started, dropped));
    ASSERT_TRUE(wait_started(*started));
    EXPECT_FALSE(task.is_finished());
    auto start = Clock::now();
    task.abort();
    auto r = rt->block_on(task.join());
    // Far short of the 60 s bound the aborted task sits in, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text(), "task was cancelled");
    EXPECT_TRUE(dropped->load());
  }
  // Bounded tasks keep working on the runtime afterwards.
  auto quick = rt->block_on(bounded(30s, add_later(1, 2)));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 3);
}

// Finishes at `ms` after `from`: the tasks' ends are spaced by their deadlines, not by how soon
// each of them got going, which on a loaded machine can differ by more than a short sleep.
Task<int> sleep_then(Clock::time_point from, int ms) {
  co_await sleep_until(from + std::chrono::milliseconds(ms));
  co_return ms;
}

Task<std::vector<int>> collect_in_completion_order(Handle h) {
  TaskSet<int> set;
  const auto from = Clock::now();
  for (int ms : {600, 200, 400}) set.spawn(h, "sleep", sleep_then(from, ms));
  std::vector<int> order;
  while (auto r = co_await set.join_next()) order.push_back(r->value());
  co_return order;
}

Task<void> spawn_and_drop_set(Handle h, std::shared_ptr<std::atomic<bool>> started,
                              std::shared_ptr<std::atomic<bool>> dropped) {
  TaskSet<void> set;
  set.spawn(h, "sleeper", sleeps_forever(started, dropped));
  // The set goes only once the sleeper is inside its body, whatever the machine's load.
  for (int i = 0; i < 2000 && !started->load(); ++i) co_await sleep(10ms);
}

TEST(Runtime, TaskSetYieldsInCompletionOrderAndAbortsWhenDropped) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on(collect_in_completion_order(rt->handle())),
            (std::vector<int>{200, 400, 600}));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  rt->block_on(spawn_and_drop_set(rt->handle(), started, dropped));
  EXPECT_TRUE(qor::testing::eventually([&] { return dropped->load(); }, 20s));
}

Task<void> hold_for(AsyncMutex<std::vector<int>>* m, int id, Clock::duration d) {
  auto g = co_await m->lock();
  g->push_back(id);
  co_await sleep(d);
}

// Says it is about to wait, then queues for the lock at once and takes a turn holding it.
Task<void> queue_for(AsyncMutex<std::vector<int>>* m, int id, std::atomic<bool>* queuing) {
  queuing->store(true);
  auto g = co_await m->lock();
  g->push_back(id);
}

// Until `flag` is set (at most 20 s).
Task<void> until_set(const std::atomic<bool>& flag) {
  for (int i = 0; i < 20000 && !flag.load(); ++i) co_await sleep(1ms);
}

Task<bool> mutex_scenario(Handle h) {
  AsyncMutex<std::vector<int>> m;
  bool try_while_held = true;
  std::expected<void, Elapsed> cancelled;
  JoinHandle<void> second, third;
  {
    // The scenario itself holds the lock, so the refused try-lock and the expired waiter do not
    // depend on how fast another task gets going.
    auto held = co_await m.lock();
    held->push_back(1);
    try_while_held = m.try_lock().has_value();
    // A waiter cancelled by its time bound does not take the lock with it.
    cancelled = co_await timeout(10ms, hold_for(&m, 99, 0ms));
    // Each waiter is queued before the next one is spawned: on a loaded machine a task can
    // take longer to get going than any fixed pause, so its start is awaited, then a pause
    // covers the few steps from there into the queue.
    std::atomic<bool> second_queuing{false}, third_queuing{false};
    second = spawn(h, "second", queue_for(&m, 2, &second_queuing));
    co_await until_set(second_queuing);
    co_await sleep(50ms);
    third = spawn(h, "third", queue_for(&m, 3, &third_queuing));
    co_await until_set(third_queuing);
    co_await sleep(50ms);
  }
  (void)co_await second.join();
  (void)co_await third.join();
  auto g = m.try_lock();
  co_return !try_while_held && !cancelled.has_value() && g.has_value() &&
      **g == std::vector<int>{1, 2, 3};
}

TEST(Runtime, AsyncMutexIsFairAndSurvivesCancelledWaiters) {
  auto rt = make_runtime();
  EXPECT_TRUE(rt->block_on(mutex_scenario(rt->handle())));
}

Task<void> starts_then_sleeps_forever(std::shared_ptr<std::atomic<bool>> started,
                                      std::shared_ptr<std::atomic<bool>> dropped) {
  DropFlag guard{dropped};
  started->store(true);
  co_await sleep(1h);
}

Task<void> sets_after(Clock::duration d, std::shared_ptr<std::atomic<bool>> done) {
  co_await sleep(d);
  done->store(true);
}

// Holds its worker's thread (as a handler stuck on a lock of another thread would) until let go.
// It sleeps first, so that it is a timer's completion that the worker runs when it is held:
// the socket and timer work that came in with it waits in that worker's turn.
Task<void> holds_its_worker(std::shared_future<void> release,
                            std::shared_ptr<std::atomic<bool>> holding) {
  co_await sleep(1ms);
  holding->store(true);
  release.wait();
}

// A worker kept busy keeps a connection's work to itself, but not when it is held: what comes
// due meanwhile runs on the other worker.
TEST(Runtime, AWorkerHeldInAStepLeavesTheOtherToRunWhatComesDue) {
  auto rt = make_runtime();
  std::promise<void> release;
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto timer = rt->spawn("timer", sets_after(300ms, done));
  auto holder = rt->spawn("holder", holds_its_worker(release.get_future().share(), holding));
  ASSERT_TRUE(qor::testing::eventually([&] { return holding->load(); }, 60s));
  bool ran = qor::testing::eventually([&] { return done->load(); }, 60s);
  release.set_value();
  EXPECT_TRUE(ran) << "the timer never ran while the other worker was held";
  EXPECT_TRUE(rt->block_on(timer.join()).has_value());
  EXPECT_TRUE(rt->block_on(holder.join()).has_value());
}

// The context switches so far of the threads named `name`, from /proc.
long switches_of_threads_named(const std::string& name) {
  long total = 0;
  for (const auto& [id, comm] : threads_by_id()) {
    if (comm != name) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// An idle runtime sleeps: once the work it was given is done and its standby has seen the first
// worker wait, neither worker wakes again while nothing is due. A worker that looked around on a
// period (as the runtime's standby once did every 50 ms) shows up here as a few switches per look.
TEST(Runtime, AnIdleRuntimesWorkersDoNotWake) {
  const std::string name = "qor-rt-idle";
  auto rt = make_runtime(2, name);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rt->block_on(name_of_running_thread()), name);
  // Settled when the count holds still across 100 ms: the standby has given up its watch. A
  // count that never settles is the fault this test is for.
  long last = switches_of_threads_named(name);
  ASSERT_TRUE(qor::testing::eventually(
      [&] {
        std::this_thread::sleep_for(100ms);
        long now = switches_of_threads_named(name);
        return std::exchange(last, now) == now;
      },
      30s))
      << "the workers keep waking";
  const long before = switches_of_threads_named(name);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(switches_of_threads_named(name), before) << "an idle worker woke";
}

// Waits on a waiter; says when it is about to, and when it has been woken.
Task<void> waits_on(std::shared_ptr<std::shared_ptr<Waiter>> slot,
                    std::shared_ptr<std::atomic<bool>> waiting,
                    std::shared_ptr<std::promise<void>> woken) {
  auto w = Waiter::create(co_await asio::this_coro::executor);
  *slot = w;
  waiting->store(true);
  co_await w->wait();
  woken->set_value();
}

// Wakes the waiter, then blocks its own thread until the woken task has run (or 60 s).
Task<void> wakes_then_blocks(std::shared_ptr<std::shared_ptr<Waiter>> slot,
                             std::shared_future<void> woken,
                             std::shared_ptr<std::atomic<bool>> ran) {
  // Time for the waiting task to suspend in its wait: a wake that came before would be seen
  // without a resumption, and show nothing.
  co_await sleep(20ms);
  (*slot)->wake();
  ran->store(woken.wait_for(60s) == std::future_status::ready);
}

// What a handler posts is not held behind it: a task woken by a handler that then blocks its
// thread runs on the other worker meanwhile. A wake kept in the blocking thread's own queue (a
// deferred one, or any post under a concurrency hint of one) would run only once the handler
// returned, which here it never would before its 60 s bound.
TEST(Runtime, WhatAHeldHandlerWokeRunsMeanwhile) {
  auto rt = make_runtime();
  auto slot = std::make_shared<std::shared_ptr<Waiter>>();
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto woken = std::make_shared<std::promise<void>>();
  std::shared_future<void> woken_seen = woken->get_future().share();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto waiter = rt->spawn("waiter", waits_on(slot, waiting, woken));
  ASSERT_TRUE(qor::testing::eventually([&] { return waiting->load(); }, 60s));
  auto holder = rt->spawn("holder", wakes_then_blocks(slot, woken_seen, ran));
  EXPECT_TRUE(rt->block_on(holder.join()).has_value());
  EXPECT_TRUE(ran->load()) << "the woken task waited for the handler that woke it";
  EXPECT_TRUE(rt->block_on(waiter.join()).has_value());
}

TEST(Runtime, DroppingTheRuntimeAbandonsRunningTasks) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    auto rt = make_runtime();
    auto task = rt->spawn("forever", starts_then_sleeps_forever(started, dropped));
    // The task must be inside its body (its guard alive) before the runtime goes; on a loaded
    // machine that can take longer than any fixed pause.
    ASSERT_TRUE(qor::testing::eventually([&] { return started->load(); }, 5s));
    EXPECT_FALSE(dropped->load());
  }
  EXPECT_TRUE(dropped->load());
}

}  // namespace
}  // namespace qor::rt
