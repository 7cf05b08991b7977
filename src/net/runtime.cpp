// The network host's runtime: named workers, guarded tasks, block_on and time bounds.

#include "net/runtime.h"

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <condition_variable>
#include <latch>
#include <unordered_set>

#include "base/log.h"

namespace qor::rt {

namespace {

// The runtime whose worker the calling thread is, if any.
thread_local const Context* tl_worker_of = nullptr;

// Every live Context, so that an executor can be mapped back to its runtime safely (Asio's
// execution_context is not polymorphic).
std::mutex g_contexts_mu;
std::unordered_set<const asio::execution_context*>& live_contexts() {
  static auto* set = new std::unordered_set<const asio::execution_context*>();
  return *set;
}

}  // namespace

// A concurrency hint of one: what a worker posts or completes while it runs stays in its own
// queue and runs next on that worker, and taking a handler wakes no other worker for the rest.
// Without it every post, timer and socket completion of a busy connection wakes the idle worker,
// which then takes the connection's work (and the endpoint's lock) from the one that had it:
// under bulk traffic that is a futex hand-off and two context switches for each batch. The
// context still locks as for many threads; the workers' watch below keeps a second worker in
// reach for work that waits while the first is held.
Context::Context() : asio::io_context(1) {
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
  // Deferred, not posted: on a worker of the runtime the waiter's task then runs next on this
  // same worker, once the step that woke it has returned, instead of waking the other worker for
  // it. Under bulk traffic the step is the one that took a batch of datagrams in, and the task is
  // the reader of what they brought (or the writer that their acknowledgements made room for):
  // handed to the other worker, each batch would cost a wake-up, two context switches, and the
  // endpoint's lock passed back and forth between the two. From any other thread it is a post.
  asio::defer(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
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

// How the workers share one context. The first runs it step by step; a step is one handler, or
// `kStep` of nothing to do. Since the context wakes no other worker when work comes in, the rest
// stand by and look every `kStandbyCheck` whether the first is still taking steps: when it has
// taken none since the last look (a handler of it is long, or blocked), they run the context
// themselves until it takes one again. So a connection's work stays on one thread while that
// thread keeps up, and a held worker delays what comes due by at most about `kStandbyCheck`.
struct WorkerWatch {
  static constexpr auto kStep = std::chrono::milliseconds(20);
  static constexpr auto kStandbyCheck = std::chrono::milliseconds(50);

  std::atomic<uint64_t> steps{0};
  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  void run_first(Context& ctx) {
    while (!ctx.stopped()) {
      ctx.run_one_for(kStep);
      steps.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void stand_by(Context& ctx) {
    uint64_t seen = steps.load(std::memory_order_relaxed);
    for (;;) {
      {
        std::unique_lock l(mu);
        if (stop_cv.wait_for(l, kStandbyCheck, [&] { return stopping; })) return;
      }
      uint64_t now = steps.load(std::memory_order_relaxed);
      while (now == seen && !ctx.stopped()) {
        ctx.run_one_for(kStep);
        now = steps.load(std::memory_order_relaxed);
      }
      if (ctx.stopped()) return;
      seen = now;
    }
  }

  void stop() {
    std::lock_guard l(mu);
    stopping = true;
    stop_cv.notify_all();
  }
};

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
