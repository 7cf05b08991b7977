// Broken invariants and the guard every thread and runtime task starts through.
//
// A broken invariant is not an error value: `fatal` throws `FatalStop`, and the guard around the
// thread or task that met it prints the message on standard error and ends that thread or task
// only. The process and every other thread go on.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qor {

class FatalStop : public std::exception {
 public:
  explicit FatalStop(std::string message, bool reported = false)
      : message_(std::move(message)), reported_(reported) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Whether the cause was said already (a poisoned lock met again): no line for this stop.
  bool reported() const noexcept { return reported_; }

 private:
  std::string message_;
  bool reported_;
};

// Stops the current thread or task with `message`.
[[noreturn]] void fatal(std::string message);
// The same for a cause that has been reported once already: the stop writes no line of its own.
[[noreturn]] void fatal_reported(std::string message);

// Stops with `what` when `ok` is false: for checks that are invariants, not input validation.
inline void fatal_unless(bool ok, std::string_view what) {
  if (!ok) fatal(std::string(what));
}

// Reports a stop that ended thread or task `name`: one tagged line on standard error.
void report_stop(std::string_view name, std::string_view message) noexcept;

// Runs `body`, catching a `FatalStop` (or any other exception) that escapes it: the stop is
// reported (unless its cause was, see `FatalStop::reported`) and swallowed, so that only this thread or task ends. Returns true when `body`
// returned normally.
bool run_guarded(std::string_view name, const std::function<void()>& body) noexcept;

// Starts `body` on a new operating-system thread named `name` (at most 15 characters are kept
// by the kernel), running through `run_guarded`. The thread is detached: it ends with its work.
void spawn_detached(std::string name, std::function<void()> body);

// As `spawn_detached`, but returns the thread for callers (tests, mostly) that join it.
std::thread spawn_joinable(std::string name, std::function<void()> body);

// As `spawn_detached`, for callers that refuse one client or one request when the system has no
// thread to give (out of threads or memory): such a failure is returned as its text ("Resource
// temporarily unavailable") instead of thrown, and `body` is dropped unrun.
std::expected<void, std::string> try_spawn_detached(std::string name, std::function<void()> body);

// Names the calling thread (best effort; the kernel keeps 15 characters).
void set_current_thread_name(std::string_view name);

// The name the calling thread was given, or "" when none.
std::string current_thread_name();

}  // namespace qor
