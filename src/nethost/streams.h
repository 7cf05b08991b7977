// Peer streams: the byte streams local clients exchange with peer nodes through the network host.
//
// A stream is one bidirectional QUIC stream of a node-to-node connection, whichever side opened
// it, or one end of an in-memory duplex pipe on the loopback row. Each gets an id from the host's
// counter and a row in the stream table (`NetShared::streams`), and a reader task that takes
// everything arriving on it, at most STREAM_READ_MAX bytes at a time, into the row's replay
// buffer as numbered chunks (from 0, no gaps). The buffer keeps the last STREAM_CAPACITY chunks,
// writes each new chunk at once to the stream's one subscriber (a local client's ConnWriter), and
// replays the kept chunks from a cursor when a client subscribes; the end of the incoming data is
// marked by one "net-stream-eof" frame carrying the number of chunks.
//
//   uint64_t id = register_stream(rt, shared, conn_id, remote_hex,
//                                 StreamSendHalf::Quic(std::move(bi.first)),
//                                 StreamRecvHalf::Quic(std::move(bi.second)), true);
//   find_stream_buffer(*shared, id)->lock()->subscribe(writer, 0);  // replay, then live
//
// What the buffers keep is bounded per peer (all streams of one node id, on every connection)
// and for the host as a whole, by STREAM_KEPT_PER_PEER and STREAM_KEPT_HOST, counted with what a
// chunk and a row cost beyond their bytes. When a new chunk would pass a bound, kept chunks go,
// oldest first: first those of finished streams whose connection has ended (such a stream with
// nothing kept left loses its row), then the oldest of the peer's own streams (for the host's
// bound: of the peer that keeps the most). This is the way the STREAM_CAPACITY cap drops a
// stream's oldest chunks: a cursor before what is kept gets what is kept, and a stream whose row
// is gone is "no such stream". Live delivery is never held back or lost by it: a chunk that finds
// no room is still written to the subscriber, only not kept. A stream's row stays listed, finished
// or not, for as long as its connection lives, and after that while it keeps something; a row
// counts against the bounds too, and a stream the peer opens when no room can be made for its
// row is refused.
//
// A subscriber that cannot take a frame loses its subscription: the failed frame, and every
// later one, stays in the buffer for whoever subscribes next, and a live write never waits on a
// client that has stopped reading past the writer's bound. (The reader task writes under the
// buffer lock, so an unbounded wait there would stall the stream, and a runtime worker with it.)
//
// Lock order: stream lock (the table) -> buffer lock -> the subscriber's ConnWriter lock, and
// buffer lock -> ledger lock (`NetShared::kept`), under which other buffers are only tried and
// nothing is written to a client. Only a listing holds the table while taking buffer locks;
// subscribing looks the row up, releases the table, then takes the buffer; rows the ledger gives
// up are taken out of the table once no buffer or ledger lock is held. The send lock is
// asynchronous and is the only lock held across a wait: one send holds it from its first byte to
// its finish, so sends never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ipc/conn_writer.h"
#include "ipc/frame.h"
#include "ipc/msg_net.h"
#include "net/duplex.h"
#include "net/endpoint.h"
#include "net/quic.h"
#include "net/runtime.h"

namespace qor::nethost {

struct NetShared;

// Most chunks a stream's buffer keeps.
inline constexpr size_t STREAM_CAPACITY = 4096;
// Most bytes taken from a receiving half in one read; one read becomes one chunk.
inline constexpr size_t STREAM_READ_MAX = 65536;
// Most unread bytes each direction of a loopback pipe holds.
inline constexpr size_t LOOPBACK_PIPE_BYTES = 65536;
// Most bytes the replay buffers keep for the host as a whole: what one stream of STREAM_CAPACITY
// full chunks could keep, 256 MiB.
inline constexpr size_t STREAM_KEPT_HOST = STREAM_CAPACITY * STREAM_READ_MAX;
// Most bytes they keep for one peer: a quarter of the host's bound, 64 MiB. A peer can make any
// number of streams and connections, so its share must be a fixed part of the host's; a quarter
// leaves three quarters to everyone else, and still lets one stream replay its last 1024 full
// chunks (a 64 MiB transfer, or hours of terminal output).
inline constexpr size_t STREAM_KEPT_PER_PEER = STREAM_KEPT_HOST / 4;
// What a kept chunk costs beyond the memory of its bytes (its queue entry and the allocator's
// header), and what a stream's row costs while it exists (row, buffer, table and ledger entries,
// the QUIC stream's state): counted against the bounds, so that many tiny chunks or empty rows
// cannot hold more memory than the bounds say.
inline constexpr size_t KEPT_CHUNK_OVERHEAD = 64;
inline constexpr size_t KEPT_ROW_COST = 1024;
// The application code a stream the peer opens is reset and stopped with when no room can be
// made for its row: the peer's share (or the host's) is taken by rows that cannot go yet.
inline constexpr uint64_t STREAM_REFUSED_CODE = 1;

// The sending half of a stream: of a QUIC stream, or the writing half of a loopback pipe end.
struct StreamSendHalf {
  static StreamSendHalf Quic(quic::SendStream s) { return StreamSendHalf{std::move(s)}; }
  static StreamSendHalf Pipe(duplex::PipeWriter w) { return StreamSendHalf{std::move(w)}; }
  std::variant<quic::SendStream, duplex::PipeWriter> half;
};

// The receiving half of a stream: of a QUIC stream, or the reading half of a loopback pipe end.
struct StreamRecvHalf {
  static StreamRecvHalf Quic(quic::RecvStream r) { return StreamRecvHalf{std::move(r)}; }
  static StreamRecvHalf Pipe(duplex::PipeReader r) { return StreamRecvHalf{std::move(r)}; }
  std::variant<quic::RecvStream, duplex::PipeReader> half;
};

// Writes one frame to a stream subscriber. Every stream frame goes through here, on a runtime
// worker or a broker thread holding the stream's lock: the write is bounded, so a client that
// stops reading poisons its own writer (and loses its connection) after the bound instead of
// holding the stream's reader, and the worker under it, for as long as it likes.
Status write_stream_frame(transport::ConnWriter& writer, const frame::Envelope& env);
// The same for a frame already encoded whole (a data frame, written straight into its buffer).
Status write_stream_frame(transport::ConnWriter& writer, std::string_view encoded);

// The replay buffer of one stream. No lock of its own: it lives behind its row's buffer lock and
// every call is made with that lock held. Holding it across a whole push, finish or subscribe
// (replay included) is what gives a subscriber every chunk from its cursor exactly once: those
// numbered before the subscribe are replayed, later ones are written live, and the end frame
// comes after the last chunk.
class StreamBuffer {
 public:
  struct Chunk {
    uint64_t seq = 0;
    Bytes bytes;
    uint64_t stamp = 0;  // the host's order of arrival, across all streams
  };

  // The first chunk is numbered `first_seq` (the host's start at 0).
  StreamBuffer(uint64_t stream_id, size_t capacity, uint64_t first_seq = 0);

  // Numbers `bytes` with `next_seq`, keeps them (dropping the oldest chunk beyond the capacity),
  // then writes them to the subscriber, if any. The chunk is kept before it is written, so one
  // that a failed client missed is still replayed to the next. A sequence number that cannot
  // advance, or a push after the end, is a fatal stop.
  void push(Bytes bytes);

  // The two halves of a push, for a caller that must make room in between and write only after
  // it let go of other locks. `append` numbers the chunk and keeps it with `stamp`, first
  // dropping the oldest chunk when the capacity is reached; with `retain` false (no room in the
  // bounds) it is not kept and comes back, to be written by `deliver_new` all the same. No
  // subscriber can come between the two: both run under the buffer lock.
  std::optional<Chunk> append(Bytes bytes, uint64_t stamp, bool retain);
  // Writes the chunk `append` gave back, or else the newest kept one, to the subscriber.
  void deliver_new(std::optional<Chunk> unkept);

  // Drops the oldest kept chunk; its cost, or 0 when nothing is kept.
  size_t drop_oldest();
  // What the kept chunks cost (kept_cost of each).
  size_t kept_cost() const { return kept_cost_; }
  // The stamp of the oldest kept chunk.
  std::optional<uint64_t> oldest_stamp() const;
  // What one chunk of `bytes` costs against the bounds.
  static size_t chunk_cost(const Bytes& bytes) { return bytes.capacity() + KEPT_CHUNK_OVERHEAD; }

  // Makes `writer` the subscriber (the earlier one is released without notice) and writes every
  // kept chunk whose seq is at least `from_seq`, oldest first, then the end frame when the
  // stream has finished. There is no notice of chunks already dropped: a cursor older than the
  // oldest kept chunk sees the replay start later, and the client can tell by the numbers.
  void subscribe(transport::ConnWriterRef writer, uint64_t from_seq);

  // The incoming data has ended: marks the buffer finished and writes the end frame to the
  // subscriber. A second call changes nothing.
  void finish();

  // Clears the subscriber only when it is this very writer object.
  void unsubscribe_if(const transport::ConnWriterRef& writer);

  uint64_t stream_id() const { return stream_id_; }
  uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  size_t capacity() const { return capacity_; }
  const std::deque<Chunk>& chunks() const { return chunks_; }
  const transport::ConnWriterRef& subscriber() const { return subscriber_; }

 private:
  // Writes to the subscriber; a failed write ends the subscription. False when it failed.
  bool deliver(const frame::Envelope& env);
  // The same for the data frame of one chunk.
  bool deliver_chunk(const Chunk& chunk);

  std::deque<Chunk> chunks_;
  size_t kept_cost_ = 0;
  uint64_t stream_id_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  bool finished_ = false;
  transport::ConnWriterRef subscriber_;
};

using SharedStreamBuffer = std::shared_ptr<Mutex<StreamBuffer>>;

// One row of the stream table, held by shared ownership so that an operation can keep using it
// after releasing the table.
struct StreamEntry {
  StreamEntry(uint64_t conn, std::string remote_hex, bool local, SharedStreamBuffer buf,
              StreamSendHalf half)
      : conn_id(conn),
        remote_id_hex(std::move(remote_hex)),
        initiated_locally(local),
        buffer(std::move(buf)),
        send(std::move(half)) {}

  const uint64_t conn_id;
  const std::string remote_id_hex;  // the peer's node id; the host's own on the loopback row
  // True when this host opened the stream (for a loopback pair: the end whose id the opener got).
  const bool initiated_locally;
  const SharedStreamBuffer buffer;  // the buffer lock; shared with the stream's reader task
  rt::AsyncMutex<StreamSendHalf> send;  // the send lock
};

using StreamTable = std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>>;

// The bounds of what the replay buffers keep; see STREAM_KEPT_HOST and STREAM_KEPT_PER_PEER.
struct KeptBounds {
  size_t per_peer = STREAM_KEPT_PER_PEER;
  size_t host = STREAM_KEPT_HOST;
};

// The account of what every stream keeps, by stream and by peer, and the choice of what goes
// when a bound would be passed. It lives in `NetShared::kept` under its own lock (the ledger
// lock), which comes after a buffer lock: every change to a buffer's kept chunks is made with
// both held, so the account always matches the buffers. While it holds the ledger lock a caller
// takes other buffers' locks only by trying (a buffer busy with a push or a replay is passed
// over), so nothing waits in a cycle and nothing waits on a slow client.
class KeptLedger {
 public:
  explicit KeptLedger(KeptBounds bounds = {}) : bounds_(bounds) {}

  // A new row, with nothing kept yet; it costs KEPT_ROW_COST from now on.
  void add_stream(uint64_t id, const std::string& peer, uint64_t conn_id,
                  SharedStreamBuffer buffer);
  // The connection has ended: its finished streams may give up their chunks and rows first.
  void conn_ended(uint64_t conn_id);
  // Takes the account of `id` from its buffer (cost, oldest stamp, finished).
  void sync(uint64_t id, const StreamBuffer& buf);
  // The next stamp of arrival.
  uint64_t take_stamp() { return next_stamp_++; }

  // Drops kept chunks until `need` more fits both bounds of `peer`; true when it does. `self` is
  // the buffer of stream `self_id`, whose lock the caller holds (or null, for a new row). Ids
  // of rows to take out of the table go to `gone`; the caller removes them once it holds no
  // buffer lock and not this one.
  bool make_room(uint64_t self_id, StreamBuffer* self, const std::string& peer, size_t need,
                 std::vector<uint64_t>* gone);

  size_t host_cost() const { return host_cost_; }
  size_t peer_cost(const std::string& peer) const;
  size_t stream_count() const { return streams_.size(); }
  const KeptBounds& bounds() const { return bounds_; }

 private:
  struct Stream {
    std::string peer;
    uint64_t conn_id = 0;
    SharedStreamBuffer buffer;
    size_t cost = 0;  // of its kept chunks; the row's cost is counted apart
    std::optional<uint64_t> oldest;
    bool finished = false;
    bool conn_ended = false;
  };
  struct Peer {
    size_t cost = 0;
    std::set<uint64_t> ids;
  };

  // The next stream to take from: a reclaimable one (finished, connection ended) when
  // `reclaimable_only`, of `peer` when not null; the oldest kept chunk first, and an empty
  // reclaimable row before any chunk. Streams in `busy` are passed over.
  std::optional<uint64_t> next_victim(const std::string* peer, bool reclaimable_only,
                                      const std::set<uint64_t>& busy) const;
  // Takes one chunk (or the empty row) of `id`; false when its buffer is busy.
  bool reclaim_one(uint64_t id, uint64_t self_id, StreamBuffer* self, std::vector<uint64_t>* gone);
  void account(Stream& s, size_t new_cost);
  void remove(uint64_t id);

  std::unordered_map<uint64_t, Stream> streams_;
  std::unordered_map<std::string, Peer> peers_;
  size_t host_cost_ = 0;
  uint64_t next_stamp_ = 1;
  const KeptBounds bounds_;
};

// Gives the stream an id, a buffer and a row, then starts its reader on `rt`. The row is in the
// table before the reader runs, so a client can subscribe before the first chunk. Runs on the
// host's runtime (`rt`), in a task or a future run by a blocking call.
uint64_t register_stream(const rt::Handle& rt, const std::shared_ptr<NetShared>& shared,
                         uint64_t conn_id, std::string remote_id_hex, StreamSendHalf send,
                         StreamRecvHalf recv, bool initiated_locally);

// Registers every stream the peer opens on `conn`, until accepting fails (the connection ended).
// Streams already registered live on. A stream for whose row no room can be made in the bounds
// (every chunk that could go is gone, and rows of live streams fill the share) is refused with
// STREAM_REFUSED_CODE, so that a peer cannot grow the table without end on one connection.
rt::Task<void> conn_stream_acceptor(endpoint::Connection conn, std::shared_ptr<NetShared> shared,
                                    uint64_t conn_id, std::string remote_id_hex);

// Reads the stream `id` of `peer` into its buffer until its incoming data ends; a read error
// counts as the end. Each piece is kept within the bounds of `shared->kept` (keep_piece).
// Every kept chunk is fresh memory, whose page faults cost more than the copy into it: while
// large pieces come, memory for the next ones is made ready on the runtime's other worker, so
// that the reader's own turn is the copy and the push. Small pieces get memory of their size.
rt::Task<void> stream_reader(StreamRecvHalf recv, SharedStreamBuffer buffer,
                             std::shared_ptr<NetShared> shared, uint64_t id, std::string peer);

// One piece of stream `id` of `peer`: room is made for it in the bounds, it is kept (or, with
// no room, only numbered), then written to the subscriber; rows emptied on the way are removed.
void keep_piece(NetShared& shared, uint64_t id, const std::string& peer,
                Mutex<StreamBuffer>& buffer, Bytes piece);

// The two steps of a send. `half` is the send-locked half of a row the caller holds a share of.
// A QUIC write waits for flow control; a failure is kind other with the QUIC layer's text. A pipe
// write waits while the direction is full; its error is returned unchanged (broken-pipe).
rt::Task<Status> send_write_all(StreamSendHalf* half, Bytes bytes);
// Finishes the sending direction at once. QUIC: fails, kind other, when already finished or
// closed. Pipe: the other end reads 0 bytes once the buffered ones are read.
Status send_finish(StreamSendHalf& half);

// The futures of the host's stream operations.
// Opens a bidirectional stream on `conn` and registers it as initiated here. A failure to open is
// kind other with the QUIC layer's text; a future dropped while opening registers nothing. The
// open waits only while the peer's limit of open streams on the connection is reached; when that
// lasts `bound` the open fails, kind other, with stream_limit_text.
rt::Task<Result<uint64_t>> open_quic_stream(endpoint::Connection conn,
                                            std::shared_ptr<NetShared> shared, uint64_t conn_id,
                                            std::string remote_id_hex,
                                            std::chrono::milliseconds bound);
// The error of an open that waited `bound` for the peer's stream limit.
std::string stream_limit_text(std::chrono::nanoseconds bound);
// Makes a loopback pipe pair A and B and registers B, then A; returns A's id. Bytes sent on
// either id arrive as chunks of the other.
rt::Task<Result<uint64_t>> open_loopback_stream(std::shared_ptr<NetShared> shared,
                                                uint64_t conn_id, std::string remote_id_hex);
// Under the row's send lock: writes `bytes` when there are any, then finishes when asked.
rt::Task<Status> send_on_stream(std::shared_ptr<StreamEntry> row, Bytes bytes, bool finish);
// The same send done on the calling thread, when nothing has to wait for it: the row's send lock
// is free and the bytes fit the QUIC stream's send buffer now. Nothing, with `bytes` untouched
// and nothing sent, when it would have to wait or the row is a pipe's: the caller then runs
// send_on_stream on the runtime. Needs no time bound, since it never waits.
std::optional<Status> try_send_now(StreamEntry& row, Bytes& bytes, bool finish);

// The row's buffer, or nothing for an id that is not in the table. Releases the table first.
SharedStreamBuffer find_stream_buffer(NetShared& shared, uint64_t stream_id);
// One NetStreamInfo per row, in no particular order.
std::vector<msg::NetStreamInfo> list_streams(NetShared& shared);

}  // namespace qor::nethost
