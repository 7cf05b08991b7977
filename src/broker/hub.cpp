// The session hub: output numbering and history, the attach rules, and the writer threads that
// feed each attached client.

#include "broker/hub.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.h"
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

void start_thread(std::string name, std::function<void()> body) {
  try {
    spawn_detached(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start a session writer thread: ") + e.what());
  }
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
      if (generation->load(std::memory_order_acquire) != my_generation) return;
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
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      history_(capacity),
      controller_generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      clock_(std::move(clock)),
      env_(std::move(env)) {}

// Dropping the queues' sending ends lets every writer thread drain and end.
SessionHub::~SessionHub() = default;

msg::SubscribeOutcome SessionHub::attach(const ConnWriterRef& writer, uint64_t from_seq,
                                         attach::AttachIntent intent,
                                         const std::optional<std::string>& by) {
  using attach::AttachIntent;
  using Outcome = msg::SubscribeOutcome;
  if (intent == AttachIntent::Viewer) {
    if (viewers_.size() >= VIEWER_CAP) {
      return Outcome::BusyControlled{std::string(kViewerCapReached)};
    }
    add_viewer(writer, from_seq);
    record_viewer_count();
    return Outcome::Viewer{};
  }
  if (!controller_ || controller_->by == by) {
    set_controller(writer, by, from_seq);
    return Outcome::Controller{};
  }
  if (!by) {
    // A subscriber without an identity cannot contest a controller that has one: it watches.
    add_viewer(writer, from_seq);
    record_viewer_count();
    return Outcome::Viewer{};
  }
  if (!controller_->by) {
    set_controller(writer, by, from_seq);
    return Outcome::Controller{};
  }
  if (intent == AttachIntent::Take) {
    ControllerMsg displaced{share(msg::displaced_frame(session_id_, *by)), std::nullopt};
    if (displaced.frame) (void)controller_->queue.try_send(displaced);
    set_controller(writer, by, from_seq);
    return Outcome::TookControl{};
  }
  return Outcome::BusyControlled{*controller_->by};
}

void SessionHub::set_controller(const ConnWriterRef& writer, std::optional<std::string> by,
                                uint64_t from_seq) {
  controller_.reset();
  uint64_t generation = controller_generation_->load(std::memory_order_acquire);
  if (generation == std::numeric_limits<uint64_t>::max()) fatal("controller generation overflow");
  ++generation;
  // Published before the new thread starts, so an older replay stops at its next frame.
  controller_generation_->store(generation, std::memory_order_release);

  auto [tx, rx] = bounded_channel<ControllerMsg>(CONTROLLER_QUEUE_DEPTH);
  auto thread = std::make_shared<ControllerThread>(ControllerThread{
      session_id_, writer, history_.since(from_seq), std::move(rx), resume_seq_,
      controller_generation_, generation});
  start_thread("qor-sess-ctl", [thread] { thread->run(); });
  controller_ = AttachedController{std::move(tx), std::move(by), clock_(), writer};
  record_driven_by();
}

void SessionHub::add_viewer(const ConnWriterRef& writer, uint64_t from_seq) {
  auto [tx, rx] = bounded_channel<SharedFrame>(VIEWER_QUEUE_DEPTH);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // The replay goes to the thread directly, not through the queue, so it is delivered whole.
  auto thread = std::make_shared<ViewerThread>(
      ViewerThread{session_id_, writer, msg::size_frame(session_id_, rows_, cols_),
                   history_.since(from_seq), std::move(rx), evicted});
  start_thread("qor-sess-view", [thread] { thread->run(); });
  viewers_.push_back(AttachedViewer{std::move(tx), writer, std::move(evicted)});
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
  auto by = controller_by();
  (void)info::set_session_driven_by(
      endpoint_, by ? std::optional<std::string_view>(*by) : std::nullopt, env_);
}

void SessionHub::record_viewer_count() {
  auto count = viewers_.size() > std::numeric_limits<uint32_t>::max()
                   ? std::numeric_limits<uint32_t>::max()
                   : static_cast<uint32_t>(viewers_.size());
  (void)info::set_session_viewer_count(endpoint_, count, env_);
}

}  // namespace qor::broker
