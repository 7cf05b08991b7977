// Whole-file replacement: the new contents go to a sibling temporary file (the target's name
// with ".tmp" added) that is then renamed over the target, so a reader sees the old contents or
// the new, never a partial file. A rename refused for a permission reason (which on this
// platform is also how a file held open elsewhere shows) is retried a few times with short
// pauses.
//
// Replacement only: nothing is flushed to stable storage, no directory is created, and two
// writers of one target are not coordinated. By default they share the temporary name; a writer
// that may run beside another (the stores' locked saves) asks for a name of its own
// (`WriteOptions::unique_temp`), so that no writer truncates or renames another's file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace qor::atomic {

// The most rename attempts of one write.
inline constexpr uint32_t RENAME_ATTEMPTS = 10;

// An operating-system call's outcome: nothing, or the errno value it failed with.
using OsStatus = std::expected<void, int>;

using RenameFn =
    std::function<OsStatus(const std::filesystem::path& from, const std::filesystem::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// The pause after the n-th failed attempt: min(2 * n, 50) milliseconds.
std::chrono::milliseconds backoff(uint32_t failures);

// Whether a failed rename is worth retrying: EACCES, EPERM or EBUSY.
bool is_transient(int os_error);

// Runs `op` until it succeeds, fails with a non-transient error, or has failed `most_attempts`
// times, pausing `backoff(failures)` (through `sleep`, or the real clock when it is empty)
// between attempts. Returns the last outcome.
OsStatus retry_transient(uint32_t most_attempts, const std::function<OsStatus()>& op,
                         const SleepFn& sleep = {});

// The temporary sibling of `target`: its file name with ".tmp" added. A target without a file
// name (a root, or ending in "..") gets "epoch.tmp" joined to it; a file name that is not valid
// UTF-8 is replaced by "epoch.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// A temporary sibling of `target` that no other writer uses: `temp_path_for(target)` followed by
// ".<process id>-<sequence number of this process>".
std::filesystem::path unique_temp_path_for(const std::filesystem::path& target);

struct WriteOptions {
  // The new file's permission bits. Absent: 0666 less the umask, as for any new file. Present:
  // exactly these bits, whatever the umask and whatever a stale temporary file had (0600 for
  // files that hold secrets).
  std::optional<std::filesystem::perms> mode;
  // Write through `unique_temp_path_for` instead of the shared `temp_path_for` name.
  bool unique_temp = false;
  // Seams for tests: the replacing rename (rename(2) when empty) and the pause between attempts
  // (a real sleep when empty).
  RenameFn rename;
  SleepFn sleep;
};

// Writes `bytes` to the temporary sibling (created, or truncated when it is the shared name) and
// renames it over `target` with up to RENAME_ATTEMPTS attempts. A failure to write the temporary
// file is returned at once (whatever was written of a shared-name file stays; a unique one is
// removed); a final rename failure removes the temporary file and returns the rename's error. The
// errors are the operating system's, without added context.
Status atomic_write(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                    const WriteOptions& options = {});
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    const WriteOptions& options = {});

// Creates `dir` and its missing ancestors; the directories it creates get exactly `mode` (0700
// for directories that hold secrets), existing ones are left as they are.
Status create_dirs(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace qor::atomic
