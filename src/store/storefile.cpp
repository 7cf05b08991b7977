// Strict loading, damaged-file move-aside and locked saving of the JSON state files.

#include "store/storefile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/json_text.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace qor::storefile {

namespace {

// Names tried after `<name>.damaged-<secs>` is taken: "-1" up to this.
constexpr int kDamagedNameTries = 1000;

// Renames `from` to `to` unless `to` exists (EEXIST then).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks the target and renames in one step, so a file that appears at `to` in the
  // meantime is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag or the call is not supported; any other, EEXIST
  // included, goes to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, since the unlink below may change errno. That unlink takes back the new link,
    // so a failed move does not leave the file under two names.
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// UTF-8 is checked first, so `parse` does not run on text that fails it.
bool takes(const std::string& text, const ParseFn& parse) {
  return is_valid_utf8(text) && parse(text);
}

// What reading a store file found.
struct Read {
  // Missing is the default, so a plain `Read{}` reports that there is no file.
  enum { Missing, Text, TooLarge } found = Missing;
  std::string text;
};

// Reads the file at `path`, up to one byte past `kStoreFileMax`.
Result<Read> read_bounded(const std::filesystem::path& path) {
  Result<UniqueFd> fd = platform::open_regular_file(path, {});
  if (!fd) {
    // A missing file is a finding, not an error; other failures to open are passed on.
    if (fd.error().kind == ErrorKind::NotFound) return Read{};
    return std::unexpected(std::move(fd.error()));
  }
  Read out{Read::Text, {}};
  struct stat st {};
  // The size is only a hint for the allocation: a failed fstat is ignored, and the cap keeps a
  // huge file from reserving more than the limit plus one byte.
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    out.text.reserve(std::min(static_cast<size_t>(st.st_size), kStoreFileMax + 1));
  }
  char buf[16384];
  while (out.text.size() <= kStoreFileMax) {
    // The one byte past the limit tells the two cases apart: a file of exactly `kStoreFileMax`
    // bytes reaches end of file below and is Text, while a longer one fills the extra byte, ends
    // the loop and is TooLarge.
    const size_t want = std::min(sizeof buf, kStoreFileMax + 1 - out.text.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno, path.string());
    if (n == 0) return out;
    out.text.append(buf, static_cast<size_t>(n));
  }
  return Read{Read::TooLarge, {}};
}

std::unexpected<IoError> too_large(const std::filesystem::path& path) {
  return io_error(ErrorKind::InvalidData,
                  path.string() + ": larger than " + std::to_string(kStoreFileMax) + " bytes");
}

// `<pid>-<n>`, both decimal: the pid.
std::optional<uint64_t> temp_writer(std::string_view rest) {
  const size_t dash = rest.find('-');
  // Both sides of the dash must be non-empty, and the pid has at most ten digits, so the sum below
  // cannot overflow 64 bits.
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size()) {
    return std::nullopt;
  }
  uint64_t pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return std::nullopt;
    // Digits after the dash are checked but not added: "12-34" gives 12. In "1-2-3" the second
    // dash is not a digit, so the name is rejected.
    if (i < dash) pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  return pid;
}

}  // namespace

// Turns a missing file into an ENOENT error, for callers that need the file; `read_existing`
// returns an empty optional instead.
Result<std::string> read_file(const std::filesystem::path& path) {
  Result<Read> read = read_bounded(path);
  if (!read) return std::unexpected(std::move(read.error()));
  switch (read->found) {
    case Read::Missing:
      return errno_error(ENOENT, path.string());
    case Read::TooLarge:
      return too_large(path);
    case Read::Text:
      break;
  }
  return std::move(read->text);
}

Result<std::optional<std::string>> read_existing(const std::filesystem::path& path) {
  Result<Read> read = read_bounded(path);
  if (!read) return std::unexpected(std::move(read.error()));
  switch (read->found) {
    case Read::Missing:
      return std::optional<std::string>();
    case Read::TooLarge:
      return too_large(path);
    case Read::Text:
      break;
  }
  return std::optional<std::string>(std::move(read->text));
}

// Deletes temporary files left by writers that have ended. Files with this process's own pid go
// too, so the caller must hold the file's lock, or a save under way in another thread could lose
// its file. Failures are ignored: the cleanup does not stop a save.
void remove_stale_temps(const std::filesystem::path& path) {
  const std::string prefix = atomic::temp_path_for(path).filename().string() + ".";
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which cannot be listed as a directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const uint32_t self = platform::current_process_id();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& found = it->path();
    const std::string name = found.filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::optional<uint64_t> pid = temp_writer(std::string_view(name).substr(prefix.size()));
    // A pid since taken over by an unrelated process also counts as running; its leftover stays
    // until a later save finds the pid free.
    if (!pid || (*pid != self && platform::process_exists(*pid))) continue;
    // unlink(2) refuses a directory of that name: it is no writer's file.
    (void)::unlink(found.c_str());
  }
}

// "identity/roster.json" gives "identity/.roster.lock". Only the last extension is dropped, so
// files in one directory that differ only there share a lock. The lock is a separate file because
// the store file itself gets renamed.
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
  // A clock set before 1970 gives 0, so the name never holds a minus sign.
  name += std::to_string(secs.count() > 0 ? secs.count() : 0);
  return std::filesystem::path(std::move(name));
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  const std::filesystem::path base = damaged_path_for(path, std::chrono::system_clock::now());
  std::filesystem::path target = base;
  for (int n = 1;; ++n) {
    const int err = rename_no_replace(path, target);
    if (err == 0) break;
    // The first pass tries the plain name and later ones "-1" to "-1000". Only a taken name leads
    // to another try; other errors end the loop at once, with the file still in place.
    if (err != EEXIST || n > kDamagedNameTries) {
      return errno_error(err, "moving damaged " + path.string() + " aside");
    }
    // Built from `base`, not from the last target, so the suffixes do not pile up.
    target = base.native() + "-" + std::to_string(n);
  }
  eprint_line("STORE_DAMAGED: " + path.string() + " could not be read as its store; moved to " +
              target.string());
  return target;
}

// Takes no lock itself: the caller must hold it, as the file may be moved. Text that is too large
// counts as damaged, but a read error leaves the file where it is.
Result<Found> load_locked(const std::filesystem::path& path, const ParseFn& parse) {
  Result<Read> read = read_bounded(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->found == Read::Missing) return Found::Missing;
  if (read->found == Read::Text && takes(read->text, parse)) return Found::Loaded;
  if (Result<std::filesystem::path> moved = move_aside(path); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return Found::MovedAside;
}

// A missing or sound file is settled without the lock. `parse` may run twice, so one that stores
// its result must overwrite what a first call left.
Result<Found> load(const std::filesystem::path& path, const ParseFn& parse) {
  Result<Read> read = read_bounded(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->found == Read::Missing) return Found::Missing;
  if (read->found == Read::Text && takes(read->text, parse)) return Found::Loaded;
  // Damaged as read without the lock. A locked writer may be replacing it right now, so it is
  // judged again under the lock before it is moved.
  Result<platform::FileLock> held = lock(path, /*create_dir=*/false);
  if (!held) return std::unexpected(std::move(held.error()));
  // If a writer put a valid store in place while this call waited, the new text is read here and
  // the result is Loaded, with nothing moved.
  return load_locked(path, parse);
}

// Refuses what the loader would later reject, so that a save cannot produce a file that is then
// moved aside as damaged.
std::expected<std::string, std::string> pretty_json(const Json& value) {
  if (!json_depth_readable(value)) {
    return std::unexpected("nesting deeper than " + std::to_string(kJsonMaxDepth) +
                           " levels would not read back");
  }
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; the exception becomes an error text here.
    text = value.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Measured on the finished text, since the indentation counts towards the limit that
  // `read_bounded` applies.
  if (text.size() > kStoreFileMax) {
    return std::unexpected("larger than " + std::to_string(kStoreFileMax) +
                           " bytes would not read back");
  }
  return text;
}

// The caller must hold the file's lock. Rendering comes first, so a value that cannot be written
// fails before anything on disk is touched.
Status write_pretty_locked(const std::filesystem::path& path, const Json& value,
                           const atomic::WriteOptions& options) {
  auto text = pretty_json(value);
  if (!text) return io_error(ErrorKind::Other, std::move(text.error()));
  remove_stale_temps(path);
  atomic::WriteOptions unique = options;
  // Set whatever the caller asked for; the other options are passed on as given.
  unique.unique_temp = true;
  return atomic::atomic_write(path, std::string_view(*text), unique);
}

}  // namespace qor::storefile
