// The reading and saving steps that the node's JSON state files share.
//
// Loading is strict and loses nothing:
// - no file is the empty store;
// - a file that exists but cannot be read (access refused, a directory, a device error) is an
//   error, never "missing", so that no caller goes on to save over it;
// - a file that is not UTF-8 or does not parse as the store is damaged: it is moved aside to
//   `<name>.damaged-<unix seconds>` (with "-1", "-2", ... added when that name is taken), one
//   STORE_DAMAGED line on standard error names both paths, and the store loads as empty.
//
// - a file or a link to one is read; anything else in its place (a FIFO, a device or a link to
//   one, a directory, a link that names nothing) is an error naming the path, found without
//   blocking (platform::open_regular_file);
// - a file longer than `kStoreFileMax` is damaged like one that does not parse: nothing reads
//   past the bound.
//
// Every read-modify-write of a file (and every save, which first checks what it replaces) runs
// under the exclusive lock of `lock_path_for(path)`, the file's flock lock beside it, and writes
// through a temporary name unique to the writer before the rename; so two writers, threads or
// processes, never tear the file or lose each other's changes. Before it writes, a save removes
// the temporary files that writers killed between their write and their rename left behind
// (`remove_stale_temps`). The lock file obeys the same rules as the file (a regular file, never
// a link) and its errors name it too. Saves render pretty JSON (two spaces per level, no line
// break after the last brace) and refuse a value the reader would refuse (nesting past
// `kJsonMaxDepth`, text that is not UTF-8, more than `kStoreFileMax` bytes), leaving the old
// file in place.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/record.h"
#include "base/result.h"
#include "platform/file_lock.h"
#include "store/atomic.h"

namespace qor::storefile {

// Directories that the stores create (the data root, the identity directory) are private to
// the user: the identity directory holds the subnet seeds.
inline constexpr std::filesystem::perms kPrivateDirMode = std::filesystem::perms::owner_all;

// The longest state file read or written: 16 MiB, far above any real store, so that a file
// that has grown past it (or a device in its place) cannot take the process's memory.
inline constexpr size_t kStoreFileMax = 16 * 1024 * 1024;

// The whole file, or an error naming the path: the operating system's, not a regular file, or
// kind InvalidData "larger than 16777216 bytes".
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file; nothing when no file is there (ENOENT, or ENOTDIR: a parent is not a
// directory); an error naming the path, as for `read_file`, when one is there but cannot be read.
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// For a caller that holds the lock of `path`: removes every `<temp_path_for(path)>.<pid>-<n>`
// beside it whose writer is gone, that is, whose process no longer exists or is this one (every
// writer of such a name holds the lock for its whole write, so none of this process's is under
// way). A temporary file of a process that still runs stays; so does any other name. Best
// effort: a file that cannot be removed, or a directory that cannot be listed, is left.
void remove_stale_temps(const std::filesystem::path& path);

// The lock file of `path`: "." + its name without the last extension + ".lock", beside it
// (".info.lock" for info.json, ".roster.lock" for roster.json).
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// Waits for the exclusive lock of `path`. With `create_dir` the parent directory is created
// first (kPrivateDirMode, with its missing ancestors); without it a missing directory is the
// operating system's not-found error and nothing is created.
Result<platform::FileLock> lock(const std::filesystem::path& path, bool create_dir);

// `<name>.damaged-<unix seconds of now>` beside `path`.
std::filesystem::path damaged_path_for(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point now);

// Moves the file at `path` aside to `damaged_path_for` (never over an existing file) and writes
// the STORE_DAMAGED line. Returns the name it was moved to.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Reads one file's text as the store: true when it is the store (and then keeps it).
using ParseFn = std::function<bool(std::string_view text)>;

enum class Found {
  Missing,     // no file: the store is empty
  Loaded,      // `parse` took the file
  MovedAside,  // the file was damaged and has been moved aside: the store is empty
};

// Loads `path` for a caller that holds its lock.
Result<Found> load_locked(const std::filesystem::path& path, const ParseFn& parse);
// Loads `path` without holding its lock; the lock is taken only to move a damaged file aside,
// after reading it again under the lock (another writer may have replaced it meanwhile).
Result<Found> load(const std::filesystem::path& path, const ParseFn& parse);

// `value` as pretty JSON, or the JSON writer's error text (a text that is not valid UTF-8, a
// nesting or a length the reader would refuse).
std::expected<std::string, std::string> pretty_json(const Json& value);

// For a caller that holds the lock of `path`: removes stale temporary files
// (`remove_stale_temps`), writes `value` as pretty JSON and replaces the file by
// `atomic::atomic_write` with `options` and a temporary name unique to this writer. The
// first failing step's error is returned as it is; a JSON failure is kind other with the
// writer's text, and nothing is written.
Status write_pretty_locked(const std::filesystem::path& path, const Json& value,
                           const atomic::WriteOptions& options = {});

// The record at `path`, strictly read (a declared key given twice, a missing required key or a
// value of the wrong type or range is damage).
template <class T>
Result<T> load_record(const std::filesystem::path& path) {
  T out{};
  Result<Found> found = load(path, [&](std::string_view text) {
    Decoded<T> read = read_json_strict<T>(text);
    if (!read) return false;
    out = std::move(*read);
    return true;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return out;
}

// The locked read-modify-write of the record at `path`: creates the parent directory, takes the
// lock, loads the record (empty when missing or damaged, an error when unreadable), applies
// `change` (a `bool(T&)`: true when the record is to be saved) and saves it. `change` runs
// under the lock and must not load or save the same file (its lock would wait for itself).
template <class T, class Change>
Status update_record(const std::filesystem::path& path, Change&& change,
                     const atomic::WriteOptions& options = {}) {
  Result<platform::FileLock> held = lock(path, /*create_dir=*/true);
  if (!held) return std::unexpected(std::move(held.error()));
  T record{};
  Result<Found> found = load_locked(path, [&](std::string_view text) {
    Decoded<T> read = read_json_strict<T>(text);
    if (!read) return false;
    record = std::move(*read);
    return true;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!change(record)) return {};
  return write_pretty_locked(path, write_json(record), options);
}

// Replaces the record at `path` whole with `value`, under the lock, after the checks of loading
// (a damaged file is moved aside first; an unreadable one is an error and stays).
template <class T>
Status save_record(const std::filesystem::path& path, const T& value,
                   const atomic::WriteOptions& options = {}) {
  Result<platform::FileLock> held = lock(path, /*create_dir=*/true);
  if (!held) return std::unexpected(std::move(held.error()));
  Result<Found> found = load_locked(path, [](std::string_view text) {
    return read_json_strict<T>(text).has_value();
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return write_pretty_locked(path, write_json(value), options);
}

}  // namespace qor::storefile
