#include "nethost/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/record.h"
#include "ipc/msg_b64.h"
#include "nethost/nethost.h"
#include "nethost/nethost_test_util.h"
#include "tests/support/eventually.h"

namespace qor::nethost {
namespace {

using namespace std::chrono_literals;
using endpoint::BindMode;
using endpoint::NetAddr;
using testing::FrameTap;
using HostPtr = std::shared_ptr<QuicNetHost>;

// What a subscriber saw, frame by frame: data chunks by seq and bytes, or one end.
struct Seen {
  bool eof = false;
  uint64_t seq = 0;  // the chunk's seq, or the end's next_seq
  uint64_t stream_id = 0;
  Bytes bytes;
};

// The waits below are long: they only cost time when what is awaited never comes, and a loaded
// machine running the sanitizers can take seconds where an idle one takes milliseconds.
std::optional<Seen> next_seen(FrameTap& tap, std::chrono::milliseconds wait = 20s) {
  auto f = tap.next(wait);
  if (!f) return std::nullopt;
  if (f->kind == "net-stream-eof") {
    auto e = read_json<msg::NetStreamEof>(f->payload);
    EXPECT_TRUE(e.has_value());
    if (!e) return std::nullopt;
    return Seen{true, e->next_seq, e->stream_id, {}};
  }
  EXPECT_EQ(f->kind, "net-stream-data");
  auto d = read_json<msg::NetStreamData>(f->payload);
  EXPECT_TRUE(d.has_value());
  if (!d) return std::nullopt;
  auto bytes = msg::b64_decode(d->data_b64);
  EXPECT_TRUE(bytes.has_value());
  return Seen{false, d->seq, d->stream_id, bytes.value_or(Bytes{})};
}

// Every data byte up to the end frame, checking that the seqs run from `first_seq` without a gap.
// Returns the end's next_seq through `end_seq`, if it came.
Bytes drain_to_end(FrameTap& tap, uint64_t first_seq, std::optional<uint64_t>* end_seq,
                   std::chrono::milliseconds wait = 20s) {
  Bytes out;
  uint64_t want = first_seq;
  while (auto s = next_seen(tap, wait)) {
    if (s->eof) {
      *end_seq = s->seq;
      return out;
    }
    EXPECT_EQ(s->seq, want);
    want = s->seq + 1;
    out.insert(out.end(), s->bytes.begin(), s->bytes.end());
  }
  return out;
}

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + salt);
  return b;
}

Bytes one(uint8_t b) { return Bytes{b}; }

using qor::testing::eventually;

// ---- The replay buffer ------------------------------------------------------------------------

TEST(StreamBufferTest, KeepsTheNewestChunksAndReplaysFromTheOldestKept) {
  StreamBuffer buf(5, STREAM_CAPACITY);
  for (size_t i = 0; i <= STREAM_CAPACITY; ++i) buf.push(one(static_cast<uint8_t>(i)));
  ASSERT_EQ(buf.chunks().size(), STREAM_CAPACITY);
  EXPECT_EQ(buf.chunks().front().seq, 1u);
  EXPECT_EQ(buf.chunks().back().seq, STREAM_CAPACITY);
  EXPECT_EQ(buf.next_seq(), STREAM_CAPACITY + 1);

  FrameTap tap;
  buf.subscribe(tap.writer(), 0);  // chunk 0 is gone: the replay starts at 1 without notice
  for (uint64_t seq = 1; seq <= STREAM_CAPACITY; ++seq) {
    auto s = next_seen(tap);
    ASSERT_TRUE(s && !s->eof) << "at " << seq;
    ASSERT_EQ(s->seq, seq);
    ASSERT_EQ(s->stream_id, 5u);
    ASSERT_EQ(s->bytes, one(static_cast<uint8_t>(seq)));
  }
  buf.push(one(0xAA));  // live, after the replay
  auto live = next_seen(tap);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->seq, STREAM_CAPACITY + 1);
  buf.finish();
  auto end = next_seen(tap);
  ASSERT_TRUE(end && end->eof);
  EXPECT_EQ(end->seq, STREAM_CAPACITY + 2);
  EXPECT_FALSE(tap.next(50ms));
}

TEST(StreamBufferTest, AFinishedStreamReplaysFromTheCursorThenSendsExactlyOneEnd) {
  struct Case {
    uint64_t from_seq;
    std::vector<uint64_t> replayed;
  };
  const Case cases[] = {{0, {0, 1, 2}}, {2, {2}}, {3, {}}, {100, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_seq);
    StreamBuffer buf(1, 8);
    for (uint8_t i = 0; i < 3; ++i) buf.push(one(i));
    buf.finish();
    buf.finish();  // a second end changes nothing
    FrameTap tap;
    buf.subscribe(tap.writer(), c.from_seq);
    for (uint64_t seq : c.replayed) {
      auto s = next_seen(tap);
      ASSERT_TRUE(s && !s->eof);
      EXPECT_EQ(s->seq, seq);
    }
    auto end = next_seen(tap);
    ASSERT_TRUE(end && end->eof);
    EXPECT_EQ(end->seq, 3u);
    EXPECT_FALSE(tap.next(50ms));
  }
}

TEST(StreamBufferTest, ACursorPastTheEndStillGetsLiveChunks) {
  StreamBuffer buf(1, 8);
  buf.push(one(1));
  FrameTap tap;
  buf.subscribe(tap.writer(), 50);
  EXPECT_FALSE(tap.next(50ms));
  buf.push(one(2));
  auto live = next_seen(tap);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->seq, 1u);
}

TEST(StreamBufferTest, ASecondSubscriberReplacesTheFirstAndOnlyTheSubscriberCanLeave) {
  StreamBuffer buf(1, 8);
  FrameTap first, second;
  buf.subscribe(first.writer(), 0);
  buf.subscribe(second.writer(), 0);
  buf.push(one(1));
  EXPECT_FALSE(first.next(50ms));
  ASSERT_TRUE(next_seen(second));

  buf.unsubscribe_if(first.writer());
  EXPECT_EQ(buf.subscriber(), second.writer());
  buf.unsubscribe_if(second.writer());
  EXPECT_FALSE(buf.subscriber());
  buf.push(one(2));
  EXPECT_FALSE(second.next(50ms));
}

// A client that cannot take a frame loses the subscription; its chunks are kept for the next.
TEST(StreamBufferTest, AFailedWriteDropsTheSubscriberAndKeepsTheChunk) {
  StreamBuffer buf(1, 8);
  {
    FrameTap gone;
    buf.subscribe(gone.writer(), 0);
    gone.hang_up();
    buf.push(one(7));
    EXPECT_FALSE(buf.subscriber());
  }
  // Also during a replay: the writer is dropped at its first failure.
  {
    FrameTap gone;
    gone.hang_up();
    buf.subscribe(gone.writer(), 0);
    EXPECT_FALSE(buf.subscriber());
  }
  FrameTap next;
  buf.subscribe(next.writer(), 0);
  auto s = next_seen(next);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 0u);
  EXPECT_EQ(s->bytes, one(7));
}

TEST(StreamBufferTest, RunningOutOfSequenceNumbersIsAStopThatChangesNothing) {
  StreamBuffer buf(1, 8, std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(buf.push(one(1)), FatalStop);
  EXPECT_TRUE(buf.chunks().empty());
}

// ---- The bounds of what is kept ----------------------------------------------------------------

// Streams of two peers in one shared state, fed through keep_piece as their readers would. Every
// piece has the same cost, so the bounds read as counts of chunks.
struct LedgerFixture {
  static constexpr size_t kPiece = 1000;
  const size_t chunk = StreamBuffer::chunk_cost(Bytes(kPiece));
  KeptBounds bounds;
  NetShared shared;
  std::map<uint64_t, SharedStreamBuffer> buffers;
  std::map<uint64_t, std::string> peer_of;

  LedgerFixture(size_t peer_chunks, size_t host_chunks, size_t rows)
      : bounds{peer_chunks * chunk + rows * KEPT_ROW_COST,
               host_chunks * chunk + rows * KEPT_ROW_COST},
        shared(std::chrono::milliseconds(OP_BOUND_MS), bounds) {}
  void add(uint64_t id, const std::string& peer, uint64_t conn) {
    buffers[id] = std::make_shared<Mutex<StreamBuffer>>(id, STREAM_CAPACITY);
    peer_of[id] = peer;
    shared.kept.lock()->add_stream(id, peer, conn, buffers[id]);
  }
  void push(uint64_t id, uint8_t tag) {
    keep_piece(shared, id, peer_of[id], *buffers[id], Bytes(kPiece, tag));
  }
  void finish(uint64_t id) {
    auto buf = buffers[id]->lock();
    buf->finish();
    shared.kept.lock()->sync(id, *buf);
  }
  // The tags of what a stream keeps, oldest first.
  std::vector<uint8_t> kept(uint64_t id) {
    std::vector<uint8_t> out;
    for (const auto& c : buffers[id]->lock()->chunks()) out.push_back(c.bytes[0]);
    return out;
  }
  size_t peer_cost(const std::string& p) { return shared.kept.lock()->peer_cost(p); }
  size_t host_cost() { return shared.kept.lock()->host_cost(); }
  size_t streams() { return shared.kept.lock()->stream_count(); }
};

TEST(KeptBoundsTest, AFullPeerGivesUpEndedStreamsFirstThenItsOwnOldest) {
  LedgerFixture f(/*peer_chunks=*/4, /*host_chunks=*/100, /*rows=*/3);
  f.add(1, "p", 1);  // will end
  f.add(2, "p", 2);  // live, finished
  f.add(3, "p", 3);  // live, the one pushing
  f.push(1, 10);
  f.push(2, 20);
  f.push(1, 11);
  f.finish(1);
  f.finish(2);
  f.shared.kept.lock()->conn_ended(1);
  f.push(3, 30);
  f.push(3, 31);  // past the bound: stream 1's chunks go first, oldest first
  EXPECT_EQ(f.kept(1), (std::vector<uint8_t>{11}));
  f.push(3, 32);  // stream 1 is left with nothing and loses its row
  EXPECT_TRUE(f.kept(1).empty());
  EXPECT_EQ(f.streams(), 2u);
  // Now the peer's own oldest, whether finished or not: 20, then 30. Rows of live connections
  // stay, with nothing kept.
  f.push(3, 33);
  f.push(3, 34);
  EXPECT_TRUE(f.kept(2).empty());
  EXPECT_EQ(f.kept(3), (std::vector<uint8_t>{31, 32, 33, 34}));
  EXPECT_EQ(f.streams(), 2u);
  EXPECT_LE(f.peer_cost("p"), f.bounds.per_peer);
  EXPECT_EQ(f.peer_cost("p"), 4 * f.chunk + 2 * KEPT_ROW_COST);
  EXPECT_EQ(f.host_cost(), f.peer_cost("p"));
}

TEST(KeptBoundsTest, AFullHostTakesFromThePeerThatKeepsTheMostAndPassesOverABusyBuffer) {
  LedgerFixture f(/*peer_chunks=*/10, /*host_chunks=*/6, /*rows=*/3);
  f.add(1, "big", 1);
  f.add(2, "big", 2);
  f.add(3, "small", 3);
  for (uint8_t t = 0; t < 3; ++t) f.push(1, t);       // 0 1 2
  for (uint8_t t = 10; t < 12; ++t) f.push(2, t);     // 10 11
  f.push(3, 20);
  f.push(3, 21);  // the host is full: "big" gives its oldest, not "small"
  EXPECT_EQ(f.kept(1), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(f.kept(3), (std::vector<uint8_t>{20, 21}));

  // Stream 1 is busy (a replay, say): its chunks are passed over, stream 2's go instead, and
  // the push does not wait for the busy buffer.
  {
    auto busy = f.buffers[1]->lock();
    std::thread other = spawn_joinable("pusher", [&] { f.push(3, 22); });
    other.join();
  }
  EXPECT_EQ(f.kept(1), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(f.kept(2), (std::vector<uint8_t>{11}));
  EXPECT_EQ(f.kept(3), (std::vector<uint8_t>{20, 21, 22}));
  EXPECT_LE(f.host_cost(), f.bounds.host);
}

// A subscriber still gets every chunk live when nothing can be kept for it, and a later one
// gets only what is kept.
TEST(KeptBoundsTest, AChunkWithNoRoomIsStillDeliveredLive) {
  LedgerFixture f(/*peer_chunks=*/0, /*host_chunks=*/0, /*rows=*/1);
  f.add(1, "p", 1);
  FrameTap tap;
  f.buffers[1]->lock()->subscribe(tap.writer(), 0);
  for (uint8_t t = 0; t < 3; ++t) f.push(1, t);
  for (uint64_t seq = 0; seq < 3; ++seq) {
    auto got = next_seen(tap);
    ASSERT_TRUE(got && !got->eof);
    EXPECT_EQ(got->seq, seq);
    EXPECT_EQ(got->bytes, Bytes(LedgerFixture::kPiece, static_cast<uint8_t>(seq)));
  }
  EXPECT_TRUE(f.kept(1).empty());
  EXPECT_EQ(f.buffers[1]->lock()->next_seq(), 3u);
  EXPECT_EQ(f.host_cost(), KEPT_ROW_COST);
}

// ---- Streams of a host ----------------------------------------------------------------------

// What a test's host is started with beyond the defaults.
struct Tuning {
  std::chrono::milliseconds op_bound{OP_BOUND_MS};
  KeptBounds kept_bounds = {};
};

HostPtr start_host(Tuning tuning = {}) {
  auto host = start(NetHostConfig{.relay = endpoint::RelaySetting::Disabled(),
                                  .identity = identity::generate_identity(),
                                  .bind = BindMode::Loopback(),
                                  .no_mdns = true,
                                  .op_bound = tuning.op_bound,
                                  .kept_bounds = tuning.kept_bounds});
  if (!host) throw std::runtime_error(host.error().message);
  return *host;
}

NetAddr addr_of(QuicNetHost& host) {
  return endpoint::net_addr_from_json(host.addr_json()).value();
}

std::optional<msg::NetStreamInfo> info_of(QuicNetHost& host, uint64_t stream_id) {
  for (auto& s : host.streams()) {
    if (s.stream_id == stream_id) return s;
  }
  return std::nullopt;
}

Status send(QuicNetHost& host, uint64_t id, const Bytes& b, bool finish = false) {
  return host.send(id, std::span<const uint8_t>(b), finish);
}

// Two hosts with a connection between them (b dialled a).
struct Pair {
  explicit Pair(Tuning at_a = {}, Tuning at_b = {})
      : a(start_host(at_a)), b(start_host(at_b)), on_b(b->dial(addr_of(*a)).value()) {}
  HostPtr a;
  HostPtr b;
  ConnInfo on_b;
};

TEST(PeerStreamTest, BytesCrossAQuicStreamBothWaysAndEachEndIsFramedOnce) {
  Pair p;
  auto opened = p.b->open_stream(p.on_b.conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, 1u);
  EXPECT_EQ(info_of(*p.b, 1), (msg::NetStreamInfo{1, p.on_b.conn_id, p.a->node_id_hex(), 0,
                                                  false, true}));
  FrameTap at_b;
  ASSERT_TRUE(p.b->subscribe_stream(1, at_b.writer(), 0));

  // The peer sees the stream once bytes arrive; 1 MiB makes several chunks of at most 64 KiB.
  const Bytes big = pattern(1u << 20, 3);
  ASSERT_TRUE(send(*p.b, 1, big, true));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1).has_value(); }));
  auto on_a = *info_of(*p.a, 1);
  EXPECT_EQ(on_a.remote_id_hex, p.b->node_id_hex());
  EXPECT_FALSE(on_a.initiated_locally);
  EXPECT_EQ(on_a.conn_id, 1u);

  FrameTap at_a;
  ASSERT_TRUE(p.a->subscribe_stream(1, at_a.writer(), 0));
  std::optional<uint64_t> end;
  EXPECT_EQ(drain_to_end(at_a, 0, &end), big);
  ASSERT_TRUE(end);
  EXPECT_GE(*end, (big.size() + STREAM_READ_MAX - 1) / STREAM_READ_MAX);
  EXPECT_EQ(info_of(*p.a, 1)->next_seq, *end);
  EXPECT_TRUE(info_of(*p.a, 1)->finished);

  // The other direction is still open: a answers on its id and finishes it.
  ASSERT_TRUE(send(*p.a, 1, pattern(1000, 5), true));
  EXPECT_EQ(drain_to_end(at_b, 0, &end), pattern(1000, 5));
  ASSERT_TRUE(end);

  // b's direction is finished: writing or finishing again is an error of kind other.
  for (bool finish : {false, true}) {
    auto again = send(*p.b, 1, finish ? Bytes{} : one(1), finish);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Other);
  }
  EXPECT_FALSE(at_a.next(100ms));
}

TEST(PeerStreamTest, AnEmptySendOnlyFinishesOrDoesNothing) {
  Pair p;
  uint64_t quic_id = p.b->open_stream(p.on_b.conn_id).value();
  uint64_t loop_id = p.b->open_stream(p.b->dial_loopback().conn_id).value();
  const uint64_t loop_peer = loop_id - 1;

  // Nothing written, nothing finished.
  ASSERT_TRUE(send(*p.b, loop_id, {}, false));
  ASSERT_TRUE(send(*p.b, quic_id, {}, false));
  // Nothing is to arrive: a fixed pause gives anything that would the time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(info_of(*p.b, loop_peer)->next_seq, 0u);
  EXPECT_FALSE(info_of(*p.b, loop_peer)->finished);
  EXPECT_FALSE(info_of(*p.a, 1)) << "a stream with no bytes and no end reached the peer";

  // Only the end: the other side sees no chunk and one end frame with next_seq 0.
  ASSERT_TRUE(send(*p.b, loop_id, {}, true));
  ASSERT_TRUE(send(*p.b, quic_id, {}, true));
  ASSERT_TRUE(eventually([&] {
    auto l = info_of(*p.b, loop_peer);
    auto q = info_of(*p.a, 1);
    return l && l->finished && q && q->finished;
  }));
  for (auto [host, id] : {std::pair{p.b.get(), loop_peer}, std::pair{p.a.get(), uint64_t{1}}}) {
    FrameTap tap;
    ASSERT_TRUE(host->subscribe_stream(id, tap.writer(), 0));
    auto end = next_seen(tap);
    ASSERT_TRUE(end && end->eof);
    EXPECT_EQ(end->seq, 0u);
    EXPECT_FALSE(tap.next(50ms));
  }
}

TEST(PeerStreamTest, TheLoopbackRowGivesTwoEndsOfOnePipe) {
  HostPtr a = start_host();
  const ConnInfo loop = a->dial_loopback();
  auto opened = a->open_stream(loop.conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, 2u);  // the far end was registered just before, as 1
  EXPECT_EQ(info_of(*a, 1), (msg::NetStreamInfo{1, loop.conn_id, a->node_id_hex(), 0, false,
                                                false}));
  EXPECT_EQ(info_of(*a, 2), (msg::NetStreamInfo{2, loop.conn_id, a->node_id_hex(), 0, false,
                                                true}));
  FrameTap at_1, at_2;
  ASSERT_TRUE(a->subscribe_stream(1, at_1.writer(), 0));
  ASSERT_TRUE(a->subscribe_stream(2, at_2.writer(), 0));

  // Far more than the pipe holds in one send: the writer waits for the reader to drain it.
  const Bytes big = pattern(5 * LOOPBACK_PIPE_BYTES + 17, 1);
  ASSERT_TRUE(send(*a, 2, big, true));
  std::optional<uint64_t> end;
  EXPECT_EQ(drain_to_end(at_1, 0, &end), big);
  ASSERT_TRUE(end);
  EXPECT_TRUE(info_of(*a, 1)->finished);
  EXPECT_FALSE(info_of(*a, 2)->finished);

  ASSERT_TRUE(send(*a, 1, pattern(10, 2)));
  auto back = next_seen(at_2);
  ASSERT_TRUE(back && !back->eof);
  EXPECT_EQ(back->stream_id, 2u);
  EXPECT_EQ(back->bytes, pattern(10, 2));

  auto after_end = send(*a, 2, one(1));
  ASSERT_FALSE(after_end);
  EXPECT_EQ(after_end.error().kind, ErrorKind::BrokenPipe);
}

// Two sends racing on one stream never interleave their bytes, even when each must wait for
// the reader several times.
TEST(PeerStreamTest, ConcurrentSendsOnOneStreamArriveEachWhole) {
  HostPtr a = start_host();
  uint64_t id = a->open_stream(a->dial_loopback().conn_id).value();
  FrameTap tap;
  ASSERT_TRUE(a->subscribe_stream(id - 1, tap.writer(), 0));
  const size_t n = 3 * LOOPBACK_PIPE_BYTES;
  const Bytes xs(n, 'x'), ys(n, 'y');
  std::thread other = spawn_joinable("sender", [&] { EXPECT_TRUE(send(*a, id, ys)); });
  EXPECT_TRUE(send(*a, id, xs));
  other.join();
  ASSERT_TRUE(send(*a, id, {}, true));
  std::optional<uint64_t> end;
  Bytes got = drain_to_end(tap, 0, &end);
  ASSERT_EQ(got.size(), 2 * n);
  const uint8_t first = got.front();
  const uint8_t second = first == 'x' ? 'y' : 'x';
  EXPECT_EQ(std::count(got.begin(), got.begin() + n, first), static_cast<ptrdiff_t>(n));
  EXPECT_EQ(std::count(got.begin() + n, got.end(), second), static_cast<ptrdiff_t>(n));
}

// On a QUIC stream too: small sends that the send buffer takes at once race with one far larger
// than the buffer, which must wait for room; every send arrives whole, in one piece.
TEST(PeerStreamTest, ConcurrentQuicSendsOfEverySizeArriveEachWhole) {
  Pair p;
  uint64_t id = p.b->open_stream(p.on_b.conn_id).value();
  const size_t small = 64u << 10, big = 9u << 20;
  constexpr int kSmall = 40;
  std::thread other =
      spawn_joinable("sender", [&] { EXPECT_TRUE(send(*p.b, id, Bytes(big, 'B'))); });
  for (int i = 0; i < kSmall; ++i) {
    ASSERT_TRUE(send(*p.b, id, Bytes(small, static_cast<uint8_t>('a' + i % 26))));
  }
  other.join();
  ASSERT_TRUE(send(*p.b, id, {}, true));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1).has_value(); }));
  FrameTap tap;
  ASSERT_TRUE(p.a->subscribe_stream(1, tap.writer(), 0));
  std::optional<uint64_t> end;
  const Bytes got = drain_to_end(tap, 0, &end);
  ASSERT_EQ(got.size(), big + kSmall * small);
  // Walk the runs: the big one once, whole; the small ones in their order, each whole.
  size_t at = 0;
  int next_small = 0;
  bool big_seen = false;
  while (at < got.size()) {
    if (got[at] == 'B' && !big_seen) {
      ASSERT_LE(at + big, got.size());
      EXPECT_EQ(std::count(got.begin() + at, got.begin() + at + big, 'B'),
                static_cast<ptrdiff_t>(big));
      big_seen = true;
      at += big;
      continue;
    }
    ASSERT_LT(next_small, kSmall) << "bytes out of place at " << at;
    const uint8_t tag = static_cast<uint8_t>('a' + next_small % 26);
    ASSERT_LE(at + small, got.size());
    ASSERT_EQ(std::count(got.begin() + at, got.begin() + at + small, tag),
              static_cast<ptrdiff_t>(small)) << "small send " << next_small << " at " << at;
    ++next_small;
    at += small;
  }
  EXPECT_TRUE(big_seen);
  EXPECT_EQ(next_small, kSmall);
}

// A busy reader reads large pieces into memory made ready ahead; small pieces that follow (or
// come in between) must still get memory of their own size, so that the kept chunks never hold
// much more memory than bytes. Both kinds of stream, and every byte in order.
TEST(PeerStreamTest, KeptChunksHoldAtMostTwiceTheirBytesAfterLargeAndSmallSends) {
  Pair p;
  const uint64_t quic_id = p.b->open_stream(p.on_b.conn_id).value();
  const uint64_t loop_id = p.b->open_stream(p.b->dial_loopback().conn_id).value();
  struct Row {
    QuicNetHost* host;
    uint64_t sent_on, read_on;
  };
  const Row rows[] = {{p.a.get(), quic_id, 1}, {p.b.get(), loop_id, loop_id - 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "stream " << r.sent_on);
    // Sends `b` and waits until the subscriber has had every byte of it, so that the next send
    // is read on its own. The peer's row appears with the first bytes; the subscriber replays
    // from 0.
    FrameTap tap;
    bool subscribed = false;
    auto send_and_see = [&](const Bytes& b) {
      ASSERT_TRUE(send(*p.b, r.sent_on, b));
      if (!subscribed) {
        ASSERT_TRUE(eventually([&] { return info_of(*r.host, r.read_on).has_value(); }));
        ASSERT_TRUE(r.host->subscribe_stream(r.read_on, tap.writer(), 0));
        subscribed = true;
      }
      Bytes seen;
      while (seen.size() < b.size()) {
        auto s = next_seen(tap);
        ASSERT_TRUE(s && !s->eof);
        seen.insert(seen.end(), s->bytes.begin(), s->bytes.end());
      }
      EXPECT_EQ(seen, b);
    };
    Bytes all;
    for (int round = 0; round < 3; ++round) {
      const Bytes big = pattern(1u << 20, static_cast<uint8_t>(round));
      send_and_see(big);
      all.insert(all.end(), big.begin(), big.end());
      for (int i = 0; i < 5; ++i) {
        const Bytes small = pattern(10, static_cast<uint8_t>(i));
        send_and_see(small);
        all.insert(all.end(), small.begin(), small.end());
      }
    }
    ASSERT_TRUE(send(*p.b, r.sent_on, {}, true));
    ASSERT_TRUE(eventually([&] { return info_of(*r.host, r.read_on)->finished; }));
    SharedStreamBuffer buffer = find_stream_buffer(*r.host->shared(), r.read_on);
    ASSERT_TRUE(buffer);
    Bytes kept;
    size_t small_chunks = 0;
    {
      auto buf = buffer->lock();
      for (const auto& c : buf->chunks()) {
        EXPECT_LE(c.bytes.size(), STREAM_READ_MAX);
        EXPECT_LE(c.bytes.capacity(), std::max<size_t>(2 * c.bytes.size(), 64))
            << "chunk " << c.seq << " of " << c.bytes.size() << " bytes";
        if (c.bytes.size() == 10) ++small_chunks;
        kept.insert(kept.end(), c.bytes.begin(), c.bytes.end());
      }
    }
    EXPECT_EQ(kept, all);
    EXPECT_EQ(small_chunks, 15u);
  }
}

TEST(PeerStreamTest, APeerCloseFinishesItsStreamsWhichStayListed) {
  Pair p;
  uint64_t id = p.b->open_stream(p.on_b.conn_id).value();
  ASSERT_TRUE(send(*p.b, id, pattern(100, 1)));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1) && info_of(*p.a, 1)->next_seq > 0; }));
  FrameTap at_a;
  ASSERT_TRUE(p.a->subscribe_stream(1, at_a.writer(), 0));

  p.b->close();
  std::optional<uint64_t> end;
  EXPECT_EQ(drain_to_end(at_a, 0, &end, 20s), pattern(100, 1));
  ASSERT_TRUE(end) << "no end frame after the peer closed";
  EXPECT_TRUE(eventually([&] { return p.a->conn_count() == 0 && p.b->conn_count() == 0; }));
  for (QuicNetHost* h : {p.a.get(), p.b.get()}) {
    ASSERT_TRUE(eventually([&] { return info_of(*h, 1) && info_of(*h, 1)->finished; }));
    EXPECT_EQ(h->streams().size(), 1u);
  }
  EXPECT_EQ(info_of(*p.a, 1)->next_seq, *end);
  auto dead = send(*p.b, id, one(1));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, ErrorKind::Other);
  auto gone = p.b->open_stream(p.on_b.conn_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (IoError{ErrorKind::NotFound, "no such conn 1"}));
}

// Once the peer's stream limit is used up, an open waits for the peer; the bound ends the wait
// with an error that names the limit, and nothing is registered.
TEST(PeerStreamTest, AnOpenPastTheBoundLeavesNoRowAndNoId) {
  // Long enough that no open within the limit misses it on a loaded machine.
  Pair p({}, {.op_bound = 2s});
  size_t opened = 0;
  for (;;) {
    auto r = p.b->open_stream(p.on_b.conn_id);
    if (!r) {
      EXPECT_EQ(r.error(), (IoError{ErrorKind::Other, stream_limit_text(2s)}));
      EXPECT_EQ(opened, 100u);  // what the peer grants
      EXPECT_NE(r.error().message.find("the peer's limit of open streams"), std::string::npos);
      break;
    }
    ASSERT_LT(++opened, 1000u) << "the peer's stream limit never stopped an open";
  }
  EXPECT_EQ(p.b->streams().size(), opened);
  EXPECT_EQ(p.b->shared()->next_stream_id.load(), opened + 1);
  // The host serves other calls normally.
  ASSERT_TRUE(send(*p.b, 1, one(9), true));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1) && info_of(*p.a, 1)->finished; }));
}

// Resident memory of this process, in bytes, once the allocator has given back what it keeps
// free (so that what is measured is what is held).
size_t rss_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeansSomething = false;  // freed memory stays in the sanitizer's quarantine
#else
constexpr bool kRssMeansSomething = true;
#endif

// The trial of a peer that opens 100 streams of 1 MiB, leaves, and comes back with the same id
// three more times: 400 MiB in all, against bounds of 4 MiB for the peer and 6 MiB for the host.
// What is kept stays within them; the process's memory, once the first round has warmed up the
// transport and the allocator, no longer grows with the rounds (without the bounds it grows by
// over 400 MiB over them); rows of the ended connections go once their chunks are gone; and what
// is kept still replays from any cursor.
TEST(PeerStreamTest, APeerThatComesBackAgainAndAgainKeepsNoMoreThanItsBound) {
  const KeptBounds bounds{4u << 20, 6u << 20};
  HostPtr a = start_host({.kept_bounds = bounds});
  const identity::IdentityKey peer_key = identity::generate_identity();
  size_t rss_warm = 0;
  constexpr size_t kStreams = 100, kBytes = 1u << 20;
  uint64_t first_of_round = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto b = start(NetHostConfig{.relay = endpoint::RelaySetting::Disabled(),
                                 .identity = peer_key,
                                 .bind = BindMode::Loopback(),
                                 .no_mdns = true});
    ASSERT_TRUE(b);
    ConnInfo conn = (*b)->dial(addr_of(*a)).value();
    for (size_t i = 0; i < kStreams; ++i) {
      uint64_t id = (*b)->open_stream(conn.conn_id).value();
      ASSERT_TRUE(send(**b, id, pattern(kBytes, static_cast<uint8_t>(i)), true));
    }
    // Every stream of this round has arrived whole before the peer leaves.
    ASSERT_TRUE(eventually(
        [&] {
          size_t done = 0;
          for (auto& st : a->streams()) {
            if (st.stream_id >= first_of_round && st.finished) ++done;
          }
          return done == kStreams;
        },
        120s));  // 100 MiB a round: slow under the sanitizers on a loaded machine
    (*b)->close();
    b->reset();
    ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
    first_of_round += kStreams;
    auto kept = a->shared()->kept.lock();
    EXPECT_LE(kept->host_cost(), bounds.host);
    EXPECT_LE(kept->peer_cost(identity::public_key_hex(identity::identity_verifying_key(peer_key))),
              bounds.per_peer);
    if (round == 0) rss_warm = rss_bytes();
  }
  const size_t rss_growth = rss_bytes() - std::min(rss_bytes(), rss_warm);
  // Tens of MiB of it are the transport's and the allocator's (each round's peer host leaves
  // arena memory that cannot be trimmed, more of it on a loaded machine: 64 MiB has been seen);
  // the 300 MiB of the later rounds would show whole (without the bounds it grows by over
  // 400 MiB here).
  if (kRssMeansSomething) {
    EXPECT_LT(rss_growth, 160u << 20) << "RSS grew by " << rss_growth << " after the first round";
  }
  EXPECT_EQ(a->shared()->kept.lock()->stream_count(), a->streams().size());
  // Rows of the earlier rounds went with their chunks; the last round's stay while they keep
  // something, or until room is needed.
  auto rows = a->streams();
  EXPECT_LE(rows.size(), kStreams + 4);
  auto gone = a->subscribe_stream(1, FrameTap().writer(), 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (IoError{ErrorKind::NotFound, "no such stream 1"}));
  // Each stream still listed replays what it keeps: the end of its bytes, numbered on from where
  // the kept part starts, then its end frame. Something is kept.
  size_t kept_bytes = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stream_id);
    FrameTap tap;
    ASSERT_TRUE(a->subscribe_stream(row.stream_id, tap.writer(), 0));
    std::optional<Seen> first = next_seen(tap);
    ASSERT_TRUE(first);
    std::optional<uint64_t> end;
    Bytes got;
    if (first->eof) {
      end = first->seq;
    } else {
      got = first->bytes;
      Bytes rest = drain_to_end(tap, first->seq + 1, &end);
      got.insert(got.end(), rest.begin(), rest.end());
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, row.next_seq);
    const Bytes whole = pattern(kBytes, static_cast<uint8_t>((row.stream_id - 1) % kStreams));
    ASSERT_LE(got.size(), whole.size());
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), whole.end() - static_cast<ptrdiff_t>(got.size())));
    kept_bytes += got.size();
  }
  EXPECT_GT(kept_bytes, 0u);
  EXPECT_LE(kept_bytes, bounds.per_peer);
}

// jemalloc's control call, where it is the process's allocator (null otherwise).
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

// Bytes the allocator has handed out and not had back, or nothing when it cannot say.
std::optional<size_t> allocated_bytes() {
  if (mallctl == nullptr) return std::nullopt;
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  (void)mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0;
  len = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return std::nullopt;
  return allocated;
}

// Once a peer has sent its streams whole and left, the host holds what its buffers keep and
// little more: a row that lives on for its kept chunks must not hold the rest of its stream too
// (a finished QUIC stream's receive buffer, grown to the window, was 45 MiB over 100 streams).
TEST(PeerStreamTest, WhatALeftPeerCostsIsWhatItsStreamsKeep) {
  if (!allocated_bytes()) GTEST_SKIP() << "the allocator cannot say what it has handed out";
  HostPtr a = start_host();
  const size_t before = *allocated_bytes();
  constexpr size_t kStreams = 100, kBytes = 1u << 20;
  {
    auto b = start_host();
    ConnInfo conn = b->dial(addr_of(*a)).value();
    for (size_t i = 0; i < kStreams; ++i) {
      uint64_t id = b->open_stream(conn.conn_id).value();
      ASSERT_TRUE(send(*b, id, pattern(kBytes, static_cast<uint8_t>(i)), true));
    }
    ASSERT_TRUE(eventually(
        [&] {
          size_t done = 0;
          for (auto& st : a->streams()) done += st.finished ? 1 : 0;
          return done == kStreams;
        },
        120s));
    b->close();
  }
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  const size_t kept = a->shared()->kept.lock()->host_cost();
  EXPECT_GT(kept, 0u);
  const size_t held = *allocated_bytes() - std::min(before, *allocated_bytes());
  EXPECT_LT(held, kept + (16u << 20)) << "kept " << (kept >> 20) << " MiB, held " << (held >> 20)
                                      << " MiB";
}

// With a bound far below the stream's size, a subscriber still gets all of a 100 MiB stream live,
// every byte in order, while the buffer keeps no more than the bound. (A first byte makes the
// peer's stream known, so that the client subscribes before the rest comes.)
TEST(PeerStreamTest, ALiveStreamFarPastTheBoundReachesItsSubscriberWhole) {
  const KeptBounds bounds{1u << 20, 2u << 20};
  Pair p({.kept_bounds = bounds});
  constexpr size_t kBlock = 1u << 20, kBlocks = 100;
  auto byte_at = [](size_t k) { return static_cast<uint8_t>((k * 13 + k / 251) & 0xff); };
  const uint64_t id = p.b->open_stream(p.on_b.conn_id).value();
  ASSERT_TRUE(send(*p.b, id, one(0xEE)));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1) && info_of(*p.a, 1)->next_seq == 1; }));
  FrameTap tap;
  ASSERT_TRUE(p.a->subscribe_stream(1, tap.writer(), 0));
  auto first = next_seen(tap);
  ASSERT_TRUE(first && !first->eof);
  EXPECT_EQ(first->bytes, one(0xEE));

  std::thread sender = spawn_joinable("sender", [&] {
    Bytes block(kBlock);
    for (size_t n = 0; n < kBlocks; ++n) {
      for (size_t i = 0; i < kBlock; ++i) block[i] = byte_at(n * kBlock + i);
      EXPECT_TRUE(send(*p.b, id, block, n + 1 == kBlocks));
    }
  });
  size_t at = 0;
  uint64_t want_seq = 1;
  std::optional<uint64_t> end_seq;
  std::string fault;
  while (auto s = next_seen(tap, 20s)) {
    if (s->eof) {
      end_seq = s->seq;
      break;
    }
    if (s->seq != want_seq) {
      fault = "chunk " + std::to_string(s->seq) + " where " + std::to_string(want_seq) + " was due";
      break;
    }
    ++want_seq;
    for (uint8_t b : s->bytes) {
      if (b != byte_at(at)) {
        fault = "wrong byte at " + std::to_string(at);
        break;
      }
      ++at;
    }
    if (!fault.empty()) break;
  }
  sender.join();
  ASSERT_EQ(fault, "");
  ASSERT_TRUE(end_seq) << "no end after " << at << " bytes";
  EXPECT_EQ(*end_seq, want_seq);
  EXPECT_EQ(at, kBlock * kBlocks);
  auto kept = p.a->shared()->kept.lock();
  EXPECT_LE(kept->peer_cost(p.b->node_id_hex()), bounds.per_peer);
  EXPECT_LE(kept->host_cost(), bounds.host);
}

// Rows count against the bounds: once a peer's share is all rows of its live streams, a further
// stream it opens is refused (reset) instead of growing the table.
TEST(PeerStreamTest, AStreamWithNoRoomForItsRowIsRefused) {
  Pair p({.kept_bounds = KeptBounds{3 * KEPT_ROW_COST + 100, 1u << 20}});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(p.b->open_stream(p.on_b.conn_id).value());
    ASSERT_TRUE(send(*p.b, ids.back(), one(static_cast<uint8_t>(i))));
    if (i < 3) {
      ASSERT_TRUE(eventually([&] { return p.a->streams().size() == static_cast<size_t>(i + 1); }));
    }
  }
  // The two refused streams end on b's side; a never lists them.
  ASSERT_TRUE(eventually(
      [&] { return info_of(*p.b, ids[3])->finished && info_of(*p.b, ids[4])->finished; }));
  EXPECT_EQ(p.a->streams().size(), 3u);
  EXPECT_LE(p.a->shared()->kept.lock()->peer_cost(p.b->node_id_hex()), 3 * KEPT_ROW_COST + 100);
  // The admitted ones still work.
  ASSERT_TRUE(send(*p.b, ids[0], one(9), true));
  ASSERT_TRUE(eventually([&] { return info_of(*p.a, 1) && info_of(*p.a, 1)->finished; }));
}

TEST(PeerStreamTest, UnsubscribingNeedsTheVeryWriterAndUnknownIdsChangeNothing) {
  HostPtr a = start_host();
  uint64_t id = a->open_stream(a->dial_loopback().conn_id).value();
  FrameTap tap, other;
  ASSERT_TRUE(a->subscribe_stream(id - 1, tap.writer(), 0));
  a->unsubscribe_stream_if(id - 1, other.writer());
  a->unsubscribe_stream_if(99, tap.writer());
  auto unknown = a->subscribe_stream(99, other.writer(), 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (IoError{ErrorKind::NotFound, "no such stream 99"}));
  ASSERT_TRUE(send(*a, id, one(1)));
  ASSERT_TRUE(next_seen(tap));
  a->unsubscribe_stream_if(id - 1, tap.writer());
  ASSERT_TRUE(send(*a, id, one(2)));
  ASSERT_TRUE(eventually([&] { return info_of(*a, id - 1)->next_seq == 2; }));
  EXPECT_FALSE(tap.next(50ms));
}

}  // namespace
}  // namespace qor::nethost
