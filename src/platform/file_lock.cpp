// Exclusive whole-file locks on flock(2), with bounded waits woken by the file's closes and a
// fair hand-over through a turn file.

#include "platform/file_lock.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "platform/regular_file.h"

namespace qor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Never blocks on a FIFO or opens a device planted as the lock file, never follows a link.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  return open_regular_file(path, RegularOpen{.create_for_writing = true, .follow_links = false});
}

std::unexpected<IoError> locked_elsewhere(const std::filesystem::path& path) {
  return io_error(ErrorKind::TimedOut, path.string() + ": locked elsewhere");
}

// One try without waiting: true when this descriptor now holds the lock, false when another
// descriptor holds it.
Result<bool> try_lock(int fd, const std::filesystem::path& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return errno_error(errno, path.string());
  }
}

// Closes of the file open as `fd`, by any process: every holder lets go of its lock by closing
// its descriptor, so a close is the moment to try again.
class CloseWatch {
 public:
  enum class Woken { kClosed, kTimedOut };

  explicit CloseWatch(int fd) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!inotify_) return;
    constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
    // Through the descriptor's own link the watch is on the very file that is locked, even if
    // the name was replaced since it was opened.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::inotify_add_watch(inotify_.get(), self.c_str(), kMask) < 0) inotify_.reset();
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  bool ok() const { return static_cast<bool>(inotify_); }

  // Sleeps until the file is closed somewhere or `timeout` has passed, and takes the events.
  // A signal ends the sleep early, as a time-out.
  Result<Woken> wait(Clock::duration timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(timeout, Clock::duration::zero()))
                        .count();
    const timespec ts{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                      .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    pollfd p{.fd = inotify_.get(), .events = POLLIN, .revents = 0};
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) return errno_error(errno, "waiting for a lock's release");
    if (n <= 0) return Woken::kTimedOut;
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
    return Woken::kClosed;
  }

 private:
  UniqueFd inotify_;
};

// A process that ends or closes without unlocking first sends its close a moment before the
// kernel drops its lock, so a try right after a close can still find the lock held; it is tried
// again after these pauses before the wait goes back to sleeping until the next close.
constexpr std::array<std::chrono::milliseconds, 3> kRetriesAfterClose{std::chrono::milliseconds{1},
                                                                      std::chrono::milliseconds{4},
                                                                      std::chrono::milliseconds{
                                                                          16}};

// Where no inotify instance can be had: tries with pauses growing from 1 ms to 20 ms.
Result<void> poll_for_lock(int fd, const std::filesystem::path& path, Clock::time_point deadline) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    Result<bool> got = try_lock(fd, path);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return {};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return locked_elsewhere(path);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds{20});
  }
}

// Waits until `fd` holds the lock or `deadline` has passed (then "<path>: locked elsewhere").
Result<void> lock_until(int fd, const std::filesystem::path& path, Clock::time_point deadline) {
  Result<bool> got = try_lock(fd, path);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got) return {};
  if (Clock::now() >= deadline) return locked_elsewhere(path);
  CloseWatch watch(fd);
  if (!watch.ok()) return poll_for_lock(fd, path, deadline);
  // The watch is in place before each try, so a release between the try and the sleep still
  // ends the sleep.
  size_t retries = kRetriesAfterClose.size();
  for (;;) {
    got = try_lock(fd, path);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return {};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return locked_elsewhere(path);
    Clock::duration sleep = left;
    if (retries < kRetriesAfterClose.size()) {
      sleep = std::min<Clock::duration>(sleep, kRetriesAfterClose[retries++]);
    }
    Result<CloseWatch::Woken> woken = watch.wait(sleep);
    if (!woken) return std::unexpected(std::move(woken.error()));
    if (*woken == CloseWatch::Woken::kClosed) retries = 0;
  }
}

}  // namespace

void FileLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& path,
                                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds{0});
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FileLock lock{std::move(*opened)};
  if (Result<void> got = lock_until(lock.fd_.get(), path, deadline); !got) {
    return std::unexpected(std::move(got.error()));  // `lock` closes the file
  }
  return lock;
}

Result<FileLock> FileLock::acquire_in_turn(const std::filesystem::path& path,
                                           const std::filesystem::path& turn,
                                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds{0});
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FileLock lock{std::move(*opened)};
  Result<UniqueFd> turn_opened = open_lock_file(turn);
  if (!turn_opened) return std::unexpected(std::move(turn_opened.error()));
  FileLock my_turn{std::move(*turn_opened)};
  if (Result<void> got = lock_until(my_turn.fd_.get(), turn, deadline); !got) {
    if (got.error().kind == ErrorKind::TimedOut) return locked_elsewhere(path);
    return std::unexpected(std::move(got.error()));
  }
  if (Result<void> got = lock_until(lock.fd_.get(), path, deadline); !got) {
    return std::unexpected(std::move(got.error()));
  }
  // Held: the next writer in line may now take the turn and wait for this lock.
  my_turn.release();
  return lock;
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
