// Reading and saving steps shared by the JSON state files.

#include "store/storefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace qor::storefile {

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, std::string> pretty_json(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Status save_pretty(const std::filesystem::path& path, const Json& value,
                   const atomic::WriteOptions& options) {
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (Status made = atomic::create_dirs(parent, kPrivateDirMode); !made) return made;
  }
  auto text = pretty_json(value);
  if (!text) return io_error(ErrorKind::Other, std::move(text.error()));
  return atomic::atomic_write(path, std::string_view(*text), options);
}

}  // namespace qor::storefile
