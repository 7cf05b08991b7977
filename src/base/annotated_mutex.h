// The one plain mutex type of product code, with what a condition variable needs, marked for
// clang's thread-safety analysis (base/thread_annotations.h) so that a lock's rule is checked by
// the compiler rather than told in a comment:
//
//   class Queue {
//    public:
//     void push(int v) QOR_EXCLUDES(mu_) {
//       std::lock_guard l(mu_);            // or qor::MutexLock, which can unlock early
//       items_.push_back(v);
//       ready_.notify_one();
//     }
//     int pop() QOR_EXCLUDES(mu_) {
//       qor::MutexLock l(mu_);
//       while (items_.empty()) ready_.wait(l);  // a loop, not a predicate: see CondVar
//       int v = items_.front();
//       items_.pop_front();
//       return v;
//     }
//    private:
//     qor::AnnotatedMutex mu_;
//     qor::CondVar ready_;
//     std::deque<int> items_ QOR_GUARDED_BY(mu_);
//   };
//
// Lock order is declared where the mutexes are: `AnnotatedMutex b_ QOR_ACQUIRED_AFTER(a_);`.
// `TimedMutex` is the same with bounded waits for the lock, for paths that must give up a holder
// that does not let go in time; `SpinMutex` one that spins a little before it sleeps, for a lock
// handed between threads thousands of times a second.
//
// `std::lock_guard` of these types is specialised below as a holder the analysis sees;
// `std::unique_lock` is not (the library's is unmarked): use `MutexLock` where a lock is released
// early or waited on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace qor {

class MutexLock;
class CondVar;

class QOR_CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void lock() QOR_ACQUIRE() { m_.lock(); }
  bool try_lock() QOR_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QOR_RELEASE() { m_.unlock(); }
  // Tells the analysis that the lock is held where it cannot see it taken (a callback that runs
  // inside a call made under it). Checks nothing.
  void assert_held() const QOR_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  friend class CondVar;
  std::mutex m_;
};

class QOR_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() QOR_ACQUIRE() { m_.lock(); }
  bool try_lock() QOR_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Waits for the lock until `deadline` (in the kernel, woken on release); false when it passed.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
      QOR_TRY_ACQUIRE(true) {
    return m_.try_lock_until(deadline);
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QOR_TRY_ACQUIRE(true) {
    return m_.try_lock_for(d);
  }
  void unlock() QOR_RELEASE() { m_.unlock(); }
  void assert_held() const QOR_ASSERT_CAPABILITY(this) {}

 private:
  std::timed_mutex m_;
};

// A mutex that spins a little before it sleeps (glibc's adaptive mutex), for a lock that passes
// between threads very often and is held for microseconds each time: a thread that finds it
// taken mostly gets it by waiting a moment, where sleeping would cost a wake-up system call and
// two context switches per hand-off. The QUIC endpoint's lock is one.
class QOR_CAPABILITY("mutex") SpinMutex {
 public:
  SpinMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~SpinMutex() { pthread_mutex_destroy(&m_); }
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;
  void lock() QOR_ACQUIRE() { pthread_mutex_lock(&m_); }
  bool try_lock() QOR_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() QOR_RELEASE() { pthread_mutex_unlock(&m_); }
  void assert_held() const QOR_ASSERT_CAPABILITY(this) {}

 private:
  pthread_mutex_t m_;
};

// Holds an AnnotatedMutex for its scope; `unlock` releases it early and `lock` takes it again.
// A CondVar waits with it.
class QOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AnnotatedMutex& m) QOR_ACQUIRE(m) : l_(m.m_) {}
  ~MutexLock() QOR_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QOR_RELEASE() { l_.unlock(); }
  void lock() QOR_ACQUIRE() { l_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> l_;
};

// A condition variable for an AnnotatedMutex held through a MutexLock. Waits take no predicate:
// the analysis cannot see that a predicate runs with the lock held, so callers loop on their
// condition where it can (`while (!ready_) cv.wait(l);`), which also reads as what it is.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(MutexLock& l) { cv_.wait(l.l_); }
  // False when the time passed (the caller re-checks its condition either way).
  template <class Clock, class Duration>
  bool wait_until(MutexLock& l, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(l.l_, t) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool wait_for(MutexLock& l, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(l.l_, d) == std::cv_status::no_timeout;
  }
  // The same with `m` held by a holder that is not a MutexLock (a holder that can be moved, such
  // as Mutex<T>'s guard): released while waiting, held again on return.
  void wait(AnnotatedMutex& m) QOR_REQUIRES(m) {
    std::unique_lock<std::mutex> l(m.m_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qor

namespace qor {
// The lock types that std::lock_guard holds as the analysis sees it (below).
template <class M>
inline constexpr bool kAnnotatedLock = false;
template <>
inline constexpr bool kAnnotatedLock<AnnotatedMutex> = true;
template <>
inline constexpr bool kAnnotatedLock<TimedMutex> = true;
template <>
inline constexpr bool kAnnotatedLock<SpinMutex> = true;
}  // namespace qor

// std::lock_guard of the annotated types: the library's own, marked as a holder of the lock so
// that the analysis sees what each guard holds.
template <class M>
  requires qor::kAnnotatedLock<M>
class QOR_SCOPED_CAPABILITY std::lock_guard<M> {
 public:
  using mutex_type = M;
  explicit lock_guard(mutex_type& m) QOR_ACQUIRE(m) : m_(m) { m_.lock(); }
  lock_guard(mutex_type& m, std::adopt_lock_t) QOR_REQUIRES(m) : m_(m) {}
  ~lock_guard() QOR_RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& m_;
};
