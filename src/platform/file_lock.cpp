// Exclusive whole-file locks on flock(2).

#include "platform/file_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/regular_file.h"

namespace qor::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // Never blocks on a FIFO or opens a device planted as the lock file, never follows a link.
  Result<UniqueFd> opened = open_regular_file(
      path, RegularOpen{.create_for_writing = true, .follow_links = false});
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
