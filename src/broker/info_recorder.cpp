// The info.json recorder of a session: changes noted at once, written outside every lock of the
// broker, and retried on the record lock's release when a write had to skip.

#include "broker/info_recorder.h"

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/result.h"
#include "store/info.h"

namespace qor::broker {

void InfoRecorder::note_driven_by(std::optional<std::string> by) {
  std::lock_guard lock(m_);
  driven_by_ = std::move(by);
  driven_by_pending_ = true;
  ++changes_;
}

void InfoRecorder::note_viewer_count(uint32_t count) {
  std::lock_guard lock(m_);
  viewer_count_ = count;
  viewer_count_pending_ = true;
  ++changes_;
}

bool InfoRecorder::pending() const {
  std::lock_guard lock(m_);
  return driven_by_pending_ || viewer_count_pending_;
}

uint64_t InfoRecorder::changes() const {
  std::lock_guard lock(m_);
  return changes_;
}

void InfoRecorder::flush(std::chrono::milliseconds lock_wait) {
  if (flush_once(lock_wait, false)) retry_on_release();
}

bool InfoRecorder::flush_once(std::chrono::milliseconds lock_wait, bool quiet) {
  MutexLock lock(m_);
  if (flushing_) return false;  // the running flush writes this change too
  flushing_ = true;
  bool skipped = false;
  while (driven_by_pending_ || viewer_count_pending_) {
    // The fields as they stand now; a change noted while the file is written is written next.
    std::optional<std::optional<std::string>> by;
    std::optional<uint32_t> count;
    if (std::exchange(driven_by_pending_, false)) by = driven_by_;
    if (std::exchange(viewer_count_pending_, false)) count = viewer_count_;
    lock.unlock();
    Status written = info::update_session_info(endpoint_, env_, lock_wait, [&](info::InfoJson& r) {
      if (by) r.driven_by = *by;
      if (count) r.viewer_count = *count != 0 ? std::optional<uint32_t>(*count) : std::nullopt;
    });
    lock.lock();
    if (!written && written.error().kind == ErrorKind::TimedOut) {
      // Pending again, unless a newer value of the field is pending already.
      driven_by_pending_ = driven_by_pending_ || by.has_value();
      viewer_count_pending_ = viewer_count_pending_ || count.has_value();
      if (!quiet && lock_wait > std::chrono::milliseconds{0}) {
        eprint_line("SESSION_INFO_SKIPPED: " + endpoint_ + ": " + written.error().message +
                    " for " + std::to_string(lock_wait.count()) +
                    " ms; written as soon as the lock is released");
      }
      skipped = true;
      break;
    }
  }
  flushing_ = false;
  flushed_.notify_all();
  return skipped;
}

void InfoRecorder::retry_on_release() {
  {
    std::lock_guard lock(m_);
    if (retrying_) return;
    retrying_ = true;
  }
  std::weak_ptr<InfoRecorder> weak = weak_from_this();
  auto started = try_spawn_detached("qor-info-retry", [weak] {
    for (;;) {
      std::shared_ptr<InfoRecorder> self = weak.lock();
      if (!self) return;  // the session is gone
      // Each wait is the kernel's, woken by the release; a lock held on past it is waited for
      // again, with the recorder let go of in between.
      const bool skipped = self->flush_once(info::INFO_LOCK_WAIT, true);
      MutexLock lock(self->m_);
      if (!skipped && !self->flushing_ && !self->driven_by_pending_ &&
          !self->viewer_count_pending_) {
        self->retrying_ = false;
        return;
      }
      if (!skipped) {
        // Another flush runs: it writes, or skips and leaves the retrying to this thread, which
        // looks again once it has ended.
        const auto until = std::chrono::steady_clock::now() + info::INFO_LOCK_WAIT;
        while (self->flushing_) {
          if (!self->flushed_.wait_until(lock, until)) break;
        }
      }
    }
  });
  if (!started) {
    // No thread to spare: the session's next change writes it.
    std::lock_guard lock(m_);
    retrying_ = false;
  }
}

}  // namespace qor::broker
