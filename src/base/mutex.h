// A mutex that owns the value it guards and is poisoned when a guard is released while an
// exception unwinds (a fatal stop inside a critical section), so that later users learn the
// value may be half-updated.
//
//   Mutex<std::map<int, int>> m;
//   { auto g = m.lock(); (*g)[1] = 2; }
//
// `lock` stops the calling thread when the mutex is poisoned; `lock_unpoisoned` returns nothing
// instead, for the paths that drop their work when they meet a poisoned lock. The stop is said
// once per mutex: the first thread that meets the poison reports it, later ones stop without a
// line, so that a lock many clients meet is one line, not one per attempt.
//
// A critical section that leaves the value as it was, or whole, when an allocation inside it
// fails runs through `with_whole`: the failure is rethrown once the lock has been released
// normally, so that it refuses one request and never poisons a lock that others then meet.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/annotated_mutex.h"
#include "base/fatal.h"

namespace qor {

// The lock is held by a `Guard`, which moves (out of `lock`, into an optional): clang's lock
// analysis follows only holders that stay in one scope, so the guard's own functions tell it
// that the lock is held while the guard owns it, and the few functions that hand the lock from
// one holder to another are left out of the analysis.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->held(); }
    T* operator->() const { return &owner_->held(); }

    // Waits on `cv` with the lock released meanwhile; held again on return. Whoever changes the
    // value this waits for notifies `cv` after changing it under the lock.
    void wait(CondVar& cv) {
      owner_->m_.assert_held();
      cv.wait(owner_->m_);
    }

    // Releases the lock early.
    void unlock() { release(); }

   private:
    friend class Mutex;
    // Takes over the lock, which the caller holds.
    explicit Guard(Mutex* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

    // Out of the analysis: the lock it releases was taken by `Mutex::lock` and may have moved
    // through other guards since.
    void release() QOR_NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      std::exchange(owner_, nullptr)->m_.unlock();
    }

    Mutex* owner_;
    int uncaught_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; stops the calling thread when the mutex is poisoned. Out of the analysis
  // as are the other ways to lock: the lock leaves held in the guard.
  Guard lock() QOR_NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      m_.unlock();
      std::string why = "poisoned lock: another thread stopped while holding it";
      if (reported_.exchange(true, std::memory_order_acq_rel)) fatal_reported(std::move(why));
      fatal(std::move(why));
    }
    return Guard(this);
  }

  // Runs `section(value)` under the lock and returns what it returns. `section` must leave the
  // value as it was, or whole, when an allocation inside it fails: that std::bad_alloc is
  // rethrown after the lock has been released without poisoning it.
  template <class Section>
  decltype(auto) with_whole(Section&& section) {
    Guard g = lock();
    try {
      return std::forward<Section>(section)(*g);
    } catch (const std::bad_alloc&) {
      g.unlock();  // not unwinding here: the value is whole
      throw;
    }
  }

  // Waits for the lock; nothing when the mutex is poisoned.
  std::optional<Guard> lock_unpoisoned() QOR_NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      m_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  // Takes the lock only if it is free and healthy.
  std::optional<Guard> try_lock() QOR_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) {
      m_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  // The value, for a guard that owns the lock.
  T& held() {
    m_.assert_held();
    return value_;
  }

  AnnotatedMutex m_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> reported_{false};
  T value_ QOR_GUARDED_BY(m_);
};

}  // namespace qor
