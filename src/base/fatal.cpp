// Fatal stops: the exception a broken invariant throws and the per-thread catch that ends only that
// thread.

#include "base/fatal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "base/log.h"
#include "base/thread_start_fault.h"

namespace qor {

void fatal(std::string message) { throw FatalStop(std::move(message)); }

void fatal_reported(std::string message) { throw FatalStop(std::move(message), true); }

void report_stop(std::string_view name, std::string_view message) noexcept {
  try {
    std::string line = "FATAL_STOP: ";
    line.append(name.empty() ? std::string_view("thread") : name);
    line.append(": ");
    line.append(message);
    eprint_line(line);
  } catch (...) {
    // Nothing sensible is left to do when even the report cannot be built.
  }
}

bool run_guarded(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const FatalStop& stop) {
    if (!stop.reported()) report_stop(name, stop.message());
  } catch (const std::exception& e) {
    report_stop(name, e.what());
  } catch (...) {
    report_stop(name, "unknown exception");
  }
  return false;
}

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

namespace {

// Read once per start, relaxed: a start can fail anyway, and a test installs the hook before it
// makes the start happen, so that ordering comes from the test's own synchronisation.
std::atomic<ThreadStartFault> thread_start_fault{nullptr};

}  // namespace

void set_thread_start_fault_for_tests_only(ThreadStartFault fault) {
  thread_start_fault.store(fault, std::memory_order_relaxed);
}

std::thread spawn_joinable(std::string name, std::function<void()> body) {
  if (ThreadStartFault fault = thread_start_fault.load(std::memory_order_relaxed);
      fault != nullptr) {
    // Thrown as the standard library reports a refused pthread_create.
    if (const int err = fault(name); err != 0)
      throw std::system_error(err, std::generic_category());
  }
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    run_guarded(name, body);
  });
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_joinable(std::move(name), std::move(body)).detach();
}

std::expected<void, std::string> try_spawn_detached(std::string name,
                                                    std::function<void()> body) {
  try {
    spawn_detached(std::move(name), std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::system_category().message(ENOMEM));
  }
}

}  // namespace qor
