// The network host's runtime: named workers, guarded tasks, block_on and time bounds.

#include "net/runtime.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <latch>
#include <unordered_set>

#include "base/annotated_mutex.h"
#include "base/log.h"

namespace qor::rt {

namespace detail {

constinit thread_local WorkerLoad* tl_worker_load = nullptr;

}  // namespace detail

namespace {

// The runtime whose worker the calling thread is, if any.
thread_local const Context* tl_worker_of = nullptr;

// Every live Context, so that an executor can be mapped back to its runtime safely (Asio's
// execution_context is not polymorphic).
AnnotatedMutex g_contexts_mu;
std::unordered_set<const asio::execution_context*>& live_contexts() QOR_REQUIRES(g_contexts_mu) {
  static auto* set = new std::unordered_set<const asio::execution_context*>();
  return *set;
}

}  // namespace

// Asio's default concurrency hint: what a handler posts goes to the shared queue, where any
// worker inside the context can take it, so that a held handler holds back nothing it posted.
// How the workers keep a connection's work on one of them is the watch's (below).
Context::Context() {
  std::lock_guard l(g_contexts_mu);
  live_contexts().insert(static_cast<asio::execution_context*>(this));
}

Context::~Context() {
  std::lock_guard l(g_contexts_mu);
  live_contexts().erase(static_cast<asio::execution_context*>(this));
}

void Context::shut_down() {
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  asio::execution_context::shutdown();
}

bool Context::on_worker() const { return tl_worker_of == this; }

std::shared_ptr<Context> context_of(const Executor& ex) {
  asio::execution_context* base = &asio::query(ex, asio::execution::context);
  {
    std::lock_guard l(g_contexts_mu);
    fatal_unless(live_contexts().contains(base), "executor does not belong to a qor runtime");
  }
  return static_cast<Context*>(static_cast<asio::io_context*>(base))->shared_from_this();
}

Task<Handle> current() { co_return Handle::of(co_await asio::this_coro::executor); }

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return "task stopped: " + message;
}

void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted, "cancelled");
}

Task<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::shared_ptr<Waiter> Waiter::create(const Executor& ex) {
  using StrandType = asio::strand<asio::io_context::executor_type>;
  fatal_unless(ex.target<StrandType>() != nullptr,
               "a runtime wait must run on a strand of its task");
  return std::make_shared<Waiter>(ex, context_of(ex));
}

Waiter::Waiter(const Executor& ex, std::shared_ptr<Context> ctx)
    : ctx_(std::move(ctx)), ex_(ex), timer_(ex, Clock::time_point::max()) {}

void Waiter::wake() {
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  if (ctx_->is_shut_down()) return;
  // The timer belongs to the waiting task's strand: cancel it there. A wake before the wait has
  // started is seen through `woken_`; one in between runs after the wait was registered, since
  // the waiting task holds its strand until it suspends.
  //
  // Posted, not deferred: a deferred wake stays in the waking thread's own queue until its
  // handler returns, so a handler that goes on to block would hold the woken task back. Posted,
  // it still runs next on this worker when this is the only one inside the context, which it is
  // while the context keeps up (see WorkerWatch): under bulk traffic the step is the one that
  // took a batch of datagrams in, and the task the reader of what they brought.
  asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
}

Task<void> Waiter::wait() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
  if (woken()) co_return;
  std::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

Task<void> sleep_until(Clock::time_point t) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

namespace detail {

JoinError classify_exit(std::exception_ptr e, bool cancelled, const std::string& name) {
  try {
    std::rethrow_exception(e);
  } catch (const FatalStop& stop) {
    report_stop(name, stop.message());
    return JoinError::stopped(stop.message());
  } catch (const std::system_error& err) {
    if (cancelled && err.code() == asio::error::operation_aborted) return JoinError::cancelled();
    report_stop(name, err.what());
    return JoinError::stopped(err.what());
  } catch (const std::exception& err) {
    report_stop(name, err.what());
    return JoinError::stopped(err.what());
  } catch (...) {
    report_stop(name, "unknown exception");
    return JoinError::stopped("unknown exception");
  }
}

// How the two workers share the one context. The first runs it; what it posts or completes
// goes to the context's shared queue, and since it is alone in the context, taking a handler
// wakes nobody: a connection's receive, its timers and its sends run where its datagrams are
// read, without a hand-off per batch. The second stands by outside the context, asleep without a
// period while the first waits. When a handler begins on the first after it waited, the standby
// is woken (once: not per handler) and watches, looking every `kCheck`: when the first has been
// inside one and the same handler for a whole look (held on something, or long), the standby
// runs the context beside it, `kCheck` at a time, until that handler has returned. Once it finds
// the first outside any handler, it sleeps again until the next one begins.
//
// So what is posted or comes due while the first worker is held in a handler waits at most about
// 2 x `kCheck` (plus the standby's wake-up), and an idle runtime's threads do not wake at all.
// A first worker that is busy but not held is not helped: a second worker in the context shares
// out the connections' steps, and with them the endpoint's lock, between two threads. Measured,
// that made the handshakes of honest peers beside a crowd of reconnecting strangers three times
// slower (a third of them over a second, against one in twenty), and cost one bulk connection
// the hand-offs per batch that keeping it on one worker saves.
struct WorkerWatch {
  static constexpr auto kCheck = std::chrono::milliseconds(5);

  WorkerLoad first_load;
  WorkerLoad standby_load;
  std::atomic<bool> watching{false};

  AnnotatedMutex mu;
  CondVar cv;  // the standby's: woken, or stopping
  bool woken QOR_GUARDED_BY(mu) = false;
  bool stopping QOR_GUARDED_BY(mu) = false;

  WorkerWatch() {
    first_load.watched = &watching;
    first_load.watch = this;
  }

  void wake() {
    // Only the first wake of a quiet spell takes the lock: later handlers see `watching`.
    if (watching.exchange(true, std::memory_order_seq_cst)) return;
    {
      std::lock_guard l(mu);
      woken = true;
    }
    cv.notify_one();
  }

  void run_first(Context& ctx) {
    tl_worker_load = &first_load;
    ctx.run();
    tl_worker_load = nullptr;
  }

  void stand_by(Context& ctx) {
    tl_worker_load = &standby_load;
    for (;;) {
      {
        MutexLock l(mu);
        while (!woken && !stopping) cv.wait(l);
        if (stopping) break;
        woken = false;
      }
      if (!watch(ctx)) break;
    }
    tl_worker_load = nullptr;
  }

  // Watches the first worker until it is outside every handler, running the context beside it
  // while it is held in one; false when stopping.
  bool watch(Context& ctx) {
    bool helping = false;
    uint64_t seen = first_load.begun.load(std::memory_order_relaxed);
    for (;;) {
      if (helping) {
        ctx.run_for(kCheck);
        if (ctx.stopped()) return false;
      } else if (wait_stopping(kCheck)) {
        return false;
      }
      const uint64_t begun = first_load.begun.load(std::memory_order_relaxed);
      const bool inside = first_load.depth.load(std::memory_order_seq_cst) != 0;
      // Inside a handler, and no other has begun since the last look: the same one, for a whole
      // look at least.
      helping = inside && begun == seen;
      seen = begun;
      if (inside) continue;
      // Cleared before the first's depth is read, as the first sets its depth before it reads
      // this: a handler that begins now either is seen here or wakes the standby again.
      watching.store(false, std::memory_order_seq_cst);
      if (first_load.depth.load(std::memory_order_seq_cst) == 0) return true;
      watching.store(true, std::memory_order_seq_cst);
    }
  }

  // Waits `d`; true when the runtime is stopping.
  bool wait_stopping(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    MutexLock l(mu);
    while (!stopping) {
      if (!cv.wait_until(l, until) && std::chrono::steady_clock::now() >= until) break;
    }
    return stopping;
  }

  void stop() {
    {
      std::lock_guard l(mu);
      stopping = true;
    }
    cv.notify_all();
  }
};

void wake_standby(WorkerLoad& load) { static_cast<WorkerWatch*>(load.watch)->wake(); }

}  // namespace detail

Result<std::unique_ptr<Runtime>> Runtime::build(size_t workers, std::string thread_name) {
  fatal_unless(workers > 0, "a runtime needs at least one worker");
  std::unique_ptr<Runtime> rt(new Runtime(std::make_shared<Context>(), std::move(thread_name)));
  // Every worker has its name before build returns.
  auto started = std::make_shared<std::latch>(static_cast<ptrdiff_t>(workers));
  try {
    for (size_t i = 0; i < workers; ++i) {
      std::shared_ptr<Context> ctx = rt->ctx_;
      std::shared_ptr<detail::WorkerWatch> watch = rt->watch_;
      std::string name = rt->name_;
      bool first = i == 0;
      rt->threads_.push_back(spawn_joinable(name, [ctx, watch, name, started, first] {
        tl_worker_of = ctx.get();
        started->count_down();
        // A handler that throws (none of ours do: tasks catch everything) must not cost the
        // runtime a worker.
        for (;;) {
          if (run_guarded(name, [&] {
                if (first) {
                  watch->run_first(*ctx);
                } else {
                  watch->stand_by(*ctx);
                }
              })) {
            break;
          }
        }
        tl_worker_of = nullptr;
      }));
    }
  } catch (const std::system_error& e) {
    for (size_t i = rt->threads_.size(); i < workers; ++i) started->count_down();
    return io_error(ErrorKind::Other, std::string("runtime build failed: ") + e.what());
  }
  started->wait();
  return rt;
}

Runtime::Runtime(std::shared_ptr<Context> ctx, std::string name)
    : ctx_(std::move(ctx)),
      name_(std::move(name)),
      work_(ctx_->get_executor()),
      watch_(std::make_shared<detail::WorkerWatch>()) {}

Runtime::~Runtime() {
  work_.reset();
  ctx_->stop();
  watch_->stop();
  bool from_worker = on_worker();
  for (auto& t : threads_) {
    if (from_worker && t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // Abandon what was still running. Not from one of our own workers: that thread is inside a
  // handler of this context right now.
  if (!from_worker) ctx_->shut_down();
}

bool Runtime::on_worker() const { return tl_worker_of == ctx_.get(); }

void Runtime::check_blocking_allowed() const {
  if (on_worker()) fatal("block_on called on a worker thread of its own runtime");
  if (ctx_->stopped() || ctx_->is_shut_down()) fatal("block_on called on a stopped runtime");
}

}  // namespace qor::rt
