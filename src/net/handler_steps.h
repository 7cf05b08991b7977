// Marks every handler that a worker of ours runs, so that the runtime knows, without a period,
// when a worker leaves its wait and while it is inside a handler (net/runtime.cpp). Asio calls
// the marks around each handler it invokes: this header is its handler-tracking hook
// (ASIO_CUSTOM_HANDLER_TRACKING, set for the whole build so that every translation unit sees the
// same Asio types), and every other tracking hook is left empty.
//
// The cost on a worker is a thread-local read and two stores per handler; on any other thread
// (one that never runs a runtime's context) a thread-local read.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor::rt::detail {

// What one worker thread shows of its handlers: how many it is inside (a handler may run another
// inline), and how many it has begun. Written by its own thread only.
struct WorkerLoad {
  std::atomic<uint32_t> depth{0};
  std::atomic<uint64_t> begun{0};
  // Set for the worker that a standby watches: the standby is watching it now.
  std::atomic<bool>* watched = nullptr;
  void* watch = nullptr;  // handed to wake_standby
};

// The load of the calling thread, when it is a worker of a runtime.
extern constinit thread_local WorkerLoad* tl_worker_load;

// Wakes the standby of `load`'s runtime, which was not watching: a handler begins on a worker
// that was waiting.
void wake_standby(WorkerLoad& load);

class HandlerStep {
 public:
  HandlerStep() noexcept : load_(tl_worker_load) {
    if (load_ == nullptr) return;
    const uint32_t d = load_->depth.load(std::memory_order_relaxed);
    // Sequentially consistent with the standby's giving up its watch (it clears the flag that
    // `watched` points to, then reads `depth`): either it sees this handler begun, or this sees
    // it no longer watching.
    load_->depth.store(d + 1, std::memory_order_seq_cst);
    if (d != 0) return;
    load_->begun.store(load_->begun.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
    if (load_->watched != nullptr && !load_->watched->load(std::memory_order_seq_cst)) {
      wake_standby(*load_);
    }
  }
  ~HandlerStep() {
    if (load_ == nullptr) return;
    load_->depth.store(load_->depth.load(std::memory_order_relaxed) - 1,
                       std::memory_order_release);
  }
  HandlerStep(const HandlerStep&) = delete;
  HandlerStep& operator=(const HandlerStep&) = delete;

 private:
  WorkerLoad* load_;
};

}  // namespace qor::rt::detail

// Asio's handler-tracking hooks: only the invocation is marked.
#define ASIO_INHERIT_TRACKED_HANDLER
#define ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define ASIO_HANDLER_TRACKING_INIT (void)0
#define ASIO_HANDLER_LOCATION(loc) (void)0
#define ASIO_HANDLER_CREATION(args) (void)0
#define ASIO_HANDLER_COMPLETION(args) (void)0
#define ASIO_HANDLER_INVOCATION_BEGIN(args) \
  ::qor::rt::detail::HandlerStep qor_handler_step_
#define ASIO_HANDLER_INVOCATION_END (void)0
#define ASIO_HANDLER_OPERATION(args) (void)0
#define ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_READ_EVENT 0
#define ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
