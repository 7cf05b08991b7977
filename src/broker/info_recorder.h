// The fields of a session's info.json record that follow its attached clients, `driven_by` and
// `viewer_count`, kept in step without making anyone wait for the record's file lock.
//
//   auto info = std::make_shared<InfoRecorder>(endpoint, perch::process_env());
//   info->note_viewer_count(2);                 // under the hub's mutex: only noted
//   info->flush(info::INFO_LOCK_WAIT);          // later, with no lock of the broker held
//
// A change is noted at once and written by `flush`, which waits for the record's file lock no
// longer than it is told. A write that cannot have the lock in time is skipped (with one
// "SESSION_INFO_SKIPPED" line when the caller waited) and its fields stay pending; a thread of
// the recorder's own then waits for the lock's release (each wait bounded by
// `info::INFO_LOCK_WAIT`, for as long as the recorder lives and something is pending) and writes
// them as soon as it has the lock, so that the record does not lag until the session's next
// change. One flush writes at a time: a flush that finds another running leaves its fields to
// that one, which writes again before it ends when something changed meanwhile.
//
// Every error but a held lock is dropped with the change, as a record that cannot be updated is
// left alone; a session without an endpoint name, or whose name is not one plain path component,
// touches no file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"
#include "store/perch.h"

namespace qor::broker {

// Safe to share between threads; holds no lock of the broker while it waits. Made shared
// (`std::make_shared`), since the retrying thread holds it weakly.
class InfoRecorder : public std::enable_shared_from_this<InfoRecorder> {
 public:
  InfoRecorder(std::string endpoint, perch::EnvLookup env)
      : endpoint_(std::move(endpoint)), env_(std::move(env)) {}

  void note_driven_by(std::optional<std::string> by) QOR_EXCLUDES(m_);
  void note_viewer_count(uint32_t count) QOR_EXCLUDES(m_);

  // Writes the pending fields, waiting at most `lock_wait` for the record's lock (zero: only
  // when it is free at once). Errors other than a held lock are dropped with the change, as a
  // record that cannot be updated is left alone.
  void flush(std::chrono::milliseconds lock_wait) QOR_EXCLUDES(m_);

  // Whether a change waits to be written.
  bool pending() const QOR_EXCLUDES(m_);
  // How many changes were noted so far.
  uint64_t changes() const QOR_EXCLUDES(m_);

 private:
  // What `flush` does; true when a held lock made it skip.
  bool flush_once(std::chrono::milliseconds lock_wait, bool quiet) QOR_EXCLUDES(m_);
  // Starts the thread that writes the skipped fields once the lock is released, unless one runs.
  void retry_on_release() QOR_EXCLUDES(m_);

  const std::string endpoint_;
  const perch::EnvLookup env_;
  mutable AnnotatedMutex m_;
  // Told when a flush ends, for the retrying thread that found one running.
  CondVar flushed_;
  std::optional<std::string> driven_by_ QOR_GUARDED_BY(m_);
  uint32_t viewer_count_ QOR_GUARDED_BY(m_) = 0;
  bool driven_by_pending_ QOR_GUARDED_BY(m_) = false;
  bool viewer_count_pending_ QOR_GUARDED_BY(m_) = false;
  bool flushing_ QOR_GUARDED_BY(m_) = false;
  bool retrying_ QOR_GUARDED_BY(m_) = false;
  uint64_t changes_ QOR_GUARDED_BY(m_) = 0;
};

}  // namespace qor::broker
