// The session hub: output numbering and history, the attach rules, and the writer threads that
// feed each attached client.

#include "broker/hub.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "broker/threads.h"
#include "ipc/msg.h"
#include "store/info.h"

namespace qor::broker {
namespace {

using transport::ConnWriterRef;

// The encoded frame of an event built once for several queues; nothing when it cannot be
// encoded (it is then lost, as when a queue refuses it).
SharedFrame share(const frame::Envelope& env) {
  std::string frame;
  if (!codec::encode_frame(frame, env)) return {};
  return SharedFrame(frame);
}

// The encoding buffer kept between chunks stays below this (an output reader's chunk, as an
// "output" frame, is far smaller).
constexpr size_t kKeptScratch = 64 * 1024;

uint64_t next_counter(uint64_t& counter, std::string_view what) {
  if (counter == std::numeric_limits<uint64_t>::max()) fatal(std::string(what) + " overflow");
  return counter++;
}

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

// Writes one frame; false when the client is gone or its writer is poisoned.
bool write_one(const ConnWriterRef& writer, const frame::Envelope& env) {
  return writer->send(env).has_value();
}

StartResult start_writer_thread(std::string name, std::function<void()> body) {
  return start_or_refuse(std::move(name), "a session writer thread", "refusing that attach",
                         std::move(body));
}

// The frames a writer thread has taken from its queue for one write, in queue order.
class Batch {
 public:
  void add(SharedFrame frame) {
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  bool full() const { return bytes_ >= WRITER_BATCH_BYTES; }

  // Writes the frames as one gathered write, straight from their shared buffers, and empties
  // the batch; false when the client is gone or its writer is poisoned.
  bool write_to(transport::ConnWriter& writer) {
    runs_.clear();
    for (const SharedFrame& f : frames_) runs_.push_back(f.view());
    Status st = writer.send_encoded_gathered(runs_);
    runs_.clear();
    frames_.clear();
    bytes_ = 0;
    return st.has_value();
  }

 private:
  std::vector<SharedFrame> frames_;
  std::vector<std::string_view> runs_;
  size_t bytes_ = 0;
};

struct ControllerThread {
  uint64_t session_id;
  ConnWriterRef writer;
  std::vector<OutputChunk> snapshot;
  Receiver<ControllerMsg> queue;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t my_generation;

  void run() {
    // Replay, abandoned as soon as a newer controller is installed: its own replay covers the
    // same history. The kept frames are sent as they are.
    for (const OutputChunk& chunk : snapshot) {
      if (!chunk.frame) continue;  // too large for a frame: sent to no one
      auto locked = writer->lock();
      if (!locked) return;
      // Newer, not merely other: the thread starts before its generation is published, so
      // that a thread the system refuses leaves the present controller's replay untouched.
      if (generation->load(std::memory_order_acquire) > my_generation) return;
      if (!std::move(*locked).write_encoded(chunk.frame.view())) return;
      raise_resume_seq(*resume_seq, chunk.seq + 1);
    }
    snapshot.clear();
    snapshot.shrink_to_fit();
    // Live: what was queued is written even after this installation was replaced.
    Batch batch;
    std::vector<uint64_t> seqs;
    auto add = [&](ControllerMsg item) {
      batch.add(std::move(item.frame));
      if (item.output_seq) seqs.push_back(*item.output_seq);
      return !batch.full();
    };
    // What has gathered is taken under one hold of the queue's lock, the output reader's too.
    for (;;) {
      const RecvBatch got = queue.recv_batch(add);
      if (got.taken == 0) break;
      if (!batch.write_to(*writer)) return;
      for (uint64_t seq : seqs) advance_resume_seq(*resume_seq, seq);
      seqs.clear();
      if (got.emptied) std::this_thread::sleep_for(WRITER_LINGER);
    }
  }
};

struct ViewerThread {
  uint64_t session_id;
  ConnWriterRef writer;
  frame::Envelope size;
  std::vector<OutputChunk> snapshot;
  Receiver<SharedFrame> queue;
  std::shared_ptr<std::atomic<bool>> evicted;

  void run() {
    if (!write_one(writer, size)) return;
    for (const OutputChunk& chunk : snapshot) {
      if (chunk.frame && !writer->send_encoded(chunk.frame.view())) return;
    }
    snapshot.clear();
    snapshot.shrink_to_fit();
    Batch batch;
    auto add = [&](SharedFrame f) {
      batch.add(std::move(f));
      return !batch.full();
    };
    for (;;) {
      const RecvBatch got = queue.recv_batch(add);
      if (got.taken == 0) break;
      if (!batch.write_to(*writer)) return;
      if (got.emptied) std::this_thread::sleep_for(WRITER_LINGER);
    }
    // The hub sets the flag before it lets go of the queue, so it is seen once the queue ends.
    if (evicted->load(std::memory_order_acquire)) {
      (void)writer->send(msg::viewer_evicted_frame(session_id));
    }
  }
};

}  // namespace

struct SharedFrame::Block {
  std::atomic<uint32_t> refs;
  uint32_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

SharedFrame::SharedFrame(std::string_view frames) {
  if (frames.size() > std::numeric_limits<uint32_t>::max()) fatal("shared frame too large");
  void* raw = ::operator new(sizeof(Block) + frames.size());
  block_ = new (raw) Block{{1}, static_cast<uint32_t>(frames.size())};
  std::memcpy(block_->data(), frames.data(), frames.size());
}

SharedFrame::SharedFrame(const SharedFrame& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedFrame::~SharedFrame() {
  // The last holder frees it; the frees of the others happen before (acquire-release).
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

std::string_view SharedFrame::view() const {
  if (block_ == nullptr) return {};
  return {block_->data(), block_->size};
}

uint64_t OutputHistory::push(SharedFrame frame) {
  uint64_t seq = next_counter(next_seq_, "output sequence number");
  chunks_.push_back(OutputChunk{seq, std::move(frame)});
  while (chunks_.size() > capacity_) chunks_.pop_front();
  return seq;
}

std::vector<OutputChunk> OutputHistory::since(uint64_t from_seq) const {
  std::vector<OutputChunk> out;
  if (chunks_.empty() || from_seq >= next_seq_) return out;
  uint64_t first = chunks_.front().seq;
  size_t skip = from_seq > first ? static_cast<size_t>(from_seq - first) : 0;
  out.assign(chunks_.begin() + static_cast<std::ptrdiff_t>(skip), chunks_.end());
  return out;
}

SessionHub::SessionHub(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
                       uint16_t cols, Clock clock, perch::EnvLookup env)
    : session_id_(session_id),
      rows_(rows),
      cols_(cols),
      history_(capacity),
      controller_generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      clock_(std::move(clock)),
      info_(std::make_shared<InfoRecorder>(std::move(endpoint), std::move(env))) {}

// Dropping the queues' sending ends lets every writer thread drain and end.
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
    ControllerMsg displaced{share(msg::displaced_frame(session_id_, *by)), std::nullopt};
    if (displaced.frame) (void)controller_->queue.try_send(displaced);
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
  auto [tx, rx] = bounded_channel<ControllerMsg>(CONTROLLER_QUEUE_DEPTH);
  auto thread = std::make_shared<ControllerThread>(ControllerThread{
      session_id_, writer, history_.since(from_seq), std::move(rx), resume_seq_,
      controller_generation_, generation});
  if (StartResult started = start_writer_thread("qor-sess-ctl", [thread] { thread->run(); });
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  return StartedController{std::move(tx), generation};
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
  auto [tx, rx] = bounded_channel<SharedFrame>(VIEWER_QUEUE_DEPTH);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // The replay goes to the thread directly, not through the queue, so it is delivered whole.
  auto thread = std::make_shared<ViewerThread>(
      ViewerThread{session_id_, writer, msg::size_frame(session_id_, rows_, cols_),
                   history_.since(from_seq), std::move(rx), evicted});
  if (StartResult started = start_writer_thread("qor-sess-view", [thread] { thread->run(); });
      !started) {
    return started;
  }
  viewers_.push_back(AttachedViewer{std::move(tx), writer, std::move(evicted)});
  return {};
}

void SessionHub::offer_to_viewers(const SharedFrame& frame) {
  bool refused = false;
  SharedFrame copy;
  for (AttachedViewer& viewer : viewers_) {
    if (!copy) copy = frame;  // a refused copy is offered to the next viewer
    if (viewer.queue.try_send(copy) != TrySend::Ok) {
      viewer.evicted->store(true, std::memory_order_release);
      refused = true;
    }
  }
  if (!refused) return;
  // Only the viewers just refused carry the flag: an evicted entry never outlives this call.
  std::erase_if(viewers_, [](const AttachedViewer& v) {
    return v.evicted->load(std::memory_order_relaxed);  // erasing closes its queue
  });
  record_viewer_count();
}

std::optional<uint64_t> SessionHub::push_output(std::span<const uint8_t> bytes) {
  // The one allocation of the chunk: the history, every queue and every replay share it. A
  // chunk too large for one frame (never one of the output reader's) is numbered, kept empty
  // and offered to no one.
  const uint64_t seq = history_.next_seq();
  SharedFrame frame;
  if (msg::encode_output_frame(scratch_, session_id_, seq, bytes)) frame = SharedFrame(scratch_);
  if (scratch_.capacity() > kKeptScratch) std::string().swap(scratch_);
  history_.push(frame);
  if (!frame || (viewers_.empty() && !controller_)) return std::nullopt;
  if (!viewers_.empty()) offer_to_viewers(frame);

  auto now = clock_();
  uint64_t generation = controller_generation_->load(std::memory_order_acquire);
  if (!controller_) return std::nullopt;
  ControllerMsg item{std::move(frame), seq};
  switch (controller_->queue.try_send(item)) {
    case TrySend::Ok:
      controller_->last_accepted = now;
      return std::nullopt;
    case TrySend::Closed:
      return generation;
    case TrySend::Full: {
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
  size_t removed = std::erase_if(viewers_, [&](const auto& v) { return v.writer == writer; });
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

void SessionHub::record_driven_by() {
  info_->note_driven_by(controller_by());
  info_->flush(std::chrono::milliseconds{0});
}

void SessionHub::record_viewer_count() {
  info_->note_viewer_count(viewers_.size() > std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(viewers_.size()));
  info_->flush(std::chrono::milliseconds{0});
}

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
  std::unique_lock lock(m_);
  if (flushing_) return;  // the running flush writes this change too
  flushing_ = true;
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
      if (lock_wait > std::chrono::milliseconds{0}) {
        eprint_line("SESSION_INFO_SKIPPED: " + endpoint_ + ": " + written.error().message +
                    " for " + std::to_string(lock_wait.count()) +
                    " ms; written with the session's next change");
      }
      break;
    }
  }
  flushing_ = false;
}

}  // namespace qor::broker
