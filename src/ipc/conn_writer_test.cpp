#include "ipc/conn_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "ipc/codec.h"
#include "platform/local_socket.h"

namespace qor::transport {
namespace {

using frame::Envelope;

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
        Json payload = {{"t", t}, {"n", n}, {"pad", std::string((n % 7) * 9000, 'p')}};
        auto env = Envelope::make("f", std::move(payload));
        if (n % 2 == 0) {
          ASSERT_TRUE(w->send(env));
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
    EXPECT_EQ(env->payload["pad"].get_ref<const std::string&>().size(), size_t((n % 7) * 9000));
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
  auto st = writer->send(Envelope::make("x", nullptr));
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
  auto st = writer->send(Envelope::make("x", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::BrokenPipe) << st.error().message;
  EXPECT_FALSE(writer->is_poisoned());
  EXPECT_FALSE(writer->send(Envelope::make("y", nullptr)));
}

}  // namespace
}  // namespace qor::transport
