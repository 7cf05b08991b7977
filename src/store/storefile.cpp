// Strict loading, damaged-file move-aside and locked saving of the JSON state files.

#include "store/storefile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json_text.h"
#include "base/log.h"
#include "base/utf8.h"

namespace qor::storefile {

namespace {

// Names tried after `<name>.damaged-<secs>` is taken: "-1" up to this.
constexpr int kDamagedNameTries = 1000;

// Renames `from` to `to` unless `to` exists (EEXIST then).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

bool takes(const std::string& text, const ParseFn& parse) {
  return is_valid_utf8(text) && parse(text);
}

// Reads the open file `fd` to its end and closes it.
Result<std::string> read_open(int fd) {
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

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return read_open(fd);
}

Result<std::optional<std::string>> read_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return errno_error(err, path.string());
  }
  Result<std::string> text = read_open(fd);
  if (!text) {
    return std::unexpected(IoError{text.error().kind, path.string() + ": " + text.error().message});
  }
  return std::optional<std::string>(std::move(*text));
}

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.stem().string() + ".lock");
}

Result<platform::FileLock> lock(const std::filesystem::path& path, bool create_dir) {
  if (const std::filesystem::path parent = path.parent_path(); create_dir && !parent.empty()) {
    if (Status made = atomic::create_dirs(parent, kPrivateDirMode); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return platform::FileLock::acquire(lock_path_for(path));
}

std::filesystem::path damaged_path_for(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point now) {
  std::string name = path.native();
  name += ".damaged-";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  name += std::to_string(secs.count() > 0 ? secs.count() : 0);
  return std::filesystem::path(std::move(name));
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  const std::filesystem::path base = damaged_path_for(path, std::chrono::system_clock::now());
  std::filesystem::path target = base;
  for (int n = 1;; ++n) {
    const int err = rename_no_replace(path, target);
    if (err == 0) break;
    if (err != EEXIST || n > kDamagedNameTries) {
      return errno_error(err, "moving damaged " + path.string() + " aside");
    }
    target = base.native() + "-" + std::to_string(n);
  }
  eprint_line("STORE_DAMAGED: " + path.string() + " could not be read as its store; moved to " +
              target.string());
  return target;
}

Result<Found> load_locked(const std::filesystem::path& path, const ParseFn& parse) {
  Result<std::optional<std::string>> text = read_existing(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Found::Missing;
  if (takes(**text, parse)) return Found::Loaded;
  if (Result<std::filesystem::path> moved = move_aside(path); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return Found::MovedAside;
}

Result<Found> load(const std::filesystem::path& path, const ParseFn& parse) {
  Result<std::optional<std::string>> text = read_existing(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Found::Missing;
  if (takes(**text, parse)) return Found::Loaded;
  // Damaged as read without the lock. A locked writer may be replacing it right now, so it is
  // judged again under the lock before it is moved.
  Result<platform::FileLock> held = lock(path, /*create_dir=*/false);
  if (!held) return std::unexpected(std::move(held.error()));
  return load_locked(path, parse);
}

std::expected<std::string, std::string> pretty_json(const Json& value) {
  if (!json_depth_readable(value)) {
    return std::unexpected("nesting deeper than " + std::to_string(kJsonMaxDepth) +
                           " levels would not read back");
  }
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Status write_pretty_locked(const std::filesystem::path& path, const Json& value,
                           const atomic::WriteOptions& options) {
  auto text = pretty_json(value);
  if (!text) return io_error(ErrorKind::Other, std::move(text.error()));
  atomic::WriteOptions unique = options;
  unique.unique_temp = true;
  return atomic::atomic_write(path, std::string_view(*text), unique);
}

}  // namespace qor::storefile
