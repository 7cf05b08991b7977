// Atomic file replacement: a sibling temporary file and a retried rename; nothing is flushed to
// stable storage.

#include "store/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "base/utf8.h"

namespace qor::atomic {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kNoNameStem = "epoch";

mode_t mode_bits(std::filesystem::perms p) { return static_cast<mode_t>(p) & 07777; }

OsStatus system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(errno);
}

Status write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                      std::optional<std::filesystem::perms> mode) {
  // A stale temporary file is truncated and reused; never one reached through a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        mode ? mode_bits(*mode) : 0666);
  if (fd < 0) return errno_error(errno);
  // Before any byte is written, so that secret contents are never readable by others.
  if (mode && ::fchmod(fd, mode_bits(*mode)) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  const uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      if (n == 0) return io_error(ErrorKind::WriteZero, "failed to write whole buffer");
      return errno_error(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Linux closes the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno_error(errno);
  return {};
}

}  // namespace

std::chrono::milliseconds backoff(uint32_t failures) {
  return std::chrono::milliseconds(std::min<uint64_t>(2 * static_cast<uint64_t>(failures), 50));
}

bool is_transient(int os_error) {
  return os_error == EACCES || os_error == EPERM || os_error == EBUSY;
}

OsStatus retry_transient(uint32_t most_attempts, const std::function<OsStatus()>& op,
                         const SleepFn& sleep) {
  uint32_t failures = 0;
  for (;;) {
    OsStatus outcome = op();
    if (outcome) return outcome;
    ++failures;
    if (failures >= most_attempts || !is_transient(outcome.error())) return outcome;
    const std::chrono::milliseconds pause = backoff(failures);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // The file name is the last component once trailing separators and "." components are set
  // aside; ".." and a bare root name no file.
  std::string_view rest = target.native();
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last != ".") break;
    rest.remove_suffix(1);
  }
  const std::size_t slash = rest.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash + 1);
  const std::string_view name = rest.substr(dir.size());
  if (name.empty() || name == "..") {
    return target / (std::string(kNoNameStem) + std::string(kTempSuffix));
  }
  std::string temp(dir);
  temp.append(is_valid_utf8(name) ? name : kNoNameStem);
  temp.append(kTempSuffix);
  return std::filesystem::path(std::move(temp));
}

std::filesystem::path unique_temp_path_for(const std::filesystem::path& target) {
  static std::atomic<uint64_t> sequence{0};
  std::string temp = temp_path_for(target).native();
  temp += '.';
  temp += std::to_string(::getpid());
  temp += '-';
  temp += std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
  return std::filesystem::path(std::move(temp));
}

Status atomic_write(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                    const WriteOptions& options) {
  const std::filesystem::path temp =
      options.unique_temp ? unique_temp_path_for(target) : temp_path_for(target);
  if (Status written = write_new_file(temp, bytes, options.mode); !written) {
    // A shared name is reused by the next write; a name of this writer's own never is.
    if (options.unique_temp) ::unlink(temp.c_str());
    return written;
  }

  const RenameFn& rename = options.rename ? options.rename : RenameFn(system_rename);
  const OsStatus renamed =
      retry_transient(RENAME_ATTEMPTS, [&] { return rename(temp, target); }, options.sleep);
  if (renamed) return {};
  ::unlink(temp.c_str());  // best effort: the rename's error is what the caller needs
  return errno_error(renamed.error());
}

Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    const WriteOptions& options) {
  return atomic_write(target,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size()),
                      options);
}

Status create_dirs(const std::filesystem::path& dir, std::filesystem::perms mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errno_error(ENOTDIR);
  }
  if (errno != ENOENT) return errno_error(errno);
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status made = create_dirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode_bits(mode)) != 0) {
    const int err = errno;
    // Another creator may have won the race.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errno_error(err);
  }
  // The umask may have taken bits away; the caller asked for exactly these.
  if (::chmod(dir.c_str(), mode_bits(mode)) != 0) return errno_error(errno);
  return {};
}

}  // namespace qor::atomic
