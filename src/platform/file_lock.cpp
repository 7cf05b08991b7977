// Exclusive whole-file locks on flock(2).

#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qor::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  FileLock lock{UniqueFd(fd)};
  // A signal may interrupt the wait; the lock is still wanted.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno_error(errno);  // `lock` closes the file
  }
  return lock;
}

}  // namespace qor::platform
