// A session's hub: it numbers the program's output from 0, keeps the last chunks for replay, and
// fans every chunk out to the session's attached clients, at most one controller (who drives the
// session) and any number of viewers (who watch it).
//
//   Mutex<SessionHub> hub(session_id, HISTORY_CAPACITY, endpoint, rows, cols);
//   hub.lock()->set_controller(writer, std::nullopt, 0);       // the spawning client
//   auto outcome = hub.lock()->attach(other, from_seq, AttachIntent::Viewer, std::nullopt);
//   if (auto gen = hub.lock()->push_output(chunk)) hub.lock()->drop_controller_if(*gen);
//
// Every attached client is fed by a writer thread of its own through a bounded queue (a
// `feed::Feed`), so the thread that reads the program's output only ever offers to queues and
// never waits for a client. Each chunk's "output" frame is encoded once, and that one allocation
// is what the history keeps and every queue and replay shares; a writer thread writes what has
// gathered in its queue as one write. A viewer whose queue refuses a frame is evicted at once (it
// is told "viewer_evicted" after the frames already queued for it); a controller is given a grace
// period instead: it keeps its slot, missing the chunks it had no room for, until its queue has
// refused for 5 seconds since it last accepted one, and is then dropped. The chunks a controller
// missed stay in the history: `resume_seq` is the first one it has not received in order, so a
// controller that comes back with `from_seq` = `resume_seq` gets exactly what it missed.
//
// Every operation but the constructor is called with the hub's mutex held by the caller. The
// writer threads never take it: they share only the client's `ConnWriter` (locked for one frame at
// a time), the controller generation (read) and `resume_seq` (raised by compare-and-swap). A
// replaced controller's thread notices the new generation at its next replayed frame and ends; in
// its live phase it still writes what was queued for it before the change, then ends.
//
// A viewer's replay is held in a `ReplayLedger` until it is written: viewers that do not read can
// make the broker keep no more than its budget, in all, however many attach. A viewer evicted
// while still in its replay (its queue full, or for the budget) lets go of the rest of it and of
// its queue at once, and is told "viewer_evicted" after the frame it was being written.
//
// A writer thread that cannot be started (the system is out of threads or memory) refuses that
// one attach: the operation fails with the text of why and the hub is as it was before the call.
//
// The hub keeps the session's info.json fields `driven_by` and `viewer_count` in step with its
// controller and viewers, through its `InfoRecorder`. Under the hub's mutex a change is only
// noted: the file is read, written and renamed by the broker's paths once they have released it
// (and hold no other lock of the broker), with the bounded wait for the record's file lock, so
// that neither the output reader, which takes the hub's mutex for every chunk, nor a client waits
// behind the file. Every other error is ignored; a session without an endpoint name, or whose
// name is not one plain path component, touches no file.
//
// A failed allocation inside `push_output` leaves the hub whole: a chunk whose frame cannot be
// made is not kept, and a client whose queue cannot take it misses it as if its queue were full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "ipc/attach.h"
#include "ipc/codec.h"
#include "ipc/conn_writer.h"
#include "ipc/feed.h"
#include "ipc/frame.h"
#include "ipc/msg_session.h"
#include "store/perch.h"

namespace qor::broker {

// The number of output chunks every session keeps for late subscribers.
inline constexpr size_t HISTORY_CAPACITY = 4096;
inline constexpr size_t CONTROLLER_QUEUE_DEPTH = 4096;
inline constexpr size_t VIEWER_QUEUE_DEPTH = 256;
// Viewers a session takes from subscribers that ask to view.
inline constexpr size_t VIEWER_CAP = 32;
// How long a controller's queue may keep refusing before the controller is dropped.
inline constexpr std::chrono::seconds CONTROLLER_STALL_LIMIT{5};
// The `by` of the refusal of a viewer beyond the cap.
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

// One or more whole frames, encoded once and shared by the history, every queue and every replay.
using codec::SharedFrame;

// One numbered chunk of output, kept as its "output" frame: the frame a live client is sent is
// the one a replay sends, so the history keeps nothing else. Empty for a chunk too large for a
// frame (never one of the output reader's), which is numbered but sent to no one.
struct OutputChunk {
  uint64_t seq = 0;
  SharedFrame frame;
};

// The retained output, oldest first, at most `capacity` chunks whatever their sizes; sequence
// numbers are consecutive from 0 in order of arrival.
class OutputHistory {
 public:
  explicit OutputHistory(size_t capacity) : capacity_(capacity) {}

  // Appends the next chunk (its frame made for number `next_seq()`) and drops the oldest beyond
  // the capacity. Returns its number. Running out of sequence numbers is a broken invariant.
  uint64_t push(SharedFrame frame);
  // Every chunk whose number is at least `from_seq`, oldest first.
  std::vector<OutputChunk> since(uint64_t from_seq) const;

  size_t size() const { return chunks_.size(); }
  // The number the next chunk gets.
  uint64_t next_seq() const { return next_seq_; }
  // The newest chunk; the history must not be empty.
  const OutputChunk& back() const { return chunks_.back(); }

 private:
  size_t capacity_;
  uint64_t next_seq_ = 0;
  std::deque<OutputChunk> chunks_;
};

// The most bytes of queued frames a writer thread gathers into one write to its client.
inline constexpr size_t WRITER_BATCH_BYTES = 256 * 1024;
// How long a writer thread that has emptied its queue lets more frames gather before it waits
// on the queue again. A client in a burst of output then costs the output reader one wake-up
// per pause rather than one per chunk; a lone frame is written at once all the same.
inline constexpr std::chrono::microseconds WRITER_LINGER{2000};

// The info.json fields a hub keeps in step, `driven_by` and `viewer_count`: a change is noted
// at once and written by `flush`, which waits for the record's file lock no longer than it is
// told. A write that cannot have the lock in time is skipped (with one "SESSION_INFO_SKIPPED"
// line when the caller waited) and its fields stay pending; a thread of the recorder's own then
// waits for the lock's release (each wait bounded by `info::INFO_LOCK_WAIT`, for as long as the
// recorder lives and something is pending) and writes them as soon as it has the lock, so that
// the record does not lag until the session's next change. One flush writes at a time: a flush
// that finds another running leaves its fields to that one, which writes again before it ends
// when something changed meanwhile. Safe to share between threads; holds no lock of the broker
// while it waits. Made shared (`std::make_shared`), since the retrying thread holds it weakly.
class InfoRecorder : public std::enable_shared_from_this<InfoRecorder> {
 public:
  InfoRecorder(std::string endpoint, perch::EnvLookup env)
      : endpoint_(std::move(endpoint)), env_(std::move(env)) {}

  void note_driven_by(std::optional<std::string> by);
  void note_viewer_count(uint32_t count);

  // Writes the pending fields, waiting at most `lock_wait` for the record's lock (zero: only
  // when it is free at once). Errors other than a held lock are dropped with the change, as a
  // record that cannot be updated is left alone.
  void flush(std::chrono::milliseconds lock_wait);

  // Whether a change waits to be written.
  bool pending() const;
  // How many changes were noted so far.
  uint64_t changes() const;

 private:
  // What `flush` does; true when a held lock made it skip.
  bool flush_once(std::chrono::milliseconds lock_wait, bool quiet);
  // Starts the thread that writes the skipped fields once the lock is released, unless one runs.
  void retry_on_release();

  const std::string endpoint_;
  const perch::EnvLookup env_;
  mutable std::mutex m_;
  std::optional<std::string> driven_by_;
  uint32_t viewer_count_ = 0;
  bool driven_by_pending_ = false;
  bool viewer_count_pending_ = false;
  bool flushing_ = false;
  bool retrying_ = false;
  uint64_t changes_ = 0;
};

// The most bytes of replay that viewers may hold, all sessions together, before they have been
// written to them: what viewers that do not read can make the broker keep.
inline constexpr size_t REPLAY_HOLD_BUDGET = 32 * 1024 * 1024;
// How long a viewer's replay may make no progress before it counts as not reading, and may be
// evicted to make room in the budget.
inline constexpr std::chrono::milliseconds REPLAY_IDLE_LIMIT{1000};

class ReplayLedger;

// One viewer's replay that has not been written yet, kept by its writer thread and counted in a
// `ReplayLedger`. The writer takes one chunk at a time (`take`), so what it has not taken can be
// let go of from another thread (`drop`) while it waits on its client.
class ReplayHold {
 public:
  ReplayHold(std::shared_ptr<ReplayLedger> ledger, std::vector<OutputChunk> chunks, size_t bytes,
             std::chrono::steady_clock::time_point now);
  ReplayHold(const ReplayHold&) = delete;
  ReplayHold& operator=(const ReplayHold&) = delete;
  ~ReplayHold();

  // The next chunk's frame, uncounted from here on; nothing once the replay is out or dropped.
  std::optional<SharedFrame> take();
  // The frame taken last has been written: the viewer reads.
  void progressed();
  // Lets go of what is left and of the hold's place in the ledger. True when something was still
  // left (the viewer was still in its replay).
  bool drop();

  // For the ledger's eviction: the viewer's feed and its evicted flag.
  void attach(std::weak_ptr<feed::Feed> feed, std::shared_ptr<std::atomic<bool>> evicted);

 private:
  friend class ReplayLedger;
  const std::shared_ptr<ReplayLedger> ledger_;
  std::mutex m_;
  std::deque<OutputChunk> left_;
  size_t bytes_ = 0;
  bool dropped_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  std::weak_ptr<feed::Feed> feed_;
  std::shared_ptr<std::atomic<bool>> evicted_;
};

// The replays of every viewer not yet written, in the order they began, and the bytes they hold
// against a budget. A replay that would pass the budget first evicts, oldest first, the viewers
// whose replay has not moved for the idle limit: each is told "viewer_evicted" once it reads
// again, after the frame it was being written, and what it held goes at once. A viewer whose
// replay moves is never evicted for it, however large: it is let in, and the budget is enforced
// again (`enforce`, with each chunk of output) once others have been idle long enough. Safe to
// share between threads; its lock is taken under a hub's, and a feed's under it.
class ReplayLedger : public std::enable_shared_from_this<ReplayLedger> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ReplayLedger(size_t budget, std::chrono::steady_clock::duration idle_limit,
               Clock clock = std::chrono::steady_clock::now)
      : budget_(budget), idle_limit_(idle_limit), clock_(std::move(clock)) {}

  // A hold of `chunks` for a new viewer, made room for as far as viewers that do not read allow.
  std::shared_ptr<ReplayHold> hold(std::vector<OutputChunk> chunks);
  // Evicts viewers that do not read while the budget is passed.
  void enforce();

  size_t held_bytes() const { return held_.load(std::memory_order_acquire); }
  size_t budget() const { return budget_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  friend class ReplayHold;
  // Evicts idle holds, oldest first, until `incoming` more bytes fit; under `m_`. Returns the
  // feeds to close once `m_` is released.
  std::vector<std::shared_ptr<feed::Feed>> evict_locked(size_t incoming);
  void forget(ReplayHold* hold);

  const size_t budget_;
  const std::chrono::steady_clock::duration idle_limit_;
  const Clock clock_;
  std::mutex m_;
  std::deque<std::weak_ptr<ReplayHold>> holds_;
  std::atomic<size_t> held_{0};
};

// The ledger of the whole process, with REPLAY_HOLD_BUDGET and REPLAY_IDLE_LIMIT.
const std::shared_ptr<ReplayLedger>& process_replay_ledger();

// The outcome of an attach, or why it was refused.
using AttachResult = std::expected<msg::SubscribeOutcome, std::string>;
// Success, or why a writer thread could not be started.
using StartResult = std::expected<void, std::string>;

class SessionHub {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A hub with no controller, no viewers and no history. `clock` (monotonic time, for the
  // controller's stall rule) and `env` (where the session's info.json is found) are seams for
  // tests.
  SessionHub(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
             uint16_t cols, Clock clock = std::chrono::steady_clock::now,
             perch::EnvLookup env = perch::process_env(),
             std::shared_ptr<ReplayLedger> ledger = process_replay_ledger());
  ~SessionHub();
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  // Attaches a subscriber by these rules, the first that applies winning (two `by` are the same
  // when both are absent or both equal byte for byte):
  //   1. intent viewer: a viewer while fewer than VIEWER_CAP are attached, else busy_controlled
  //      "viewer cap reached";
  //   2. no controller: the controller;
  //   3. the controller's `by` is the request's: the controller, replacing it silently;
  //   4. the request has no `by`: a viewer, whatever the cap;
  //   5. the controller has no `by`: the controller, replacing it silently;
  //   6. intent take: the present controller is told "displaced" (queued behind what it has
  //      yet to write; lost when its queue is full), the request becomes controller: took_control;
  //   7. intent control: busy_controlled with the controller's `by`; nothing changes.
  // A writer thread that cannot be started fails the attach and changes nothing (a take then
  // tells the present controller nothing).
  [[nodiscard]] AttachResult attach(const transport::ConnWriterRef& writer, uint64_t from_seq,
                                    attach::AttachIntent intent,
                                    const std::optional<std::string>& by);

  // Installs `writer` as the controller in place of any present one, with a new generation and a
  // writer thread that first replays the history from `from_seq`. When that thread cannot be
  // started, fails and keeps the present controller.
  [[nodiscard]] StartResult set_controller(const transport::ConnWriterRef& writer,
                                           std::optional<std::string> by, uint64_t from_seq);
  // Adds one viewer entry, whose writer thread first writes a "size" frame and the history from
  // `from_seq` (whole, however long), then live frames. Does not update info.json. When the
  // thread cannot be started, fails and adds nothing.
  [[nodiscard]] StartResult add_viewer(const transport::ConnWriterRef& writer, uint64_t from_seq);

  // Numbers and keeps one chunk and offers it to every client: its frame is encoded once, into
  // one allocation that the history and every queue share. Evicts the viewers that refuse it.
  // Returns the controller generation to drop when the controller's writer thread has ended or its
  // queue has been refusing for CONTROLLER_STALL_LIMIT; the caller drops it with
  // `drop_controller_if` after releasing and retaking the hub's mutex.
  std::optional<uint64_t> push_output(std::span<const uint8_t> bytes);
  // Drops the controller only while `generation` is still the current one.
  void drop_controller_if(uint64_t generation);
  void drop_controller();

  // Stores the size and tells every viewer (not the controller) with a "size" frame, evicting
  // the viewers that refuse it.
  void set_size(uint16_t rows, uint16_t cols);
  // Removes `writer` as controller and every viewer entry of it, without "viewer_evicted".
  void detach(const transport::ConnWriterRef& writer);

  // The controller's writer first, then every viewer's, one per entry.
  std::vector<transport::ConnWriterRef> all_writers() const;
  bool is_controller(const transport::ConnWriterRef& writer) const;
  std::optional<std::string> controller_by() const;
  uint64_t resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }

  uint64_t session_id() const { return session_id_; }
  size_t viewer_count() const { return viewers_.size(); }
  const OutputHistory& history() const { return history_; }
  uint64_t controller_generation() const {
    return controller_generation_->load(std::memory_order_acquire);
  }

  // The info.json updates of the controller's `by` and of the viewer count: noted only, for the
  // caller to flush once it has released the hub's mutex.
  void record_driven_by();
  void record_viewer_count();
  // What brings info.json up to date; the caller flushes it with `info::INFO_LOCK_WAIT` after
  // releasing the hub's mutex (and every other lock of the broker).
  const std::shared_ptr<InfoRecorder>& info_recorder() const { return info_; }
  // Where the viewers' replays are counted.
  const std::shared_ptr<ReplayLedger>& replay_ledger() const { return ledger_; }

 private:
  // Each entry's feed is closed when the entry goes: its thread writes what is queued, then ends.
  struct AttachedController {
    feed::ClosingFeed queue;
    std::optional<std::string> by;
    std::chrono::steady_clock::time_point last_accepted;
    transport::ConnWriterRef writer;
  };
  struct AttachedViewer {
    feed::ClosingFeed queue;
    transport::ConnWriterRef writer;
    std::shared_ptr<std::atomic<bool>> evicted;
    std::shared_ptr<ReplayHold> replay;
  };
  // Lets go of an evicted viewer's replay and, when it was still in it, of the frames queued
  // behind it, which it could never make sense of.
  static void let_go(AttachedViewer& viewer);

  // Offers `frame` to every viewer and evicts those that refuse it.
  void offer_to_viewers(const SharedFrame& frame);
  // A controller writer thread started for the next generation, not yet installed.
  struct StartedController {
    feed::ClosingFeed queue;
    uint64_t generation;
  };
  std::expected<StartedController, std::string> start_controller(
      const transport::ConnWriterRef& writer, uint64_t from_seq);
  void install_controller(StartedController started, const transport::ConnWriterRef& writer,
                          std::optional<std::string> by);

  uint64_t session_id_;
  uint16_t rows_;
  uint16_t cols_;
  OutputHistory history_;
  std::optional<AttachedController> controller_;
  // In order of attachment; a vector, since the output reader walks it for every chunk.
  std::vector<AttachedViewer> viewers_;
  std::shared_ptr<std::atomic<uint64_t>> controller_generation_;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq_;
  // Where each chunk's frame is encoded before its one shared copy is made; kept from chunk to
  // chunk.
  std::string scratch_;
  Clock clock_;
  std::shared_ptr<InfoRecorder> info_;
  std::shared_ptr<ReplayLedger> ledger_;
};

}  // namespace qor::broker
