// An exclusive lock on a whole file, held for as long as the lock file stays open.
//
// The lock is flock(2) LOCK_EX, not an fcntl record lock: two descriptors opened by one process
// exclude each other just as two processes do, so two threads that each open the file contend
// for it. Closing the descriptor (destroying the `FileLock`) releases the lock; there is no
// separate unlock step.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace qor::platform {

class FileLock {
 public:
  // Opens `path` for writing (created 0600 when absent, never truncated, never reached through a
  // symbolic link, close-on-exec) and waits, without a time limit, until this descriptor holds
  // the exclusive lock on the whole file. Each step's operating-system error is returned
  // unchanged: a missing directory gives not-found and creates nothing.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Closes the file now, which releases the lock.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qor::platform
