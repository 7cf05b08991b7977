// Exclusive whole-file locks on flock(2).

#include "platform/file_lock.h"

#include <sys/file.h>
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

}  // namespace

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& path,
                                          std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  Result<UniqueFd> opened = open_lock_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  FileLock lock{std::move(*opened)};
  // flock has no timed form: poll, the pauses growing from 1 ms to 20 ms, so that a short hold
  // costs little and a long one few wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  milliseconds pause{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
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
