// Exclusive whole-file locks on flock(2).

#include "platform/file_lock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/regular_file.h"

namespace qor::platform {

namespace {

// Never blocks on a FIFO or opens a device planted as the lock file, never follows a link.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  return open_regular_file(path, RegularOpen{.create_for_writing = true, .follow_links = false});
}

// The signal that ends a bounded wait for a lock: its handler does nothing, and is installed
// without SA_RESTART, so that a blocking flock the signal reaches returns EINTR.
int lock_wait_signal() { return SIGRTMIN + 4; }

void on_lock_wait_signal(int) {}

bool install_lock_wait_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_lock_wait_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return ::sigaction(lock_wait_signal(), &sa, nullptr) == 0;
}

// A timer that signals the calling thread at a deadline and, should that signal come before the
// thread is inside its wait, every kRepeat after it, so that no wait outlives its bound by much.
class WaitTimer {
 public:
  static constexpr std::chrono::milliseconds kRepeat{5};

  explicit WaitTimer(std::chrono::steady_clock::duration after) {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = lock_wait_signal();
    ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
    armed_ = true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    const auto repeat = std::chrono::duration_cast<std::chrono::nanoseconds>(kRepeat).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    spec.it_interval.tv_nsec = static_cast<long>(repeat);
    if (::timer_settime(timer_, 0, &spec, nullptr) != 0) {
      ::timer_delete(timer_);
      armed_ = false;
    }
  }
  ~WaitTimer() {
    if (armed_) ::timer_delete(timer_);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// The signal unblocked on the calling thread for as long as this lives.
class SignalUnblocked {
 public:
  SignalUnblocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, lock_wait_signal());
    ok_ = ::pthread_sigmask(SIG_UNBLOCK, &set, &before_) == 0;
  }
  ~SignalUnblocked() {
    if (ok_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalUnblocked(const SignalUnblocked&) = delete;
  SignalUnblocked& operator=(const SignalUnblocked&) = delete;
  bool ok() const { return ok_; }

 private:
  sigset_t before_{};
  bool ok_ = false;
};

// The old way, for a process where no timer can be had: polling, the pauses growing from 1 ms to
// 20 ms. Unfair to a waiter against a busy holder, so only a fallback.
Result<void> poll_for_lock(int fd, const std::filesystem::path& path,
                           std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_error(errno, path.string());
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return io_error(ErrorKind::TimedOut, path.string() + ": locked elsewhere");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min(pause * 2, milliseconds{20});
  }
}

}  // namespace

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& path,
                                          std::chrono::milliseconds limit) {
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  FileLock lock{std::move(*opened)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno_error(errno, path.string());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (limit <= std::chrono::milliseconds{0}) {
    return io_error(ErrorKind::TimedOut, path.string() + ": locked elsewhere");
  }
  // The kernel's own wait: woken at the release, in the kernel's order among the waiters, never
  // polling, so that a holder that takes the lock again at once cannot starve this one. The
  // bound is a timer whose signal ends the wait.
  static const bool handler = install_lock_wait_handler();
  SignalUnblocked unblocked;
  WaitTimer timer(limit);
  if (!handler || !unblocked.ok() || !timer.armed()) {
    if (Result<void> got = poll_for_lock(fd, path, deadline); !got) {
      return std::unexpected(std::move(got.error()));
    }
    return lock;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return lock;
    if (errno != EINTR) return errno_error(errno, path.string());
    // Interrupted: by the timer at the bound, or by another signal, when the wait goes on.
    if (std::chrono::steady_clock::now() >= deadline) {
      return io_error(ErrorKind::TimedOut, path.string() + ": locked elsewhere");
    }
  }
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  FileLock lock{std::move(*opened)};
  // A signal may interrupt the wait; the lock is still wanted.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno_error(errno, path.string());  // `lock` closes the file
  }
  return lock;
}

}  // namespace qor::platform
