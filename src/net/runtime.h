// The asynchronous runtime of the network host: one Asio io_context driven by a fixed number of
// named worker threads, with C++20 coroutines (`asio::awaitable`).
//
//   auto rt = rt::Runtime::build(2, "qor-broker-net").value();
//   int n = rt->block_on(compute());                 // from an ordinary thread only
//   auto task = rt->spawn("accept-loop", accept_loop(ep));
//   auto r = co_await rt::timeout(10s, dial(addr));  // inside a task: cancels dial on expiry
//
// Rules that every coroutine of ours follows (g++ 12 miscompiles the alternatives):
//   - coroutine parameters are taken by value; no coroutine lambda captures anything;
//   - no mutex (or any lock but AsyncMutex) is held across a co_await;
//   - every task runs on a strand of its own, so that cancellation and wake-ups are serialised
//     with the task's own steps. `spawn`, `block_on` and `TaskSet` do this.
//
// Cancellation: a time bound or an abort emits a terminal cancellation into the task; every
// asynchronous operation of ours (sleep, Waiter, AsyncMutex::lock, joins, and the QUIC layer's
// operations) then completes with asio::error::operation_aborted, thrown as a system_error, and
// the task unwinds. A time bound returns only after the bounded operation has unwound.
//
// Dropping the runtime stops its workers and destroys every task that was still running, where
// it stood (its destructors run; no code after its pending co_await does).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/fatal.h"
#include "base/result.h"

namespace qor::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;  // the runtime's monotonic clock

// The io_context of one runtime. Shared by everything that holds Asio objects of the runtime, so
// that such objects can be destroyed safely after the runtime is gone.
class Context : public asio::io_context, public std::enable_shared_from_this<Context> {
 public:
  Context();
  ~Context();
  // Destroys every handler still queued (the frames of abandoned tasks). Once only.
  void shut_down();
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }
  // Whether the calling thread is one of the workers that run this context.
  bool on_worker() const;

 private:
  std::atomic<bool> shut_down_{false};
};

// The context behind an executor of one of our runtimes; stops the task when it is not one.
std::shared_ptr<Context> context_of(const Executor& ex);

// A cheap, copyable reference to a runtime, for spawning from anywhere. It keeps the context's
// memory alive but not the workers: after the runtime is dropped, spawning does nothing.
class Handle {
 public:
  explicit Handle(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  // The handle of the runtime that runs `ex`.
  static Handle of(const Executor& ex) { return Handle(context_of(ex)); }
  // A new strand of the runtime: the executor of one task.
  Executor new_strand() const { return asio::make_strand(ctx_->get_executor()); }
  const std::shared_ptr<Context>& context() const { return ctx_; }
  bool operator==(const Handle& o) const { return ctx_ == o.ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
};

// The runtime of the running task: `auto h = co_await rt::current();`.
Task<Handle> current();

// Why a task did not give its value.
struct JoinError {
  enum class Kind { Cancelled, Stopped };
  Kind kind = Kind::Cancelled;
  std::string message;  // the stop's message, for Stopped

  static JoinError cancelled() { return {Kind::Cancelled, {}}; }
  static JoinError stopped(std::string m) { return {Kind::Stopped, std::move(m)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "task was cancelled" or "task stopped: <message>"
  std::string text() const;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// The error a cancelled operation throws.
[[noreturn]] void throw_cancelled();

// Whether the running coroutine has been asked to stop.
Task<bool> is_cancelled();

// A single wake-up for one coroutine that waits for a condition kept under someone else's lock:
// the waiter registers it under that lock, releases the lock, then awaits `wait`; whoever
// changes the condition calls `wake` (any thread, also under the lock). A wake that comes before
// the wait is not lost. `wait` throws operation_aborted when the coroutine is cancelled, and may
// return without a wake only in that it is one-shot: callers re-check their condition.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Made on the executor of the coroutine that will wait (a strand of ours).
  static std::shared_ptr<Waiter> create(const Executor& ex);
  Waiter(const Executor& ex, std::shared_ptr<Context> ctx);

  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  Task<void> wait();

 private:
  std::shared_ptr<Context> ctx_;  // declared first: destroyed after the timer
  Executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Marks a time bound that passed first.
struct Elapsed {};

namespace detail {
// The bounded operation's value in an optional: a spawned operation's value needs a default.
template <class T>
Task<std::optional<T>> into_optional(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// What a time bound shares with its timer's handler, which may run after the bound returned.
struct Bound {
  asio::cancellation_signal signal;  // into the bounded operation; used on the task's strand
  bool passed = false;               // the timer expired and cancelled the operation
};
}  // namespace detail

// Runs `op` under a time bound counted from now. When the bound passes first, `op` is cancelled,
// unwinds completely, and the result is Elapsed. An operation that finishes although the bound
// passed at the same moment (its last step was under way or queued) keeps its result: only an
// operation that the bound actually stopped gives Elapsed. Exceptions of `op` pass through as
// soon as it throws. A cancellation of the task that awaits the bound reaches `op` as well.
//
// The operation runs as a child of the awaiting task, on its strand; the timer's handler (on the
// same strand) only emits the cancellation, and is never waited for: a bounded call costs one
// timer, not a race of two operations.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration d, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = std::make_shared<detail::Bound>();
  asio::steady_timer timer(ex, d);
  timer.async_wait([bound](const std::error_code& ec) {
    if (ec) return;
    bound->passed = true;
    bound->signal.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([bound](asio::cancellation_type type) { bound->signal.emit(type); });
  }
  struct Release {
    asio::steady_timer& timer;
    asio::cancellation_slot slot;
    ~Release() {
      timer.cancel();
      if (slot.is_connected()) slot.clear();
    }
  } release{timer, outer_slot};
  auto child = asio::bind_cancellation_slot(bound->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    bool stopped = false;
    try {
      co_await asio::co_spawn(ex, std::move(op), child);
    } catch (...) {
      if (!bound->passed) throw;
      stopped = true;
    }
    if (stopped) co_return std::unexpected(Elapsed{});
    co_return std::expected<void, Elapsed>();
  } else {
    std::optional<T> value;
    try {
      value = co_await asio::co_spawn(ex, detail::into_optional(std::move(op)), child);
    } catch (...) {
      if (!bound->passed) throw;
    }
    if (!value) co_return std::unexpected(Elapsed{});
    co_return std::move(*value);
  }
}

namespace detail {

template <class T>
struct TaskState {
  std::string name;
  Executor strand;
  asio::cancellation_signal signal;  // used on `strand` only

  AnnotatedMutex mu;
  std::optional<JoinResult<T>> result QOR_GUARDED_BY(mu);
  std::shared_ptr<Waiter> joiner QOR_GUARDED_BY(mu);
  // Set by a TaskSet before the task starts: receives the result instead of `result`.
  std::function<void(JoinResult<T>)> sink QOR_GUARDED_BY(mu);

  void finish(JoinResult<T> r) {
    std::function<void(JoinResult<T>)> to_sink;
    std::shared_ptr<Waiter> to_wake;
    {
      std::lock_guard l(mu);
      if (sink) {
        to_sink = std::move(sink);
        result.emplace(std::unexpected(JoinError::cancelled()));  // marks finished
      } else {
        result.emplace(std::move(r));
      }
      to_wake = std::move(joiner);
    }
    if (to_sink) to_sink(std::move(r));
    if (to_wake) to_wake->wake();
  }
};

// Classifies what escaped a task, reporting stops on standard error.
JoinError classify_exit(std::exception_ptr e, bool cancelled, const std::string& name);

template <class T>
Task<void> run_task(Task<T> body, std::shared_ptr<TaskState<T>> st) {
  std::optional<JoinResult<T>> r;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      r.emplace();
    } else {
      r.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto cs = co_await asio::this_coro::cancellation_state;
    bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    r.emplace(std::unexpected(classify_exit(failure, cancelled, st->name)));
  }
  st->finish(std::move(*r));
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(const Handle& h, std::string name, Task<T> body,
                                         std::function<void(JoinResult<T>)> sink) {
  auto st = std::make_shared<TaskState<T>>();
  st->name = std::move(name);
  st->strand = h.new_strand();
  {
    std::lock_guard l(st->mu);
    st->sink = std::move(sink);
  }
  if (h.context()->is_shut_down() || h.context()->stopped()) {
    st->finish(std::unexpected(JoinError::cancelled()));
    return st;
  }
  // The completion handler holds the state: the signal's slot carries the spawned thread's
  // cancellation state, which asio still uses after the task's body has returned (it posts once
  // more before it calls the handler), so the signal must outlive the body, even when nobody
  // joins the task.
  asio::co_spawn(st->strand, run_task<T>(std::move(body), st),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return st;
}

// Runs `task` and hands its outcome to `promise`. Abandoned with the runtime, the promise is
// broken.
template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) promise->set_exception(failure);
}

template <class T>
void abort_task(const std::shared_ptr<TaskState<T>>& st) {
  if (!st) return;
  {
    std::lock_guard l(st->mu);
    if (st->result) return;
  }
  asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task; `abort` cancels it.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  void abort() const { detail::abort_task(st_); }
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard l(st_->mu);
    return st_->result.has_value();
  }
  // Waits for the task's end. One joiner at a time.
  Task<JoinResult<T>> join() {
    auto ex = co_await asio::this_coro::executor;
    auto st = st_;
    if (!st) co_return std::unexpected(JoinError::cancelled());
    for (;;) {
      std::shared_ptr<Waiter> w;
      bool done = false;
      {
        std::lock_guard l(st->mu);
        if (st->result) {
          done = true;
        } else {
          w = Waiter::create(ex);
          st->joiner = w;
        }
      }
      if (done) break;
      co_await w->wait();
    }
    std::lock_guard l(st->mu);
    co_return std::move(*st->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on `h`'s runtime, on a strand of its own, through the fatal-stop wrapper: a
// FatalStop (or any other exception) that escapes it is printed as a stop and ends this task
// only.
template <class T>
JoinHandle<T> spawn(const Handle& h, std::string name, Task<T> task) {
  return JoinHandle<T>(detail::start_task<T>(h, std::move(name), std::move(task), nullptr));
}

// A set of tasks whose results are taken in the order in which the tasks end. Dropping the set
// aborts every task still in it.
template <class T>
class TaskSet {
 public:
  TaskSet() : shared_(std::make_shared<Shared>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(const Handle& h, std::string name, Task<T> task) {
    std::erase_if(handles_, [](const JoinHandle<T>& j) { return j.is_finished(); });
    {
      std::lock_guard l(shared_->mu);
      ++shared_->running;
    }
    std::weak_ptr<Shared> weak = shared_;
    handles_.push_back(JoinHandle<T>(detail::start_task<T>(
        h, std::move(name), std::move(task), [weak](JoinResult<T> r) {
          auto s = weak.lock();
          if (!s) return;
          std::shared_ptr<Waiter> w;
          {
            std::lock_guard l(s->mu);
            --s->running;
            s->done.push_back(std::move(r));
            w = std::move(s->waiter);
          }
          if (w) w->wake();
        })));
  }

  // The result of the next task to end, or nothing when the set holds no task.
  Task<std::optional<JoinResult<T>>> join_next() {
    auto ex = co_await asio::this_coro::executor;
    auto s = shared_;
    for (;;) {
      std::shared_ptr<Waiter> w;
      std::optional<JoinResult<T>> out;
      bool empty = false;
      {
        std::lock_guard l(s->mu);
        if (!s->done.empty()) {
          out.emplace(std::move(s->done.front()));
          s->done.pop_front();
        } else if (s->running == 0) {
          empty = true;
        } else {
          w = Waiter::create(ex);
          s->waiter = w;
        }
      }
      if (out) co_return out;
      if (empty) co_return std::nullopt;
      co_await w->wait();
    }
  }

  // Tasks not yet taken by join_next (running or ended).
  size_t size() const {
    std::lock_guard l(shared_->mu);
    return shared_->running + shared_->done.size();
  }
  bool empty() const { return size() == 0; }

  void abort_all() {
    for (auto& h : handles_) h.abort();
  }

 private:
  struct Shared {
    mutable AnnotatedMutex mu;
    std::deque<JoinResult<T>> done QOR_GUARDED_BY(mu);
    size_t running QOR_GUARDED_BY(mu) = 0;
    std::shared_ptr<Waiter> waiter QOR_GUARDED_BY(mu);
  };
  std::shared_ptr<Shared> shared_;
  std::vector<JoinHandle<T>> handles_;
};

// An asynchronous mutex around a T: `lock` waits (first come, first served) without blocking a
// thread and may be held across co_await; `try_lock` never waits. The guard may be released on
// any thread. The mutex must outlive its guards.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Whether a guard is out at this moment; for tests that wait for a holder to come or go.
  bool is_locked() {
    std::lock_guard l(mu_);
    return locked_;
  }

  Task<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    auto me = std::make_shared<Waiting>();
    bool got = false;
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        got = true;
      } else {
        me->waiter = Waiter::create(ex);
        queue_.push_back(me);
      }
    }
    if (got) co_return Guard(this);
    std::exception_ptr failure;
    try {
      co_await me->waiter->wait();
    } catch (...) {
      failure = std::current_exception();
    }
    bool granted;
    {
      std::lock_guard l(mu_);
      granted = me->granted;
      if (!granted) std::erase(queue_, me);
    }
    if (failure) {
      if (granted) unlock();  // handed over while we were cancelled: pass it on
      std::rethrow_exception(failure);
    }
    fatal_unless(granted, "async mutex waiter woken without the lock");
    co_return Guard(this);
  }

 private:
  struct Waiting {
    std::shared_ptr<Waiter> waiter;
    bool granted = false;
  };

  void unlock() {
    std::shared_ptr<Waiting> next;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
      next->granted = true;
    }
    next->waiter->wake();
  }

  AnnotatedMutex mu_;
  bool locked_ QOR_GUARDED_BY(mu_) = false;
  // Each waiting entry's `granted` is set and read under `mu_` too.
  std::deque<std::shared_ptr<Waiting>> queue_ QOR_GUARDED_BY(mu_);
  T value_;  // guarded by the asynchronous lock itself: reached through a Guard only
};

namespace detail {
struct WorkerWatch;
}  // namespace detail

// The runtime: an io_context and its worker threads. Not movable; dropped from an ordinary
// thread, it stops the workers and abandons every task still running.
class Runtime {
 public:
  // Starts `workers` threads, each named `thread_name` (at most 15 characters are kept).
  static Result<std::unique_ptr<Runtime>> build(size_t workers, std::string thread_name);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Handle handle() const { return Handle(ctx_); }
  size_t worker_count() const { return threads_.size(); }
  const std::string& thread_name() const { return name_; }
  // Whether the calling thread is one of this runtime's workers.
  bool on_worker() const;

  template <class T>
  JoinHandle<T> spawn(std::string name, Task<T> task) {
    return rt::spawn<T>(handle(), std::move(name), std::move(task));
  }

  // Runs `task` to completion on the runtime and waits for it on the calling thread, which must
  // not be a worker of this runtime (that is a fatal stop: it could deadlock the runtime). A
  // FatalStop inside `task` stops the calling thread in turn.
  template <class T>
  T block_on(Task<T> task) {
    check_blocking_allowed();
    // Not asio::use_future: its completion runs on Asio's hidden system thread pool.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> f = promise->get_future();
    asio::co_spawn(asio::make_strand(ctx_->get_executor()),
                   detail::deliver<T>(std::move(task), promise), [](std::exception_ptr) {});
    try {
      return f.get();
    } catch (const std::future_error&) {
      fatal("runtime stopped while a blocking call waited on it");
    }
  }

 private:
  Runtime(std::shared_ptr<Context> ctx, std::string name);
  void check_blocking_allowed() const;

  std::shared_ptr<Context> ctx_;
  std::string name_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<detail::WorkerWatch> watch_;
  std::vector<std::thread> threads_;
};

}  // namespace qor::rt
