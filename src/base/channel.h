// A multi-producer, single-consumer queue, bounded or unbounded.
//
// The channel is closed for receiving when every `Sender` is gone and the queue is empty, and for
// sending when the `Receiver` is gone. Nothing is allocated up front, whatever the bound.
//
// Waiters are woken only on the changes they wait for: the receiver when the queue turns
// non-empty, blocked senders when it stops being full. A receiver that is still working through
// a run of values is not woken again for every value queued behind them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"

namespace qor {

enum class TrySend { Ok, Full, Closed };
enum class RecvStatus { Value, Timeout, Closed };

// What one `Receiver::recv_batch` took: how many values, and whether it left the queue empty.
struct RecvBatch {
  size_t taken = 0;
  bool emptied = false;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  AnnotatedMutex m;
  CondVar not_empty;
  CondVar not_full;
  std::deque<T> queue QOR_GUARDED_BY(m);
  const size_t capacity;  // 0: unbounded
  size_t senders QOR_GUARDED_BY(m) = 1;
  bool receiver_alive QOR_GUARDED_BY(m) = true;

  bool full() const QOR_REQUIRES(m) { return capacity != 0 && queue.size() >= capacity; }
  // What the receiver waits for: a value, or the last sender gone.
  bool receivable() const QOR_REQUIRES(m) { return !queue.empty() || senders == 0; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the receiver sees the channel closed once every sender is gone.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->m);
      --s_->senders;
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  // Queues `value` without waiting. On Full or Closed `value` is left untouched.
  TrySend try_send(T& value) {
    if (!s_) return TrySend::Closed;
    bool was_empty;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->full()) return TrySend::Full;
      was_empty = s_->queue.empty();
      s_->queue.push_back(std::move(value));
    }
    // The receiver waits only on an empty queue, and was woken by the value that filled it.
    if (was_empty) s_->not_empty.notify_one();
    return TrySend::Ok;
  }
  TrySend try_send(T&& value) { return try_send(value); }

  // Queues `value`, waiting for room on a bounded channel. False when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    bool was_empty;
    {
      MutexLock l(s_->m);
      while (s_->receiver_alive && s_->full()) s_->not_full.wait(l);
      if (!s_->receiver_alive) return false;
      was_empty = s_->queue.empty();
      s_->queue.push_back(std::move(value));
    }
    if (was_empty) s_->not_empty.notify_one();
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::optional<T> v;
    bool was_full;
    {
      MutexLock l(s_->m);
      while (!s_->receivable()) s_->not_empty.wait(l);
      was_full = pop_locked(v);
    }
    wake_senders(was_full);
    return v;
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    bool was_full;
    {
      MutexLock l(s_->m);
      while (!s_->receivable()) {
        if (!s_->not_empty.wait_until(l, deadline) && !s_->receivable()) {
          return RecvStatus::Timeout;
        }
      }
      out.reset();
      was_full = pop_locked(out);
    }
    wake_senders(was_full);
    return out ? RecvStatus::Value : RecvStatus::Closed;
  }

  // Takes a value if one is queued.
  RecvStatus try_recv(std::optional<T>& out) {
    bool was_full;
    {
      std::lock_guard l(s_->m);
      if (s_->queue.empty()) return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
      out.reset();
      was_full = pop_locked(out);
    }
    wake_senders(was_full);
    return RecvStatus::Value;
  }

  // Waits for a value, then hands `take` the queued values in order under one hold of the lock,
  // until the queue is empty or `take` returns false (the value it was handed is taken all the
  // same). `take` must be quick and must not use this channel. Takes nothing once the channel
  // is closed and drained.
  template <class Take>
  RecvBatch recv_batch(Take take) {
    RecvBatch got;
    bool was_full;
    {
      MutexLock l(s_->m);
      while (!s_->receivable()) s_->not_empty.wait(l);
      was_full = s_->full();
      while (!s_->queue.empty()) {
        T v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        ++got.taken;
        if (!take(std::move(v))) break;
      }
      got.emptied = s_->queue.empty();
    }
    if (was_full && got.taken > 0) s_->not_full.notify_all();
    return got;
  }

  size_t size() const {
    std::lock_guard l(s_->m);
    return s_->queue.size();
  }

  // Closes the channel for the senders and drops what is queued.
  void close() { (void)close_and_take(); }

  // Closes the channel for the senders and hands over what is queued, in order: a value is
  // either in the result or refused to its sender, never lost between the two.
  std::deque<T> close_and_take() {
    std::deque<T> taken;
    if (!s_) return taken;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      taken.swap(s_->queue);
    }
    s_->not_full.notify_all();
    s_.reset();
    return taken;
  }

 private:
  // Moves the queue's first value into `out` (left empty when there is none); true when the
  // queue was full before, so that the senders are to be woken once the lock is released.
  bool pop_locked(std::optional<T>& out) QOR_REQUIRES(s_->m) {
    if (s_->queue.empty()) return false;
    const bool was_full = s_->full();
    out.emplace(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return was_full;
  }
  // Every blocked sender waits on a full queue; all are woken so that none is left waiting
  // while there is room (those that find it taken wait again).
  void wake_senders(bool was_full) {
    if (was_full) s_->not_full.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// An unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qor
