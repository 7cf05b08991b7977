// An exclusive lock on a whole file, held for as long as the lock file stays open.
//
// The lock is flock(2) LOCK_EX, not an fcntl record lock: two descriptors opened by one process
// exclude each other just as two processes do, so two threads that each open the file contend
// for it. Closing the descriptor (destroying the `FileLock`) releases the lock; there is no
// separate unlock step.
//
// A lock held by another process is outside this one's control (a tool may stop while holding
// it), so a caller that must not be held up waits with `acquire_within` and gives up in time.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "base/unique_fd.h"

namespace qor::platform {

class FileLock {
 public:
  // Opens `path` for writing (created 0600 when absent, never truncated, never reached through a
  // symbolic link, close-on-exec, without blocking) and waits, without a time limit, until this
  // descriptor holds the exclusive lock on the whole file. A lock file that is not a regular
  // file (a FIFO, a directory, a link) is an error at once (`open_regular_file`). Every error is
  // "<path>: <cause>" with the operating system's kind: a missing directory gives not-found and
  // creates nothing.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  // As `acquire`, but waits at most `limit` for the lock; a zero limit tries once. The wait is
  // the kernel's blocking one, woken at the release and ended at the bound by a timer's signal
  // to the calling thread (a real-time signal whose handler does nothing, installed at the
  // first wait), so that a busy holder that takes the lock again at once cannot starve a waiter
  // as a poll would. When the lock is still held elsewhere at the end: kind timed out,
  // "<path>: locked elsewhere", and the file closed.
  static Result<FileLock> acquire_within(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

  // Closes the file now, which releases the lock.
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qor::platform
