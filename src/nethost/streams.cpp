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
  return writer.send(env);
}

Status write_stream_frame(transport::ConnWriter& writer, std::string_view encoded) {
  return writer.send_encoded(encoded);
}

// ---- StreamBuffer ----------------------------------------------------------------------------

StreamBuffer::StreamBuffer(uint64_t stream_id, size_t capacity, uint64_t first_seq)
    : stream_id_(stream_id), next_seq_(first_seq), capacity_(capacity) {}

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

void StreamBuffer::push(Bytes bytes) { deliver_new(append(std::move(bytes), 0, true)); }

std::optional<StreamBuffer::Chunk> StreamBuffer::append(Bytes bytes, uint64_t stamp, bool retain) {
  fatal_unless(!finished_, "stream chunk pushed after the stream's end");
  fatal_unless(next_seq_ != std::numeric_limits<uint64_t>::max(),
               "stream sequence number overflow");
  const uint64_t seq = next_seq_++;
  if (!retain || capacity_ == 0) return Chunk{seq, std::move(bytes), stamp};
  while (chunks_.size() >= capacity_) drop_oldest();
  kept_cost_ += chunk_cost(bytes);
  chunks_.push_back(Chunk{seq, std::move(bytes), stamp});
  return std::nullopt;
}

void StreamBuffer::deliver_new(std::optional<Chunk> unkept) {
  if (!subscriber_) return;
  if (unkept) {
    deliver_chunk(*unkept);
  } else if (!chunks_.empty()) {
    deliver_chunk(chunks_.back());
  }
}

size_t StreamBuffer::drop_oldest() {
  if (chunks_.empty()) return 0;
  const size_t cost = chunk_cost(chunks_.front().bytes);
  kept_cost_ -= cost;
  chunks_.pop_front();
  return cost;
}

std::optional<uint64_t> StreamBuffer::oldest_stamp() const {
  if (chunks_.empty()) return std::nullopt;
  return chunks_.front().stamp;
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

// ---- KeptLedger --------------------------------------------------------------------------------

void KeptLedger::add_stream(uint64_t id, const std::string& peer, uint64_t conn_id,
                            SharedStreamBuffer buffer) {
  streams_.emplace(id, Stream{peer, conn_id, std::move(buffer), 0, std::nullopt, false, false});
  Peer& p = peers_[peer];
  p.ids.insert(id);
  p.cost += KEPT_ROW_COST;
  host_cost_ += KEPT_ROW_COST;
}

void KeptLedger::conn_ended(uint64_t conn_id) {
  for (auto& [id, s] : streams_) {
    if (s.conn_id == conn_id) s.conn_ended = true;
  }
}

void KeptLedger::account(Stream& s, size_t new_cost) {
  Peer& p = peers_[s.peer];
  p.cost = p.cost - s.cost + new_cost;
  host_cost_ = host_cost_ - s.cost + new_cost;
  s.cost = new_cost;
}

void KeptLedger::sync(uint64_t id, const StreamBuffer& buf) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  account(it->second, buf.kept_cost());
  it->second.oldest = buf.oldest_stamp();
  it->second.finished = buf.finished();
}

void KeptLedger::remove(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  account(it->second, 0);
  auto p = peers_.find(it->second.peer);
  p->second.cost -= KEPT_ROW_COST;
  host_cost_ -= KEPT_ROW_COST;
  p->second.ids.erase(id);
  if (p->second.ids.empty()) peers_.erase(p);
  streams_.erase(it);
}

size_t KeptLedger::peer_cost(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.cost;
}

std::optional<uint64_t> KeptLedger::next_victim(const std::string* peer, bool reclaimable_only,
                                                const std::set<uint64_t>& busy) const {
  std::optional<uint64_t> best;
  uint64_t best_key = 0;
  auto consider = [&](uint64_t id, const Stream& s) {
    if (busy.contains(id)) return;
    const bool reclaimable = s.finished && s.conn_ended;
    if (reclaimable_only && !reclaimable) return;
    uint64_t key = 0;  // an empty reclaimable row: free to take, so first
    if (s.oldest) {
      key = *s.oldest;
    } else if (!reclaimable) {
      return;  // nothing to take
    }
    if (!best || key < best_key) {
      best = id;
      best_key = key;
    }
  };
  if (peer) {
    auto p = peers_.find(*peer);
    if (p == peers_.end()) return std::nullopt;
    for (uint64_t id : p->second.ids) consider(id, streams_.at(id));
  } else {
    for (const auto& [id, s] : streams_) consider(id, s);
  }
  return best;
}

bool KeptLedger::reclaim_one(uint64_t id, uint64_t self_id, StreamBuffer* self,
                             std::vector<uint64_t>* gone) {
  Stream& s = streams_.at(id);
  const bool reclaimable = s.finished && s.conn_ended;
  if (!s.oldest) {  // an empty reclaimable row
    remove(id);
    gone->push_back(id);
    return true;
  }
  if (self && id == self_id) {
    self->drop_oldest();
    sync(id, *self);
  } else {
    auto victim = s.buffer->try_lock();
    if (!victim) return false;  // busy with a push, a finish or a replay: taken from later
    (*victim)->drop_oldest();
    sync(id, **victim);
  }
  if (reclaimable && !s.oldest) {
    remove(id);
    gone->push_back(id);
  }
  return true;
}

bool KeptLedger::make_room(uint64_t self_id, StreamBuffer* self, const std::string& peer,
                           size_t need, std::vector<uint64_t>* gone) {
  if (need > bounds_.per_peer || need > bounds_.host) return false;
  std::set<uint64_t> busy;
  for (;;) {
    const bool peer_over = peer_cost(peer) + need > bounds_.per_peer;
    const bool host_over = host_cost_ + need > bounds_.host;
    if (!peer_over && !host_over) return true;
    std::optional<uint64_t> victim;
    if (peer_over) {
      victim = next_victim(&peer, true, busy);
      if (!victim) victim = next_victim(&peer, false, busy);
    } else {
      victim = next_victim(nullptr, true, busy);
      if (!victim) {
        // The peer that keeps the most gives first: a newcomer always gets its share.
        const std::string* biggest = nullptr;
        size_t most = 0;
        for (const auto& [name, p] : peers_) {
          if (p.cost > most || (p.cost == most && name == peer)) {
            biggest = &name;
            most = p.cost;
          }
        }
        if (biggest) victim = next_victim(biggest, false, busy);
      }
      if (!victim) victim = next_victim(nullptr, false, busy);
    }
    if (!victim) return false;
    if (!reclaim_one(*victim, self_id, self, gone)) busy.insert(*victim);
  }
}

namespace {

// Takes rows the ledger gave up out of the table. No buffer lock and no ledger lock is held.
void remove_rows(NetShared& shared, const std::vector<uint64_t>& gone) {
  if (gone.empty()) return;
  std::vector<std::shared_ptr<StreamEntry>> released;  // freed after the table lock
  {
    auto streams = shared.streams.lock();
    for (uint64_t id : gone) {
      auto it = streams->find(id);
      if (it == streams->end()) continue;
      released.push_back(std::move(it->second));
      streams->erase(it);
    }
  }
}

// Makes room for one more row of `peer`; false when none can be had.
bool room_for_row(NetShared& shared, const std::string& peer) {
  std::vector<uint64_t> gone;
  bool room = false;
  {
    auto kept = shared.kept.lock();
    room = kept->make_room(0, nullptr, peer, KEPT_ROW_COST, &gone);
  }
  remove_rows(shared, gone);
  return room;
}

}  // namespace

void keep_piece(NetShared& shared, uint64_t id, const std::string& peer,
                Mutex<StreamBuffer>& buffer, Bytes piece) {
  std::vector<uint64_t> gone;
  {
    auto buf = buffer.lock();
    std::optional<StreamBuffer::Chunk> unkept;
    {
      auto kept = shared.kept.lock();
      // At the capacity the stream's own oldest chunk makes the room first.
      if (buf->capacity() > 0 && buf->chunks().size() >= buf->capacity()) {
        buf->drop_oldest();
        kept->sync(id, *buf);
      }
      const bool room =
          kept->make_room(id, &*buf, peer, StreamBuffer::chunk_cost(piece), &gone);
      unkept = buf->append(std::move(piece), kept->take_stamp(), room);
      kept->sync(id, *buf);
    }
    buf->deliver_new(std::move(unkept));
  }
  remove_rows(shared, gone);
}

// ---- Registration and tasks
// ----------------------------------------------------------------------

uint64_t register_stream(const rt::Handle& rt, const std::shared_ptr<NetShared>& shared,
                         uint64_t conn_id, std::string remote_id_hex, StreamSendHalf send,
                         StreamRecvHalf recv, bool initiated_locally) {
  const uint64_t id = shared->take_stream_id();
  auto buffer = std::make_shared<Mutex<StreamBuffer>>(id, shared->stream_capacity);
  auto row = std::make_shared<StreamEntry>(conn_id, remote_id_hex, initiated_locally, buffer,
                                           std::move(send));
  shared->streams.lock()->emplace(id, std::move(row));
  std::vector<uint64_t> gone;
  {
    // The row costs too: room for it is made as for a chunk. With none to be had it is made all
    // the same (the stream exists on the connection), and its chunks find no room.
    auto kept = shared->kept.lock();
    (void)kept->make_room(id, nullptr, remote_id_hex, KEPT_ROW_COST, &gone);
    kept->add_stream(id, remote_id_hex, conn_id, buffer);
  }
  remove_rows(*shared, gone);
  rt::spawn(rt, "net-stream-read", stream_reader(std::move(recv), std::move(buffer), shared, id,
                                                 std::move(remote_id_hex)));
  return id;
}

Task<void> conn_stream_acceptor(endpoint::Connection conn, std::shared_ptr<NetShared> shared,
                                uint64_t conn_id, std::string remote_id_hex) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) break;
    if (!room_for_row(*shared, remote_id_hex)) {
      bi->first.reset(STREAM_REFUSED_CODE);
      bi->second.stop(STREAM_REFUSED_CODE);
      continue;
    }
    (void)register_stream(h, shared, conn_id, remote_id_hex,
                          StreamSendHalf::Quic(std::move(bi->first)),
                          StreamRecvHalf::Quic(std::move(bi->second)), false);
  }
  // The connection has ended: its streams' chunks are the first to go when room is needed.
  shared->kept.lock()->conn_ended(conn_id);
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

Task<void> stream_reader(StreamRecvHalf recv, SharedStreamBuffer buffer,
                         std::shared_ptr<NetShared> shared, uint64_t id, std::string peer) {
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
    keep_piece(*shared, id, peer, *buffer, std::move(*piece));
  }
  auto buf = buffer->lock();
  buf->finish();
  shared->kept.lock()->sync(id, *buf);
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

std::string stream_limit_text(std::chrono::nanoseconds bound) {
  return "broker QUIC op exceeded the " + duration_text(bound) +
         " bound: the peer's limit of open streams on this connection is reached, and none of "
         "them ended in time (finish streams on both sides, or use another connection)";
}

Task<Result<uint64_t>> open_quic_stream(endpoint::Connection conn,
                                        std::shared_ptr<NetShared> shared, uint64_t conn_id,
                                        std::string remote_id_hex,
                                        std::chrono::milliseconds bound) {
  rt::Handle h = rt::Handle::of(co_await asio::this_coro::executor);
  // Opening waits for nothing but stream credit from the peer: a time-out here is that limit.
  auto opened = co_await rt::timeout(bound, conn.open_bi());
  if (!opened) co_return io_error(ErrorKind::Other, stream_limit_text(bound));
  auto& bi = *opened;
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
