// Peer streams: the replay buffer, registration, the acceptor and reader tasks, and the futures
// behind the host's stream operations.

#include "nethost/streams.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "base/fatal.h"
#include "ipc/msg.h"
#include "nethost/nethost.h"
#include "platform/memory.h"

namespace qor::nethost {

using rt::Task;

namespace {
// The largest frame buffer a thread keeps for data frames: twice the frame of a chunk of
// STREAM_READ_MAX bytes, since a growing buffer may double its capacity. Chunks come in every
// size up to the maximum, so a tighter limit would give the buffer back and fetch fresh memory
// (page faults included) for nearly every chunk.
constexpr size_t kKeptFrame = 2 * ((STREAM_READ_MAX + 2) / 3 * 4 + 256);
}  // namespace

Status write_stream_frame(transport::ConnWriter& writer, const frame::Envelope& env) {
  return writer.send_bounded(env);
}

Status write_stream_frame(transport::ConnWriter& writer, std::string_view encoded) {
  return writer.send_encoded_bounded(encoded);
}

// ---- StreamBuffer ----------------------------------------------------------------------------

StreamBuffer::StreamBuffer(uint64_t stream_id, size_t capacity)
    : stream_id_(stream_id), capacity_(capacity) {}

bool StreamBuffer::deliver(const frame::Envelope& env) {
  if (write_stream_frame(*subscriber_, env)) return true;
  subscriber_.reset();
  return false;
}

bool StreamBuffer::deliver_chunk(const Chunk& chunk) {
  // One buffer per thread: every push and replay runs on it start to end without waiting, so
  // the frame of the chunk before is always done with. A buffer grown past a frame of the
  // largest chunk is given back.
  thread_local std::string frame;
  struct Release {
    ~Release() {
      if (frame.capacity() > kKeptFrame) std::string().swap(frame);
    }
  } release;
  Status st = msg::encode_net_stream_data_frame(frame, stream_id_, chunk.seq, chunk.bytes);
  if (st) st = write_stream_frame(*subscriber_, frame);
  if (st) return true;
  subscriber_.reset();
  return false;
}

void StreamBuffer::push(Bytes bytes) {
  fatal_unless(!finished_, "stream chunk pushed after the stream's end");
  fatal_unless(next_seq_ != std::numeric_limits<uint64_t>::max(),
               "stream sequence number overflow");
  const uint64_t seq = next_seq_++;
  chunks_.push_back(Chunk{seq, std::move(bytes)});
  while (chunks_.size() > capacity_) chunks_.pop_front();
  if (subscriber_) deliver_chunk(chunks_.back());
}

void StreamBuffer::subscribe(transport::ConnWriterRef writer, uint64_t from_seq) {
  subscriber_ = std::move(writer);
  if (!subscriber_) return;
  for (const Chunk& c : chunks_) {
    if (c.seq < from_seq) continue;
    if (!deliver_chunk(c)) return;
  }
  if (finished_) deliver(msg::net_stream_eof_frame(stream_id_, next_seq_));
}

void StreamBuffer::finish() {
  if (finished_) return;
  finished_ = true;
  if (subscriber_) deliver(msg::net_stream_eof_frame(stream_id_, next_seq_));
}

void StreamBuffer::unsubscribe_if(const transport::ConnWriterRef& writer) {
  if (subscriber_ && subscriber_ == writer) subscriber_.reset();
}

// ---- Registration and tasks ----------------------------------------------------------------------

uint64_t register_stream(const rt::Handle& rt, const std::shared_ptr<NetShared>& shared,
                         uint64_t conn_id, std::string remote_id_hex, StreamSendHalf send,
                         StreamRecvHalf recv, bool initiated_locally) {
  const uint64_t id = shared->take_stream_id();
  auto buffer = std::make_shared<Mutex<StreamBuffer>>(id, shared->stream_capacity);
  auto row = std::make_shared<StreamEntry>(conn_id, std::move(remote_id_hex), initiated_locally,
                                           buffer, std::move(send));
  shared->streams.lock()->emplace(id, std::move(row));
  rt::spawn(rt, "net-stream-read", stream_reader(std::move(recv), std::move(buffer)));
  return id;
}

Task<void> conn_stream_acceptor(endpoint::Connection conn, std::shared_ptr<NetShared> shared,
                                uint64_t conn_id, std::string remote_id_hex) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    (void)register_stream(h, shared, conn_id, remote_id_hex,
                          StreamSendHalf::Quic(std::move(bi->first)),
                          StreamRecvHalf::Quic(std::move(bi->second)), false);
  }
}

namespace {

// Fresh pieces a busy reader keeps ready or under way. Every kept chunk is new memory, and the
// page faults of touching it cost far more than the copy into it; a piece read into memory made
// ready beforehand, on whichever worker is free, leaves the reader only the copy and the push.
constexpr size_t kPiecesAhead = 2;

// Memory for one large piece, its pages backed all at once, then zeroed. It starts by giving its
// thread back: started from a worker, the task would otherwise run at once on the reader's own.
Task<Bytes> fresh_piece() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return platform::populated_bytes(STREAM_READ_MAX);
}

// The next piece of a receiving half, into `*spare` when it is large; nothing at the end of its
// data or on any read error.
Task<std::optional<Bytes>> read_piece(StreamRecvHalf* recv, Bytes* spare) {
  if (auto* q = std::get_if<quic::RecvStream>(&recv->half)) {
    auto chunk = co_await q->read_chunk(STREAM_READ_MAX, spare);
    if (!chunk || !*chunk) co_return std::nullopt;
    co_return std::move(**chunk);
  }
  auto& pipe = std::get<duplex::PipeReader>(recv->half);
  auto piece = co_await pipe.read(STREAM_READ_MAX, spare);
  if (!piece || piece->empty()) co_return std::nullopt;
  co_return std::move(*piece);
}

}  // namespace

Task<void> stream_reader(StreamRecvHalf recv, SharedStreamBuffer buffer) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  // Made ready ahead only while large pieces come, so that a stream of small ones (typing, say)
  // holds no memory it does not use. The reader never waits for them: with none ready it fetches
  // its own.
  Bytes spare;
  std::deque<rt::JoinHandle<Bytes>> coming;
  for (;;) {
    if (spare.empty() && !coming.empty() && coming.front().is_finished()) {
      auto ready = co_await coming.front().join();
      coming.pop_front();
      if (ready) spare = std::move(*ready);
    }
    auto piece = co_await read_piece(&recv, &spare);
    if (!piece) break;
    if (2 * piece->size() >= STREAM_READ_MAX) {
      while ((spare.empty() ? 0 : 1) + coming.size() < kPiecesAhead) {
        coming.push_back(rt::spawn(h, "net-stream-memory", fresh_piece()));
      }
    }
    buffer->lock()->push(std::move(*piece));
  }
  buffer->lock()->finish();
}

// ---- Sending -----------------------------------------------------------------------------------

Task<Status> send_write_all(StreamSendHalf* half, Bytes bytes) {
  if (auto* q = std::get_if<quic::SendStream>(&half->half)) {
    auto st = co_await q->write_all(std::move(bytes));
    if (!st) co_return io_error(ErrorKind::Other, st.error().message);
    co_return Status{};
  }
  co_return co_await std::get<duplex::PipeWriter>(half->half).write_all(std::move(bytes));
}

Status send_finish(StreamSendHalf& half) {
  if (auto* q = std::get_if<quic::SendStream>(&half.half)) {
    auto st = q->finish();
    if (!st) return io_error(ErrorKind::Other, st.error().message);
    return {};
  }
  std::get<duplex::PipeWriter>(half.half).shutdown();
  return {};
}

Task<Status> send_on_stream(std::shared_ptr<StreamEntry> row, Bytes bytes, bool finish) {
  auto half = co_await row->send.lock();
  if (!bytes.empty()) {
    auto st = co_await send_write_all(&*half, std::move(bytes));
    if (!st) co_return st;
  }
  if (finish) co_return send_finish(*half);
  co_return Status{};
}

std::optional<Status> try_send_now(StreamEntry& row, Bytes& bytes, bool finish) {
  auto half = row.send.try_lock();
  if (!half) return std::nullopt;
  auto* q = std::get_if<quic::SendStream>(&(*half)->half);
  if (q == nullptr) return std::nullopt;
  if (!bytes.empty()) {
    auto queued = q->try_write(bytes);
    if (!queued) return io_error(ErrorKind::Other, queued.error().message);
    if (!*queued) return std::nullopt;
  }
  if (finish) return send_finish(**half);
  return Status{};
}

// ---- Opening -----------------------------------------------------------------------------------

Task<Result<uint64_t>> open_quic_stream(endpoint::Connection conn,
                                        std::shared_ptr<NetShared> shared, uint64_t conn_id,
                                        std::string remote_id_hex) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  auto bi = co_await conn.open_bi();
  if (!bi) co_return io_error(ErrorKind::Other, bi.error().message);
  // Nothing waits from here on: a stream that was opened is always registered.
  co_return register_stream(h, shared, conn_id, std::move(remote_id_hex),
                            StreamSendHalf::Quic(std::move(bi->first)),
                            StreamRecvHalf::Quic(std::move(bi->second)), true);
}

Task<Result<uint64_t>> open_loopback_stream(std::shared_ptr<NetShared> shared, uint64_t conn_id,
                                            std::string remote_id_hex) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  auto ends = duplex::pair(LOOPBACK_PIPE_BYTES);
  duplex::PipeEnd& a = ends.first;
  duplex::PipeEnd& b = ends.second;
  // B first: the opener's end is the one registered second, and B's id is the one before it.
  (void)register_stream(h, shared, conn_id, remote_id_hex,
                        StreamSendHalf::Pipe(std::move(b.writer)),
                        StreamRecvHalf::Pipe(std::move(b.reader)), false);
  co_return register_stream(h, shared, conn_id, std::move(remote_id_hex),
                            StreamSendHalf::Pipe(std::move(a.writer)),
                            StreamRecvHalf::Pipe(std::move(a.reader)), true);
}

// ---- Look-ups ----------------------------------------------------------------------------------

SharedStreamBuffer find_stream_buffer(NetShared& shared, uint64_t stream_id) {
  auto streams = shared.streams.lock();
  auto it = streams->find(stream_id);
  if (it == streams->end()) return nullptr;
  return it->second->buffer;
}

std::vector<msg::NetStreamInfo> list_streams(NetShared& shared) {
  std::vector<msg::NetStreamInfo> out;
  auto streams = shared.streams.lock();
  out.reserve(streams->size());
  for (const auto& [id, row] : *streams) {
    auto buf = row->buffer->lock();
    out.push_back(msg::NetStreamInfo{id, row->conn_id, row->remote_id_hex, buf->next_seq(),
                                     buf->finished(), row->initiated_locally});
  }
  return out;
}

}  // namespace qor::nethost
