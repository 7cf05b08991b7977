// Non-blocking opening of regular files, checked after the open.

#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace qor::platform {

namespace {

const char* type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown type";
}

std::unexpected<IoError> not_regular(const std::filesystem::path& path, mode_t mode) {
  return io_error(ErrorKind::InvalidInput,
                  path.string() + ": not a regular file (" + type_name(mode) + ")");
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, const RegularOpen& how) {
  int flags = (how.create_for_writing ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  if (!how.follow_links) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A link where none may be, or one that names nothing: never "no file".
    if (err == ELOOP && !how.follow_links && is_link(path)) return not_regular(path, S_IFLNK);
    if (err == ENOENT && is_link(path)) {
      return io_error(ErrorKind::InvalidInput, path.string() + ": symbolic link to nothing");
    }
    // Opening a directory for writing, or a FIFO for writing with no reader.
    if (err == EISDIR) return not_regular(path, S_IFDIR);
    if (err == ENXIO) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return not_regular(path, st.st_mode);
      }
    }
    IoError why = IoError::from_errno(err, path.string());
    if (err == ENOTDIR) why.kind = ErrorKind::NotFound;  // a parent that is no directory
    return std::unexpected(std::move(why));
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  return owned;
}

}  // namespace qor::platform
