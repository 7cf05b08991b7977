// The session hub: the attach rules, and the writer threads that feed each attached client with
// the output it numbers and keeps.

#include "broker/hub.h"

#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "broker/threads.h"
#include "ipc/codec.h"
#include "ipc/frame.h"
#include "ipc/msg.h"

namespace qor::broker {
namespace {

using transport::ConnWriterRef;

// The encoded frame of an event built once for several queues; nothing when it cannot be
// encoded (it is then lost, as when a queue refuses it).
SharedFrame share(const frame::Envelope& env) {
  auto frame = codec::encode_shared(env);
  return frame ? std::move(*frame) : SharedFrame();
}

// The encoding buffer kept between chunks stays below this (an output reader's chunk, as an
// "output" frame, is far smaller).
constexpr size_t kKeptScratch = 64 * 1024;

// Raises `resume_seq` to `to`, never lowering it.
void raise_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t to) {
  uint64_t cur = resume_seq.load(std::memory_order_acquire);
  while (cur < to &&
         !resume_seq.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
}

// Moves `resume_seq` past `seq` only when it stands exactly at `seq`: a chunk the controller
// missed earlier keeps it where the gap is.
void advance_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t seq) {
  uint64_t expected = seq;
  resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel);
}

// A writer thread of the hub for one client; a thread the system refuses refuses that attach.
std::expected<feed::FeedRef, std::string> start_writer_thread(std::string name,
                                                              const ConnWriterRef& writer,
                                                              size_t depth, feed::Hooks hooks) {
  auto started =
      feed::Feed::start(std::move(name), writer,
                        feed::Limits::session_client(depth, WRITER_BATCH_BYTES, WRITER_LINGER),
                        std::move(hooks));
  if (started) return std::move(*started);
  return std::unexpected(
      refuse_thread("a session writer thread", "refusing that attach", started.error()));
}

// The "output" frame of a kept chunk, into `frame`; false for a chunk sent to no one.
bool replay_frame(std::string& frame, uint64_t session_id, const OutputChunk& chunk) {
  if (!chunk.bytes) return false;  // too large for a frame
  const std::string_view bytes = chunk.bytes.view();
  const bool made = msg::encode_output_frame(
                        frame, session_id, chunk.seq,
                        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                        .has_value();
  if (frame.capacity() > kKeptScratch) frame.shrink_to_fit();
  return made;
}

// The controller's replay, written before its queue, abandoned as soon as a newer controller is
// installed: its own replay covers the same history. Each chunk's frame is made as it is sent.
struct ControllerReplay {
  uint64_t session_id;
  std::vector<OutputChunk> snapshot;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t my_generation;

  bool operator()(transport::ConnWriter& writer) const {
    std::string frame;
    for (const OutputChunk& chunk : snapshot) {
      if (!replay_frame(frame, session_id, chunk)) continue;
      auto locked = writer.lock();
      if (!locked) return false;
      // Newer, not merely other: the thread starts before its generation is published, so
      // that a thread the system refuses leaves the present controller's replay untouched.
      if (generation->load(std::memory_order_acquire) > my_generation) return false;
      if (!std::move(*locked).write_encoded(frame)) return false;
      raise_resume_seq(*resume_seq, chunk.seq + 1);
    }
    // Live from here: what was queued is written even after this installation was replaced.
    return true;
  }
};

// A viewer's start: the size, then the history from its cursor, whole however long unless the
// viewer is evicted meanwhile. One chunk at a time is taken from the hold, so that the rest can
// be let go of while this thread waits on its client.
struct ViewerReplay {
  uint64_t session_id;
  frame::Envelope size;
  std::shared_ptr<ReplayHold> hold;

  bool operator()(transport::ConnWriter& writer) const {
    if (!writer.send_unbounded(size)) {
      hold->drop();
      return false;
    }
    std::string frame;
    // The viewer's reading is judged by the bytes its socket takes, as it takes them.
    const transport::ConnWriter::Progress progress = [this](size_t taken) {
      return hold->progressed(taken);
    };
    while (std::optional<OutputChunk> chunk = hold->take()) {
      if (replay_frame(frame, session_id, *chunk) &&
          !writer.send_encoded_unbounded_reporting(frame, progress)) {
        hold->drop();
        return false;
      }
    }
    hold->drop();  // out, or dropped: its place in the ledger goes
    return true;
  }
};

}  // namespace

SessionHub::SessionHub(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
                       uint16_t cols, Clock clock, perch::EnvLookup env,
                       std::shared_ptr<ReplayLedger> ledger)
    : session_id_(session_id),
      rows_(rows),
      cols_(cols),
      history_(capacity),
      controller_generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      clock_(std::move(clock)),
      info_(std::make_shared<InfoRecorder>(std::move(endpoint), std::move(env))),
      ledger_(std::move(ledger)) {}

// Dropping the entries closes their feeds: every writer thread drains and ends.
SessionHub::~SessionHub() = default;

AttachResult SessionHub::attach(const ConnWriterRef& writer, uint64_t from_seq,
                                attach::AttachIntent intent, const std::optional<std::string>& by) {
  using attach::AttachIntent;
  using Outcome = msg::SubscribeOutcome;
  auto as_viewer = [&]() -> AttachResult {
    if (StartResult added = add_viewer(writer, from_seq); !added) {
      return std::unexpected(std::move(added.error()));
    }
    record_viewer_count();
    return Outcome::Viewer{};
  };
  auto as_controller = [&](Outcome outcome) -> AttachResult {
    if (StartResult set = set_controller(writer, by, from_seq); !set) {
      return std::unexpected(std::move(set.error()));
    }
    return outcome;
  };
  if (intent == AttachIntent::Viewer) {
    if (viewers_.size() >= VIEWER_CAP) {
      return Outcome::BusyControlled{std::string(kViewerCapReached)};
    }
    return as_viewer();
  }
  if (!controller_ || controller_->by == by) return as_controller(Outcome::Controller{});
  // A subscriber without an identity cannot contest a controller that has one: it watches.
  if (!by) return as_viewer();
  if (!controller_->by) return as_controller(Outcome::Controller{});
  if (intent == AttachIntent::Take) {
    // The new controller's thread first: a take the system refuses leaves the present
    // controller undisturbed and untold.
    auto started = start_controller(writer, from_seq);
    if (!started) return std::unexpected(std::move(started.error()));
    if (SharedFrame displaced = share(msg::displaced_frame(session_id_, *by))) {
      (void)controller_->queue->offer(displaced);
    }
    install_controller(std::move(*started), writer, by);
    return Outcome::TookControl{};
  }
  return Outcome::BusyControlled{*controller_->by};
}

std::expected<SessionHub::StartedController, std::string> SessionHub::start_controller(
    const ConnWriterRef& writer, uint64_t from_seq) {
  uint64_t generation = controller_generation_->load(std::memory_order_acquire);
  if (generation == std::numeric_limits<uint64_t>::max()) fatal("controller generation overflow");
  ++generation;
  feed::Hooks hooks;
  hooks.begin = ControllerReplay{session_id_, history_.since(from_seq), resume_seq_,
                                 controller_generation_, generation};
  hooks.written = [resume_seq = resume_seq_](std::span<const uint64_t> seqs) {
    for (uint64_t seq : seqs) advance_resume_seq(*resume_seq, seq);
  };
  auto started = start_writer_thread("qor-sess-ctl", writer, CONTROLLER_QUEUE_DEPTH,
                                     std::move(hooks));
  if (!started) return std::unexpected(std::move(started.error()));
  return StartedController{feed::ClosingFeed(std::move(*started)), generation};
}

void SessionHub::install_controller(StartedController started, const ConnWriterRef& writer,
                                    std::optional<std::string> by) {
  controller_.reset();
  // An older replay stops at its next frame; the new thread, started with this generation,
  // goes on.
  controller_generation_->store(started.generation, std::memory_order_release);
  controller_ = AttachedController{std::move(started.queue), std::move(by), clock_(), writer};
  record_driven_by();
}

StartResult SessionHub::set_controller(const ConnWriterRef& writer, std::optional<std::string> by,
                                       uint64_t from_seq) {
  auto started = start_controller(writer, from_seq);
  if (!started) return std::unexpected(std::move(started.error()));
  install_controller(std::move(*started), writer, std::move(by));
  return {};
}

StartResult SessionHub::add_viewer(const ConnWriterRef& writer, uint64_t from_seq) {
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReplayHold> replay = ledger_->hold(history_.since(from_seq));
  feed::Hooks hooks;
  // The replay goes to the thread directly, not through the queue, so it is delivered whole.
  hooks.begin = ViewerReplay{session_id_, msg::size_frame(session_id_, rows_, cols_), replay};
  // The hub sets the flag before it closes the feed, so it is seen once the queue is drained.
  hooks.finish = [evicted, session_id = session_id_](transport::ConnWriter& w) {
    if (evicted->load(std::memory_order_acquire)) {
      (void)w.send_unbounded(msg::viewer_evicted_frame(session_id));
    }
  };
  auto started = start_writer_thread("qor-sess-view", writer, VIEWER_QUEUE_DEPTH,
                                     std::move(hooks));
  if (!started) {
    replay->drop();
    return std::unexpected(std::move(started.error()));
  }
  replay->attach(*started, evicted);
  viewers_.push_back(AttachedViewer{feed::ClosingFeed(std::move(*started)), writer,
                                    std::move(evicted), std::move(replay)});
  return {};
}

// An offer that cannot allocate its queue's place is a refusal like any other: the client misses
// that frame, and the hub stays whole.
static feed::Offer offer_or_refuse(feed::Feed& queue, const SharedFrame& frame,
                            std::optional<uint64_t> mark = std::nullopt) {
  try {
    return queue.offer(frame, mark);
  } catch (const std::bad_alloc&) {
    return feed::Offer::Full;
  }
}

void SessionHub::offer_to_viewers(const SharedFrame& frame) {
  bool refused = false;
  for (AttachedViewer& viewer : viewers_) {
    if (offer_or_refuse(*viewer.queue, frame) != feed::Offer::Queued) {
      viewer.evicted->store(true, std::memory_order_release);
      refused = true;
    }
  }
  if (!refused) return;
  // Only the viewers just refused (or evicted for the replay budget) carry the flag: an evicted
  // entry never outlives this call.
  std::erase_if(viewers_, [](AttachedViewer& v) {
    if (!v.evicted->load(std::memory_order_acquire)) return false;
    let_go(v);
    return true;  // erasing closes its feed
  });
  record_viewer_count();
}

void SessionHub::let_go(AttachedViewer& viewer) {
  if (viewer.replay->drop()) viewer.queue->discard_pending();
}

std::optional<uint64_t> SessionHub::push_output(std::span<const uint8_t> bytes) {
  // Two allocations of the chunk: its bytes, which the history and every replay share, and its
  // frame, which every queue shares. A chunk too large for one frame (never one of the output
  // reader's) is numbered, kept empty and offered to no one. Both are made before the chunk is
  // numbered, so that a failed allocation leaves the hub as it was.
  const uint64_t seq = history_.next_seq();
  const bool attached = controller_ || !viewers_.empty();
  SharedFrame frame;
  ChunkBytes kept;
  if (msg::encode_output_frame(scratch_, session_id_, seq, bytes)) {
    kept = ChunkBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (attached) frame = SharedFrame(scratch_);
  }
  if (scratch_.capacity() > kKeptScratch) std::string().swap(scratch_);
  history_.push(std::move(kept));
  if (!frame) return std::nullopt;
  if (!viewers_.empty()) offer_to_viewers(frame);

  auto now = clock_();
  uint64_t generation = controller_generation_->load(std::memory_order_acquire);
  if (!controller_) return std::nullopt;
  switch (offer_or_refuse(*controller_->queue, frame, seq)) {
    case feed::Offer::Queued:
      controller_->last_accepted = now;
      return std::nullopt;
    case feed::Offer::Closed:
      return generation;
    case feed::Offer::Full: {
      // A clock that went backwards counts as no time at all.
      auto stalled = now > controller_->last_accepted ? now - controller_->last_accepted
                                                      : std::chrono::steady_clock::duration{0};
      if (stalled >= CONTROLLER_STALL_LIMIT) return generation;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void SessionHub::drop_controller_if(uint64_t generation) {
  if (controller_generation_->load(std::memory_order_acquire) == generation) drop_controller();
}

void SessionHub::drop_controller() {
  if (!controller_) return;
  controller_.reset();  // closes its queue; its thread writes what is queued, then ends
  record_driven_by();
}

void SessionHub::set_size(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  if (SharedFrame frame = share(msg::size_frame(session_id_, rows, cols))) offer_to_viewers(frame);
}

void SessionHub::detach(const ConnWriterRef& writer) {
  if (is_controller(writer)) drop_controller();
  // A viewer that leaves lets go of the replay it has not taken; it is not told anything.
  size_t removed = std::erase_if(viewers_, [&](const AttachedViewer& v) {
    if (v.writer != writer) return false;
    v.replay->drop();
    return true;
  });
  if (removed > 0) record_viewer_count();
}

std::vector<ConnWriterRef> SessionHub::all_writers() const {
  std::vector<ConnWriterRef> out;
  out.reserve(viewers_.size() + 1);
  if (controller_) out.push_back(controller_->writer);
  for (const AttachedViewer& viewer : viewers_) out.push_back(viewer.writer);
  return out;
}

bool SessionHub::is_controller(const ConnWriterRef& writer) const {
  return controller_ && controller_->writer == writer;
}

std::optional<std::string> SessionHub::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

void SessionHub::record_driven_by() { info_->note_driven_by(controller_by()); }

void SessionHub::record_viewer_count() {
  info_->note_viewer_count(viewers_.size() > std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(viewers_.size()));
}

}  // namespace qor::broker
