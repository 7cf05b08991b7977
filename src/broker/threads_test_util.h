// The thread-start seam for tests: the system refusing threads by name, as it does when it has
// no room for one more, each time as the first refusal of a shortage.
#pragma once

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/fatal.h"
#include "base/thread_start_fault.h"
#include "broker/threads.h"

namespace qor::broker {

class ShortageEpisodeTestAccess {
 public:
  // Forgets every failure, so that the next one begins an episode.
  static void forget(ShortageEpisode& episode) {
    std::lock_guard lock(episode.m_);
    episode.last_failure_.reset();
  }
};

namespace testing {

// While it lives, the starts of threads named `name` are refused with EAGAIN: the first `count`
// of them, or every one. It begins a fresh shortage episode, so the first refusal is reported;
// one at a time (the seam is the process's).
class RefusedThreadStarts {
 public:
  static constexpr int kEvery = std::numeric_limits<int>::max();

  explicit RefusedThreadStarts(const char* name, int count = kEvery) {
    ShortageEpisodeTestAccess::forget(thread_shortage());
    left() = count;
    refused_name() = name;
    set_thread_start_fault_for_tests_only(refuse);
  }
  ~RefusedThreadStarts() {
    set_thread_start_fault_for_tests_only(nullptr);
    refused_name() = nullptr;
  }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

 private:
  static std::atomic<const char*>& refused_name() {
    static std::atomic<const char*> name{nullptr};
    return name;
  }
  static std::atomic<int>& left() {
    static std::atomic<int> n{0};
    return n;
  }
  static int refuse(std::string_view name) {
    const char* refused = refused_name().load();
    if (refused == nullptr || name != refused) return 0;
    if (left().load() == kEvery) return EAGAIN;
    return left().fetch_sub(1) > 0 ? EAGAIN : 0;
  }
};

}  // namespace testing
}  // namespace qor::broker
