// Tests of the QUIC endpoint's streams: stream limits, reads of every size and their failures,
// reads into a spare, try_write and try_write_final, and writes to stopped or reset streams.

#include "net/quic.h"

#include "net/quic_fixture_test_util.h"

namespace qor::quic {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// More streams, one after another, than the peer's initial stream limit: the limit is raised as
// streams close.
Task<size_t> many_streams(Connection conn, int count) {
  size_t ok = 0;
  for (int i = 0; i < count; ++i) {
    std::string msg = "stream " + std::to_string(i);
    if (co_await echo_once(conn, bytes(msg)) == bytes(msg)) ++ok;
  }
  co_return ok;
}

TEST_F(QuicTest, StreamLimitIsRaisedAsStreamsClose) {
  auto link = echo_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(rt_->block_on(many_streams(link->conn, 250)), 250u);
}

Task<void> send_then(Connection conn, Bytes data, int how) {
  auto bi = unwrap(co_await conn.open_bi(), "open");
  (void)co_await bi.first.write_all(std::move(data));
  if (how == 0) {
    (void)bi.first.finish();
  } else {
    bi.first.reset(5);
  }
  // Keep the receiving half open until the peer is done with the stream.
  (void)co_await bi.second.read_to_end(16);
}

Task<std::vector<IoError>> read_failures(Connection conn) {
  std::vector<IoError> out;
  auto a = unwrap(co_await conn.accept_bi(), "accept a");
  auto exact = co_await a.second.read_exact(10);  // 4 bytes then finish
  out.push_back(exact ? IoError{} : exact.error());
  auto b = unwrap(co_await conn.accept_bi(), "accept b");
  auto limited = co_await b.second.read_to_end(8);  // 20 bytes then finish
  out.push_back(limited ? IoError{} : limited.error());
  auto c = unwrap(co_await conn.accept_bi(), "accept c");
  auto reset = co_await c.second.read_to_end(1u << 20);  // reset by the sender
  out.push_back(reset ? IoError{} : reset.error());
  co_return out;
}

TEST_F(QuicTest, ReadsFailOnEarlyEndOverlongStreamsAndReset) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  auto failures = rt_->spawn("reader", read_failures(server_conn));
  // Opened 50 ms apart, so that they arrive in this order and each stream's data is out before
  // the next one starts: a stream reset before any of its bytes left reaches the peer as a bare
  // RESET_STREAM, which ngtcp2 accounts for without ever opening the stream there.
  rt_->spawn("a", send_then(conn, bytes("four"), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("b", send_then(conn, pattern(20), 0));
  std::this_thread::sleep_for(50ms);
  rt_->spawn("c", send_then(conn, pattern(1000), 1));
  auto errs = rt_->block_on(failures.join());
  ASSERT_TRUE(errs.has_value()) << errs.error().text();
  ASSERT_EQ(errs->size(), 3u);
  EXPECT_EQ((*errs)[0].kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ((*errs)[0].message, "stream finished early: 4 of 10 bytes");
  EXPECT_EQ((*errs)[1].message, "stream longer than its limit of 8 bytes");
  EXPECT_EQ((*errs)[2].message, "stream reset by peer: error code 5");
}

// What a reader with a spare saw: the bytes, and for each chunk whether it came in the spare.
struct SpareReads {
  Bytes data;
  std::vector<bool> in_spare;
  bool over_max = false;
  bool spare_left_alone = true;  // a chunk that did not use the spare left it as it was
};

// Reads the next stream to its end, 64 KiB at a time, offering a fresh spare of 64 KiB to every
// read (a used one is replaced). It lets the bytes pile up for a moment before the first read.
Task<SpareReads> read_with_spares(Connection conn) {
  SpareReads out;
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  co_await rt::sleep(200ms);
  Bytes spare;
  for (;;) {
    if (spare.empty()) spare = Bytes(64u << 10);
    const uint8_t* offered = spare.data();
    auto chunk = unwrap(co_await bi.second.read_chunk(64u << 10, &spare), "read");
    if (!chunk) co_return out;
    const bool used = chunk->data() == offered;
    out.in_spare.push_back(used);
    if (used != spare.empty()) out.spare_left_alone = false;
    if (!used && (spare.data() != offered || spare.size() != (64u << 10))) {
      out.spare_left_alone = false;
    }
    if (chunk->size() > (64u << 10)) out.over_max = true;
    out.data.insert(out.data.end(), chunk->begin(), chunk->end());
  }
}

Task<void> send_and_finish(Connection conn, Bytes data) {
  auto bi = unwrap(co_await conn.open_bi(), "open");
  check(co_await bi.first.write_all(std::move(data)), "write");
  check(bi.first.finish(), "finish");
  (void)co_await bi.second.read_to_end(16);
}

// A chunk that fills at least half of the spare is read into it; a smaller one gets memory of
// its own and the spare stays for the next read. Either way the bytes arrive whole, in order.
TEST_F(QuicTest, AReadWithASpareTakesItOnlyForAChunkThatFillsHalfOfIt) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;

  const size_t sizes[] = {10, 3u << 20};
  for (size_t n : sizes) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    auto reads = rt_->spawn("reader", read_with_spares(server_conn));
    rt_->spawn("sender", send_and_finish(conn, pattern(n)));
    auto got = rt_->block_on(reads.join());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->data, pattern(n));
    EXPECT_FALSE(got->over_max);
    EXPECT_TRUE(got->spare_left_alone);
    const size_t used = static_cast<size_t>(
        std::count(got->in_spare.begin(), got->in_spare.end(), true));
    if (n == 10) {
      EXPECT_EQ(used, 0u);  // 10 bytes never fill half of 64 KiB
    } else {
      ASSERT_FALSE(got->in_spare.empty());
      EXPECT_TRUE(got->in_spare.front());  // far more than 32 KiB had come by the first read
    }
  }
}

// Reads the next stream to its end in pieces of at most `piece` bytes.
Task<Bytes> read_in_pieces(Connection conn, size_t piece) {
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  Bytes out;
  for (;;) {
    auto chunk = unwrap(co_await bi.second.read_chunk(piece), "read");
    if (!chunk) co_return out;
    if (chunk->size() > piece) throw std::runtime_error("a read gave more than it was asked");
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

Task<std::expected<Bytes, rt::Elapsed>> read_in_pieces_bounded(Connection conn, size_t piece) {
  co_return co_await rt::timeout(60s, read_in_pieces(conn, piece));
}

// Small reads while more arrives: every byte of a stream many flow-control windows long comes
// whole and in order, and the credit for what was read reaches the sender, which never stalls.
TEST_F(QuicTest, SmallReadsWhileBytesArriveGetEveryByteOfALongStream) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  const Bytes data = pattern(40u << 20);
  auto reads = rt_->spawn("reader", read_in_pieces_bounded(server_conn, 3001));
  rt_->spawn("sender", send_and_finish(conn, data));
  auto got = rt_->block_on(reads.join());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value()) << "the stream stalled";
  ASSERT_EQ((*got)->size(), data.size());
  EXPECT_TRUE(**got == data);
}

// try_write queues all or nothing, never waits, and fails as write_all does.
TEST_F(QuicTest, TryWriteQueuesAllOrNothingAndFailsAsWriteAllDoes) {
  auto linked = link_with_stream();
  ASSERT_TRUE(linked);
  auto& server_conn = linked->link.server_conn;
  SendStream& out = linked->bi.first;

  // The whole send buffer at once fits.
  Bytes first = pattern(4u << 20);
  auto queued = out.try_write(first);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(first.empty());
  // The peer reads nothing, so no more than its stream window (2 MiB) of that can be
  // acknowledged: more than the rest of the buffer does not fit, and is left as it was.
  Bytes second = pattern((2u << 20) + 1);
  queued = out.try_write(second);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_FALSE(*queued);
  EXPECT_EQ(second, pattern((2u << 20) + 1));

  ASSERT_TRUE(out.finish());
  Bytes late = pattern(10);
  queued = out.try_write(late);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "stream already finished");
  EXPECT_EQ(late.size(), 10u);

  auto got = rt_->block_on(read_in_pieces_bounded(server_conn, 64u << 10));
  ASSERT_TRUE(got.has_value()) << "the stream stalled";
  EXPECT_TRUE(*got == pattern(4u << 20));
}

// try_write_final queues the data with the stream's end, or nothing at all and the stream open.
TEST_F(QuicTest, TryWriteFinalQueuesTheDataWithItsEndOrNothing) {
  auto linked = link_with_stream();
  ASSERT_TRUE(linked);
  auto& server_conn = linked->link.server_conn;
  SendStream& out = linked->bi.first;

  Bytes too_big = pattern((4u << 20) + 1);  // more than the whole send buffer
  auto queued = out.try_write_final(too_big);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_FALSE(*queued);
  EXPECT_EQ(too_big.size(), (4u << 20) + 1);

  Bytes answer = pattern(3000);
  queued = out.try_write_final(answer);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(answer.empty());
  Bytes late = pattern(10);
  queued = out.try_write(late);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "stream already finished");
  EXPECT_FALSE(out.finish());

  auto got = rt_->block_on(read_in_pieces_bounded(server_conn, 1000));
  ASSERT_TRUE(got.has_value()) << "the stream did not end";
  EXPECT_TRUE(*got == pattern(3000));
}

// However the sending side of a stream was shut before its end, by the peer's stop or by our own
// reset, every later write and the finish fail alike, with the one text true of both.
TEST_F(QuicTest, WritesToAStreamStoppedByThePeerOrResetFailAlike) {
  enum class Shut { PeerStops, WeReset };
  for (Shut how : {Shut::PeerStops, Shut::WeReset}) {
    SCOPED_TRACE(how == Shut::PeerStops ? "the peer stops reading" : "we reset");
    auto linked = link_with_stream();
    ASSERT_TRUE(linked);
    auto& server_conn = linked->link.server_conn;
    SendStream& out = linked->bi.first;
    Bytes hello = bytes("hello");
    ASSERT_TRUE(out.try_write(hello).value_or(false));
    std::optional<BiStream> theirs;
    if (how == Shut::PeerStops) {
      auto accepted = rt_->block_on(server_conn.accept_bi());
      ASSERT_TRUE(accepted) << accepted.error().message;
      theirs.emplace(std::move(*accepted));
      theirs->second.stop(7);
      // The sender learns of the stop with the first bytes it sends after the stop came.
      ASSERT_TRUE(qor::testing::eventually([&] {
        Bytes more = bytes("more");
        return !out.try_write(more).has_value();
      }));
    } else {
      out.reset(3);
    }
    Bytes more = bytes("more");
    auto tried = out.try_write(more);
    ASSERT_FALSE(tried);
    auto written = rt_->block_on(out.write_all(bytes("more")));
    ASSERT_FALSE(written);
    auto finished = out.finish();
    ASSERT_FALSE(finished);
    for (const IoError& e : {tried.error(), written.error(), finished.error()}) {
      EXPECT_EQ(e.kind, ErrorKind::BrokenPipe);
      EXPECT_EQ(e.message, "stream stopped or reset");
    }
  }
}

// The connection whose peer's hang-up the seam waits for, inside try_write_final's call.
std::atomic<const Connection*> hang_up_watched{nullptr};

void wait_for_the_hang_up() {
  if (const Connection* c = hang_up_watched.load()) {
    (void)qor::testing::eventually([c] { return c->close_reason().has_value(); });
  }
}

// Reads the first `n` bytes of the next stream and hangs up at once, as a rendezvous prober
// does with its answer.
Task<void> read_and_hang_up(Connection conn, size_t n) {
  auto bi = unwrap(co_await conn.accept_bi(), "accept");
  (void)co_await bi.second.read_exact(n);
  conn.close(0, "got it");
}

// However early the peer hangs up once it has the data, the end queued with that data cannot
// fail: nothing of the connection comes between the two. The seam holds the call, after its
// queue and flush, until the hang-up has come in; a write of the data and a later finish would
// meet the closed connection there.
TEST_F(QuicTest, APeerThatHangsUpOnTheDataCannotFailTheEndQueuedWithIt) {
  auto link = link_fresh();
  ASSERT_TRUE(link);
  auto& [server, client, conn, server_conn] = *link;
  auto reader = rt_->spawn("hang up", read_and_hang_up(server_conn, 100));
  auto bi = rt_->block_on(conn.open_bi());
  ASSERT_TRUE(bi);

  Bytes answer = pattern(100);
  hang_up_watched = &conn;
  auto queued = TestAccess::try_write_final_then(bi->first, answer, wait_for_the_hang_up);
  hang_up_watched = nullptr;

  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_TRUE(answer.empty());
  ASSERT_TRUE(conn.close_reason().has_value()) << "the peer never hung up";
  EXPECT_EQ(conn.close_reason()->kind, CloseInfo::Kind::ApplicationClosed);
}

}  // namespace
}  // namespace qor::quic
