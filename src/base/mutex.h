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
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/fatal.h"

namespace qor {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // The underlying lock, for waiting on a condition variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

    // Releases the lock early.
    void unlock() { release(); }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; stops the calling thread when the mutex is poisoned.
  Guard lock() {
    std::unique_lock<std::mutex> l(m_);
    if (poisoned_.load(std::memory_order_acquire)) {
      l.unlock();
      std::string why = "poisoned lock: another thread stopped while holding it";
      if (reported_.exchange(true, std::memory_order_acq_rel)) fatal_reported(std::move(why));
      fatal(std::move(why));
    }
    return Guard(this, std::move(l));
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
  std::optional<Guard> lock_unpoisoned() {
    std::unique_lock<std::mutex> l(m_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(l));
  }

  // Takes the lock only if it is free and healthy.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock() || poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> reported_{false};
  T value_;
};

}  // namespace qor
