// An exclusive lock on a whole file, held for as long as the lock file stays open.
//
// The lock is flock(2) LOCK_EX, not an fcntl record lock: two descriptors opened by one process
// exclude each other just as two processes do, so two threads that each open the file contend
// for it. Destroying the `FileLock` (or `release`) unlocks and closes the file; there is no
// separate unlock step.
//
// A lock held by another process is outside this one's control (a tool may stop while holding
// it), so a caller that must not be held up waits with `acquire_within` and gives up in time.
// That wait uses no signal and no thread: between tries it sleeps in the kernel on an inotify
// watch of the lock file, woken when any descriptor of the file is closed (which is how every
// holder lets go), and its bound is the sleep's own time-out.
//
// flock(2) hands a released lock to whichever contender runs first, so a holder that releases
// and locks again at once keeps winning against a waiter that the scheduler has not run yet.
// `acquire_in_turn` makes the hand-over fair: every writer first takes a second lock, the turn
// file, and keeps it only until it holds the lock itself. A waiter therefore holds the turn
// while it waits, and a holder coming back queues on the turn behind it; the waiter gets the
// lock next. Writers that lock the file without the turn still exclude each other and the
// others; they only lose the fairness.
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
  // woken by the closing of the file's descriptors, never a poll. When the lock is still held
  // elsewhere at the end: kind timed out, "<path>: locked elsewhere", and the file closed.
  //
  // Where the process can have no inotify instance (the per-user limit reached), the wait falls
  // back to trying every 1 to 20 ms, which is unfair to a waiter against a busy holder.
  static Result<FileLock> acquire_within(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit);

  // As `acquire_within`, with the fair hand-over through the turn file `turn` (opened and
  // created as the lock file, and likewise never written): the turn is taken first, the lock
  // next, and the turn let go as soon as the lock is held. `limit` bounds both waits together.
  // The lock file is opened first, so a missing directory is "<path>: ..." as above; a turn
  // still held at the end is "<path>: locked elsewhere" too, since the writer holding the turn
  // waits for this lock.
  static Result<FileLock> acquire_in_turn(const std::filesystem::path& path,
                                          const std::filesystem::path& turn,
                                          std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Unlocks and closes the file now. The unlock comes first so that the lock is already free
  // when a waiter is woken by the close.
  void release();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qor::platform
