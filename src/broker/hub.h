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
// The output is numbered and kept in an `OutputHistory` (broker/output_history.h). A viewer's
// replay is held in a `ReplayLedger` (broker/replay_ledger.h) until it is written: viewers that do
// not read can make the broker keep no more than its budget, in all, however many attach. A viewer
// evicted while still in its replay (its queue full, or for the budget) lets go of the rest of it
// and of its queue at once, and is told "viewer_evicted" after the frame it was being written.
//
// A writer thread that cannot be started (the system is out of threads or memory) refuses that
// one attach: the operation fails with the text of why and the hub is as it was before the call.
//
// The hub keeps the session's info.json fields `driven_by` and `viewer_count` in step with its
// controller and viewers, through its `InfoRecorder` (broker/info_recorder.h). Under the hub's
// mutex a change is only noted: the file is read, written and renamed by the broker's paths once
// they have released it (and hold no other lock of the broker), with the bounded wait for the
// record's file lock, so that neither the output reader, which takes the hub's mutex for every
// chunk, nor a client waits behind the file. Every other error is ignored; a session without an
// endpoint name, or whose name is not one plain path component, touches no file.
//
// A failed allocation inside `push_output` leaves the hub whole: a chunk whose frame cannot be
// made is not kept, and a client whose queue cannot take it misses it as if its queue were full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/info_recorder.h"
#include "broker/output_history.h"
#include "broker/replay_ledger.h"
#include "ipc/attach.h"
#include "ipc/conn_writer.h"
#include "ipc/feed.h"
#include "ipc/msg_session.h"
#include "store/perch.h"

namespace qor::broker {

inline constexpr size_t CONTROLLER_QUEUE_DEPTH = 4096;
inline constexpr size_t VIEWER_QUEUE_DEPTH = 256;
// Viewers a session takes from subscribers that ask to view.
inline constexpr size_t VIEWER_CAP = 32;
// How long a controller's queue may keep refusing before the controller is dropped.
inline constexpr std::chrono::seconds CONTROLLER_STALL_LIMIT{5};
// The `by` of the refusal of a viewer beyond the cap.
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

// The most bytes of queued frames a writer thread gathers into one write to its client.
inline constexpr size_t WRITER_BATCH_BYTES = 256 * 1024;
// How long a writer thread that has emptied its queue lets more frames gather before it waits
// on the queue again. A client in a burst of output then costs the output reader one wake-up
// per pause rather than one per chunk; a lone frame is written at once all the same.
inline constexpr std::chrono::microseconds WRITER_LINGER{2000};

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
  // one allocation that every queue shares. Evicts the viewers that refuse it.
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
