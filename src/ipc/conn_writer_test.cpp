#include "ipc/conn_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/log.h"
#include "ipc/codec.h"
#include "platform/local_socket.h"
#include "tests/support/blocked.h"

namespace qor::transport {
namespace {

using frame::Envelope;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pair {
  ConnWriterRef writer;
  platform::LocalStream peer;
};

Pair socket_writer() {
  auto pair = platform::LocalStream::pair();
  if (!pair) ADD_FAILURE() << pair.error().message;
  auto [ours, theirs] = std::move(*pair);
  auto [rd, wr] = std::move(ours).split();
  return {ConnWriter::make(std::make_unique<platform::LocalWriteHalf>(std::move(wr))),
          std::move(theirs)};
}

TEST(ConnWriter, FramesOfManyThreadsArriveWholeAndInLockOrder) {
  auto [writer, peer] = socket_writer();
  constexpr int kThreads = 4;
  constexpr int kFrames = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(spawn_joinable("writer" + std::to_string(t), [&, t, w = writer] {
      for (int n = 0; n < kFrames; ++n) {
        // Bodies large enough that the socket buffer fills and writes block mid-frame.
        Json payload = {{"t", t}, {"n", n}, {"pad", std::string((n % 7) * 9000, 'a' + n % 26)}};
        auto env = Envelope::make("f", std::move(payload));
        if (n % 3 == 0) {
          ASSERT_TRUE(w->send_unbounded(env));
        } else if (n % 3 == 1) {
          ASSERT_TRUE(w->send(env));  // the reader keeps up: never near the bound
        } else {
          auto locked = w->lock();  // the two-step form a writer thread uses
          ASSERT_TRUE(locked);
          ASSERT_TRUE(std::move(*locked).write_frame(env));
        }
      }
    }));
  }
  std::map<int, int> next;
  for (int i = 0; i < kThreads * kFrames; ++i) {
    auto env = codec::read_frame(peer);
    ASSERT_TRUE(env) << "frame " << i << ": " << env.error().message;
    int t = env->payload["t"], n = env->payload["n"];
    EXPECT_EQ(n, next[t]++) << "thread " << t;
    EXPECT_EQ(env->payload["pad"].get_ref<const std::string&>(),
              std::string((n % 7) * 9000, static_cast<char>('a' + n % 26)));
  }
  for (auto& th : threads) th.join();
}

TEST(ConnWriter, PoisonedWriterDropsEveryFrame) {
  auto [writer, peer] = socket_writer();
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view l) { lines.emplace_back(l); });
  // A thread stops while it holds the lock.
  run_guarded("stopper", [w = writer] {
    auto locked = w->lock();
    fatal("stopped mid-frame");
  });
  set_line_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(writer->is_poisoned());
  EXPECT_FALSE(writer->lock());
  auto st = writer->send_unbounded(Envelope::make("x", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "connection writer poisoned");

  // Nothing reached the peer.
  peer.shutdown(platform::Shutdown::Write);
  writer.reset();  // closes our end
  auto env = codec::read_frame(peer);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind, ErrorKind::UnexpectedEof);
}

TEST(ConnWriter, WriteToAGoneClientFailsWithoutSigpipeAndLeavesTheWriterUsable) {
  auto [writer, peer] = socket_writer();
  { auto gone = std::move(peer); }
  auto st = writer->send_unbounded(Envelope::make("x", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::BrokenPipe) << st.error().message;
  EXPECT_FALSE(writer->is_poisoned());
  EXPECT_FALSE(writer->send_unbounded(Envelope::make("y", nullptr)));
}

// A frame of `n` bytes of padding.
Envelope padded(int seq, size_t n) {
  return Envelope::make("f", Json{{"n", seq}, {"pad", std::string(n, 'p')}});
}

// Reads what the peer got: every frame must be whole and in order, and the stream must end
// (the writer cut it off) rather than block. Returns the number of frames.
int drain_cut_connection(platform::LocalStream& peer) {
  int frames = 0;
  for (;;) {
    auto env = codec::read_frame(peer);
    if (!env) {
      // A clean end, or the end inside the one frame that was cut short; never garbage.
      EXPECT_EQ(env.error().kind, ErrorKind::UnexpectedEof) << env.error().message;
      return frames;
    }
    EXPECT_EQ(env->payload["n"], frames);
    ++frames;
  }
}

TEST(ConnWriter, BoundedSendToAClientThatStopsReadingCutsItOffAtTheBound) {
  auto [writer, peer] = socket_writer();
  int sent = 0;
  Status st;
  auto started = Clock::now();
  for (; sent < 1000; ++sent) {
    started = Clock::now();
    st = writer->send(padded(sent, 50000));
    if (!st) break;
  }
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(st) << "the socket never filled";
  EXPECT_EQ(st.error().kind, ErrorKind::TimedOut) << st.error().message;
  EXPECT_GE(waited, SEND_BOUND - 50ms);
  EXPECT_LT(waited, SEND_BOUND + 1s);
  EXPECT_TRUE(writer->is_poisoned());

  // Nothing more goes out, by either way, and nothing waits.
  started = Clock::now();
  for (auto send : {&ConnWriter::send_unbounded, &ConnWriter::send}) {
    auto again = ((*writer).*send)(padded(sent + 1, 10));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "connection writer poisoned");
  }
  EXPECT_FALSE(writer->lock());
  EXPECT_LT(Clock::now() - started, 1s);  // far under one bounded wait

  // The client gets every frame that was sent whole, in order, then the end of the stream.
  EXPECT_EQ(drain_cut_connection(peer), sent);
}

TEST(ConnWriter, BoundedSendDoesNotWaitPastTheBoundForALockHeldOnAStalledClient) {
  auto [writer, peer] = socket_writer();
  // A thread that serves this client alone is stuck in an unbounded send of a frame far larger
  // than the socket holds, with the writer's lock held.
  Status stuck;
  std::atomic<pid_t> holding{0};
  std::thread holder = spawn_joinable("holder", [&stuck, &holding, w = writer] {
    holding = qor::testing::thread_id();
    stuck = w->send_unbounded(padded(0, 8 << 20));
  });
  // Its frame's length arriving shows it holds the lock: it is the only writer.
  uint8_t len[4];
  ASSERT_TRUE(read_exact(peer, len));
  const size_t body = get_u32_be(len);
  EXPECT_GT(body, size_t{8} << 20);
  EXPECT_TRUE(qor::testing::eventually_blocked(holding));  // and the socket is full again
  const auto started = Clock::now();
  auto st = writer->send(padded(1, 10));
  const auto waited = Clock::now() - started;
  EXPECT_FALSE(st) << "sent past a held lock";
  if (st) peer.shutdown();  // frees the holder, so that the test ends
  else EXPECT_EQ(st.error().kind, ErrorKind::TimedOut) << st.error().message;
  EXPECT_GE(waited, SEND_BOUND - 50ms);
  EXPECT_LT(waited, SEND_BOUND + 1s);
  EXPECT_TRUE(writer->is_poisoned());
  // Cutting the connection off freed the stuck thread too.
  holder.join();
  EXPECT_FALSE(stuck);
  // The client got part of that one frame, then the end of the stream.
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  for (;;) {
    auto n = peer.read(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_LT(got, body);
}

TEST(ConnWriter, BoundedSendToAGoneClientFailsAndLeavesTheWriterUsable) {
  // Nothing of the frame went out, so the stream is still in step: no reason to poison.
  auto [writer, peer] = socket_writer();
  { auto gone = std::move(peer); }
  for (int i = 0; i < 2; ++i) {
    auto st = writer->send(Envelope::make("x", nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::BrokenPipe) << st.error().message;
    EXPECT_FALSE(writer->is_poisoned());
  }
}

TEST(ConnWriter, BoundedSendOfAnEnvelopeThatCannotBeEncodedWritesNothing) {
  auto [writer, peer] = socket_writer();
  auto st = writer->send(Envelope::make("bad\xff", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
  EXPECT_FALSE(writer->is_poisoned());
  int frames = 0;
  std::thread reader = spawn_joinable("reader", [&frames, p = &peer] {
    for (;;) {
      auto env = codec::read_frame(*p);
      if (!env) return;
      EXPECT_EQ(env->payload["n"], frames++);
    }
  });
  // Just past the kept buffer, so that the buffer is given back after it, and small enough to
  // cross within the send bound however loaded the machine.
  EXPECT_TRUE(writer->send(padded(0, KEPT_FRAME_BUFFER + 4096)));
  EXPECT_TRUE(writer->send(padded(1, 10)));
  writer.reset();  // closes our end
  reader.join();
  EXPECT_EQ(frames, 2);
}

std::string encoded(const Envelope& env) {
  std::string frame;
  EXPECT_TRUE(codec::encode_frame(frame, env));
  return frame;
}

// Frames encoded once go out by every way of sending, several in one call; bytes that are not
// whole frames are refused by every way, with nothing written and the writer left usable.
TEST(ConnWriter, EncodedFramesGoOutWholeAndBytesThatAreNotWholeFramesAreRefused) {
  auto [writer, peer] = socket_writer();
  const std::string f0 = encoded(padded(0, 10)), f1 = encoded(padded(1, 70000)),
                    f2 = encoded(padded(2, 0)), f3 = encoded(padded(3, 5));
  std::string over_limit(4, '\0');
  put_u32_be(std::span<uint8_t, 4>(reinterpret_cast<uint8_t*>(over_limit.data()), 4),
             static_cast<uint32_t>(codec::FRAME_MAX + 1));
  over_limit.resize(4 + codec::FRAME_MAX + 1, ' ');
  const std::string bad[] = {"", f0.substr(0, 3), f0.substr(0, f0.size() - 1), f0 + "xy",
                             f0 + f1.substr(0, 4), over_limit};
  using Way = Status (*)(ConnWriter&, std::string_view);
  const Way ways[] = {
      [](ConnWriter& w, std::string_view f) { return w.send_encoded_unbounded(f); },
      [](ConnWriter& w, std::string_view f) { return w.send_encoded(f); },
      [](ConnWriter& w, std::string_view f) {
        std::string_view runs[] = {f};
        return w.send_encoded_gathered_unbounded(runs);
      },
      [](ConnWriter& w, std::string_view f) {
        std::string_view runs[] = {f};
        return w.send_encoded_gathered(runs);
      },
      [](ConnWriter& w, std::string_view f) {
        auto locked = w.lock();
        return locked ? std::move(*locked).write_encoded(f) : Status{};
      },
  };
  std::thread reader = spawn_joinable("reader", [p = &peer] {
    for (int n = 0; n < 6; ++n) {
      auto env = codec::read_frame(*p);
      ASSERT_TRUE(env) << env.error().message;
      EXPECT_EQ(env->payload["n"], n);
    }
    EXPECT_FALSE(codec::read_frame(*p));  // and nothing else before the end
  });
  for (Way way : ways) {
    for (const std::string& b : bad) {
      auto st = way(*writer, b);
      ASSERT_FALSE(st) << b.size();
      EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message, "not whole frames");
    }
  }
  // One bad run among good ones refuses the whole gathered send.
  for (const std::string& b : bad) {
    std::string_view runs[] = {f0, b};
    EXPECT_FALSE(writer->send_encoded_gathered_unbounded(runs)) << b.size();
    EXPECT_FALSE(writer->send_encoded_gathered(runs)) << b.size();
  }
  EXPECT_FALSE(writer->is_poisoned());
  EXPECT_TRUE(ways[0](*writer, f0));
  EXPECT_TRUE(ways[1](*writer, f1 + f2));
  EXPECT_TRUE(ways[4](*writer, f3));
  const std::string f4 = encoded(padded(4, 90000)), f5 = encoded(padded(5, 1));
  std::string_view runs[] = {f4, f5};
  EXPECT_TRUE(writer->send_encoded_gathered_unbounded(runs));
  writer.reset();  // closes our end
  reader.join();
}

TEST(ConnWriter, BoundedEncodedSendToAClientThatStopsReadingCutsItOffAtTheBound) {
  auto [writer, peer] = socket_writer();
  int sent = 0;
  Status st;
  auto started = Clock::now();
  for (; sent < 1000; sent += 2) {
    started = Clock::now();
    st = writer->send_encoded(encoded(padded(sent, 40000)) +
                                      encoded(padded(sent + 1, 30000)));
    if (!st) break;
  }
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(st) << "the socket never filled";
  EXPECT_EQ(st.error().kind, ErrorKind::TimedOut) << st.error().message;
  EXPECT_GE(waited, SEND_BOUND - 50ms);
  EXPECT_LT(waited, SEND_BOUND + 1s);
  EXPECT_TRUE(writer->is_poisoned());
  auto again = writer->send_encoded_unbounded(encoded(padded(sent + 2, 1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "connection writer poisoned");
  // Every frame sent whole, in order, then the end of the stream: at most the cut batch is
  // partly there.
  const int got = drain_cut_connection(peer);
  EXPECT_GE(got, sent);
  EXPECT_LE(got, sent + 1);
}

// A reporting send shows a slow client's reading as it reads, long before the kernel would wake
// a writer waiting for room; a caller that stops caring gets the rest written all the same, with
// no more reports. Either way the frame arrives whole.
TEST(ConnWriter, AReportingSendShowsEachSliceTheClientReads) {
  constexpr size_t kRead = 64 * 1024;
  for (bool keep_reporting : {true, false}) {
    SCOPED_TRACE(keep_reporting ? "reporting to the end" : "reports stopped after the first");
    auto [writer, peer] = socket_writer();
    const std::string frame = encoded(padded(7, 2 << 20));
    struct Reports {
      std::atomic<size_t> taken{0};
      std::atomic<size_t> calls{0};
      std::atomic<pid_t> tid{0};
    } reports;
    Status st;
    std::thread sender = spawn_joinable("sender", [&] {
      reports.tid = qor::testing::thread_id();
      st = writer->send_encoded_unbounded_reporting(frame, [&](size_t n) {
        EXPECT_LE(n, PROGRESS_SLICE);
        reports.taken += n;
        ++reports.calls;
        return keep_reporting;
      });
    });
    ASSERT_TRUE(qor::testing::eventually_blocked(reports.tid));  // the socket is full
    const size_t full = reports.taken;
    std::vector<uint8_t> buf(kRead);
    ASSERT_TRUE(read_exact(peer, buf));
    if (keep_reporting) {
      // Far less than the three quarters of the buffer that would wake a waiting writer.
      EXPECT_TRUE(qor::testing::eventually(
          [&] { return reports.taken >= full + kRead - 2 * PROGRESS_SLICE; }));
    }
    std::vector<uint8_t> rest(frame.size() - kRead);
    std::thread reader = spawn_joinable("reader", [&peer, &rest] {
      ASSERT_TRUE(read_exact(peer, rest));
    });
    sender.join();
    EXPECT_TRUE(st);
    if (keep_reporting) {
      EXPECT_EQ(reports.taken, frame.size());
    } else {
      EXPECT_EQ(reports.calls, 1u);
    }
    reader.join();
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) + std::string(rest.begin(), rest.end()) ==
                frame);
  }
}

}  // namespace
}  // namespace qor::transport
