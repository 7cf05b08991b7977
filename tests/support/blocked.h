// Whether another thread of the test is blocked: for tests that check that something wakes a
// blocked call (a close, a kill, a release), and must first know that the call has begun and
// waits, not merely hope so after a pause.
//
//   std::atomic<pid_t> tid{0};
//   std::thread t([&] { tid = qor::testing::thread_id(); lock.acquire(); });
//   ASSERT_TRUE(qor::testing::eventually_blocked(tid));
//   release();  // what must wake it
//
// A thread counts as blocked while it sleeps in the kernel (a lock, a condition, a pipe, a
// socket, a child). One seen asleep on the way to the call, as on a contended allocator lock,
// only makes the test weaker for that run, never wrong: what follows wakes it either way.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/eventually.h"

namespace qor::testing {

// The calling thread's id in the kernel.
inline pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process is asleep in the kernel now.
inline bool asleep_in_kernel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'S' || state == 'D';
}

// Waits until thread `tid` sleeps in the kernel.
inline bool eventually_blocked(
    pid_t tid, std::chrono::steady_clock::duration within = std::chrono::seconds(20)) {
  return eventually([&] { return asleep_in_kernel(tid); }, within);
}

// Waits until the thread that stores its id in `tid` has done so and sleeps in the kernel.
inline bool eventually_blocked(
    const std::atomic<pid_t>& tid,
    std::chrono::steady_clock::duration within = std::chrono::seconds(20)) {
  return eventually([&] {
    const pid_t t = tid.load();
    return t != 0 && asleep_in_kernel(t);
  }, within);
}

}  // namespace qor::testing
