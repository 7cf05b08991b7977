#include "ipc/feed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/thread_start_fault.h"
#include "ipc/codec.h"
#include "platform/local_socket.h"
#include "platform/memory.h"

namespace qor::feed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using codec::SharedFrame;
using transport::ConnWriter;
using transport::ConnWriterRef;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

SharedFrame numbered(int n, size_t pad = 0) {
  auto f = codec::encode_shared(
      frame::Envelope::make("n", {{"n", n}, {"pad", std::string(pad, 'p')}}));
  EXPECT_TRUE(f);
  return f ? std::move(*f) : SharedFrame();
}

// A client in memory: it records every write call, can stop taking bytes (a write then waits,
// holding the writer's lock, as on a full socket) and can be gone (every write fails).
class Client : public ByteWriter {
 public:
  Result<size_t> write(std::span<const uint8_t> buf) override {
    const std::span<const uint8_t> one[] = {buf};
    return write_gathered(one);
  }
  Result<size_t> write_gathered(std::span<const std::span<const uint8_t>> pieces) override {
    std::unique_lock l(m_);
    blocked_ = paused_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !paused_ || gone_; });
    blocked_ = false;
    if (gone_) return std::unexpected(IoError{ErrorKind::BrokenPipe, "client gone"});
    size_t n = 0;
    for (auto p : pieces) {
      bytes_.append(reinterpret_cast<const char*>(p.data()), p.size());
      n += p.size();
    }
    writes_.push_back(n);
    cv_.notify_all();
    return n;
  }
  Status flush() override { return {}; }

  void pause() {
    std::lock_guard l(m_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard l(m_);
    paused_ = false;
    cv_.notify_all();
  }
  void leave() {
    std::lock_guard l(m_);
    gone_ = true;
    cv_.notify_all();
  }
  bool wait_until_blocked() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] { return blocked_; });
  }
  // The "n" of every whole frame received, in order.
  std::vector<int> numbers() const {
    std::lock_guard l(m_);
    std::vector<int> out;
    std::string_view rest = bytes_;
    while (rest.size() >= 4) {
      const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
      const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (rest.size() < 4 + len) break;
      auto env = frame::parse_envelope(rest.substr(4, len));
      EXPECT_TRUE(env);
      if (env) out.push_back(env->payload.at("n").get<int>());
      rest.remove_prefix(4 + len);
    }
    return out;
  }
  std::vector<size_t> writes() const {
    std::lock_guard l(m_);
    return writes_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string bytes_;
  std::vector<size_t> writes_;
  bool paused_ = false;
  bool gone_ = false;
  bool blocked_ = false;
};

struct Fixture {
  Client* client;
  ConnWriterRef writer;
  static Fixture make() {
    auto owned = std::make_unique<Client>();
    Client* c = owned.get();
    return {c, ConnWriter::make(std::move(owned))};
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

FeedRef start(const ConnWriterRef& writer, Limits limits, Hooks hooks = {}) {
  auto started = Feed::start("test-feed", writer, limits, std::move(hooks));
  EXPECT_TRUE(started) << started.error();
  return started ? *started : nullptr;
}

// Waits (within a bound) until the feed's thread has ended.
bool ended(Feed& feed) { return feed.wait_settled(kAll, Clock::now() + 10s); }

TEST(Feed, WhatGathersLeavesInQueueOrderInWritesOfAtMostTheBatchBytes) {
  auto [client, writer] = Fixture::make();
  const SharedFrame one = numbered(0, 1000);
  const size_t batch = 3 * one.size();
  FeedRef feed = start(writer, {.depth = 100, .batch_bytes = batch});
  client->pause();
  ASSERT_EQ(feed->offer(numbered(0, 1000)), Offer::Queued);
  ASSERT_TRUE(client->wait_until_blocked());  // frame 0 is being written; the rest gathers
  for (int i = 1; i < 20; ++i) ASSERT_EQ(feed->offer(numbered(i, 1000)), Offer::Queued);
  uint64_t queued = 0;
  const std::vector<SharedFrame> more = {numbered(20, 1000), numbered(21, 1000)};
  ASSERT_EQ(feed->offer_all(more, &queued), Offer::Queued);
  EXPECT_EQ(queued, 22u);
  client->resume();
  ASSERT_TRUE(feed->wait_settled(queued, Clock::now() + 10s));
  EXPECT_EQ(client->numbers(), range(0, 22));
  // Frame 0 alone, then the 21 gathered behind it in writes of three, never one per frame.
  const std::vector<size_t> writes = client->writes();
  ASSERT_EQ(writes.size(), 1u + 7u);
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_GE(writes[i], batch) << i;      // frames of two-digit numbers are a byte longer
    EXPECT_LE(writes[i], batch + 3) << i;
  }
}

TEST(Feed, AnOfferBeyondTheDepthIsRefusedAndAnOfferAllIsTakenWholeOrNotAtAll) {
  auto [client, writer] = Fixture::make();
  FeedRef feed = start(writer, {.depth = 3});
  client->pause();
  ASSERT_EQ(feed->offer(numbered(0)), Offer::Queued);
  ASSERT_TRUE(client->wait_until_blocked());  // the frame in the write does not count
  const std::vector<SharedFrame> two = {numbered(1), numbered(2)};
  ASSERT_EQ(feed->offer_all(two), Offer::Queued);
  const std::vector<SharedFrame> too_many = {numbered(90), numbered(91)};
  EXPECT_EQ(feed->offer_all(too_many), Offer::Full);  // one would fit: none is taken
  ASSERT_EQ(feed->offer(numbered(3)), Offer::Queued);
  EXPECT_EQ(feed->offer(numbered(92)), Offer::Full);
  client->resume();
  ASSERT_TRUE(feed->wait_settled(4, Clock::now() + 10s));
  EXPECT_EQ(client->numbers(), range(0, 4));
  EXPECT_TRUE(feed->live());
  feed->close();
  EXPECT_EQ(feed->offer(numbered(93)), Offer::Closed);
  ASSERT_TRUE(ended(*feed));
  EXPECT_EQ(client->numbers(), range(0, 4));
}

// Hooks around the queue: the first frames written by `begin`, marks after each write, and a
// last notice only when the feed was closed and drained, not when it was stopped.
TEST(Feed, CloseWritesWhatIsQueuedThenFinishesAndStopDropsIt) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "close");
    auto [client, writer] = Fixture::make();
    std::mutex m;
    std::vector<uint64_t> marks;
    Hooks hooks;
    hooks.begin = [](ConnWriter& w) {
      return w.send_encoded_unbounded(numbered(100).view()).has_value();
    };
    hooks.written = [&](std::span<const uint64_t> got) {
      std::lock_guard l(m);
      marks.insert(marks.end(), got.begin(), got.end());
    };
    hooks.finish = [](ConnWriter& w) { (void)w.send_encoded_unbounded(numbered(200).view()); };
    client->pause();
    FeedRef feed = start(writer, {.depth = 10, .bound = Bound::Unbounded}, std::move(hooks));
    ASSERT_TRUE(client->wait_until_blocked());  // in `begin`
    for (int i = 0; i < 3; ++i) ASSERT_EQ(feed->offer(numbered(i), 10 + i), Offer::Queued);
    ASSERT_EQ(feed->offer(numbered(3)), Offer::Queued);  // no mark
    if (stop) {
      feed->stop();
      EXPECT_EQ(feed->offer(numbered(4)), Offer::Closed);
    } else {
      feed->close();
    }
    client->resume();
    ASSERT_TRUE(ended(*feed));
    EXPECT_FALSE(feed->revive());
    std::lock_guard l(m);
    if (stop) {
      EXPECT_EQ(client->numbers(), std::vector<int>{100});
      EXPECT_EQ(marks, std::vector<uint64_t>{});
    } else {
      EXPECT_EQ(client->numbers(), (std::vector<int>{100, 0, 1, 2, 3, 200}));
      EXPECT_EQ(marks, (std::vector<uint64_t>{10, 11, 12}));
    }
  }
}

// A revive that meets a thread which has seen the stop must fail, so that its owner starts a new
// feed: a frame queued for that thread would be dropped and counted as settled, unwritten. The
// thread is held in the moment after it has ended and before it exits.
TEST(Feed, ARevivalAfterTheThreadHasSeenItsStopFailsAndTakesNothing) {
  auto [client, writer] = Fixture::make();
  // Shared with the feed's thread, which leaves the hook after this test has let it go.
  struct Moment {
    std::mutex m;
    std::condition_variable cv;
    bool ending = false;
    bool go = false;
    bool left = false;
  };
  auto moment = std::make_shared<Moment>();
  Hooks hooks;
  hooks.ending = [moment] {
    std::unique_lock l(moment->m);
    moment->ending = true;
    moment->cv.notify_all();
    moment->cv.wait_for(l, 10s, [&] { return moment->go; });
    moment->left = true;
    moment->cv.notify_all();
  };
  client->pause();
  FeedRef feed = start(writer, {.depth = 10}, std::move(hooks));
  ASSERT_EQ(feed->offer(numbered(0)), Offer::Queued);
  ASSERT_TRUE(client->wait_until_blocked());
  feed->stop();
  client->resume();
  {
    std::unique_lock l(moment->m);
    ASSERT_TRUE(moment->cv.wait_for(l, 10s, [&] { return moment->ending; }));
  }
  const bool revived = feed->revive();
  uint64_t queued = 0;
  const SharedFrame one[] = {numbered(1)};
  const Offer offered = feed->offer_all(one, &queued);
  {
    std::unique_lock l(moment->m);
    moment->go = true;
    moment->cv.notify_all();
    EXPECT_TRUE(moment->cv.wait_for(l, 10s, [&] { return moment->left; }));
  }
  EXPECT_FALSE(revived);
  EXPECT_EQ(offered, Offer::Closed);
  ASSERT_TRUE(ended(*feed));
  EXPECT_EQ(client->numbers(), std::vector<int>{0});
}

TEST(Feed, AFailedWriteEndsTheFeedOrIsIgnoredUntilTheWriterIsPoisoned) {
  for (const OnWriteError policy : {OnWriteError::End, OnWriteError::KeepUntilPoisoned}) {
    const bool keeps = policy == OnWriteError::KeepUntilPoisoned;
    SCOPED_TRACE(keeps ? "keep until poisoned" : "end");
    auto [client, writer] = Fixture::make();
    client->leave();
    FeedRef feed = start(writer, {.depth = 10, .on_write_error = policy});
    ASSERT_EQ(feed->offer(numbered(0)), Offer::Queued);
    ASSERT_TRUE(feed->wait_settled(1, Clock::now() + 10s));
    if (!keeps) {
      ASSERT_TRUE(ended(*feed));
      EXPECT_EQ(feed->offer(numbered(1)), Offer::Closed);
      continue;
    }
    // The client went without a byte of the frame: the writer is usable, the feed goes on.
    EXPECT_FALSE(writer->is_poisoned());
    ASSERT_EQ(feed->offer(numbered(1)), Offer::Queued);
    ASSERT_TRUE(feed->wait_settled(2, Clock::now() + 10s));
    EXPECT_TRUE(feed->live());
    writer->cut_off();
    (void)feed->offer(numbered(2));  // refused when the thread saw the poison first
    ASSERT_TRUE(ended(*feed));
    EXPECT_EQ(feed->offer(numbered(3)), Offer::Closed);
  }
}

// Over a real socket whose reader has stopped: the write of a bounded feed gives the client up
// at the bound, alone, and the feed ends; nothing waits longer.
TEST(Feed, ABoundedFeedCutsOffAClientThatStopsReadingAndEnds) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto [ours, theirs] = std::move(*pair);
  auto [rd, wr] = std::move(ours).split();
  ConnWriterRef writer =
      ConnWriter::make(std::make_unique<platform::LocalWriteHalf>(std::move(wr)));
  FeedRef feed = start(writer, Limits::subscriber(1000));
  // Far more than a socket buffer holds, so the feed's write cannot finish.
  std::vector<SharedFrame> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(numbered(i, 64 * 1024));
  const auto began = Clock::now();
  ASSERT_EQ(feed->offer_all(frames), Offer::Queued);
  ASSERT_TRUE(feed->wait_settled(kAll, began + transport::SEND_BOUND + 10s));
  EXPECT_GE(Clock::now() - began, transport::SEND_BOUND - 50ms);
  EXPECT_TRUE(writer->is_poisoned());
  EXPECT_FALSE(feed->running());
  EXPECT_EQ(feed->offer(numbered(99)), Offer::Closed);
}

// A notice goes out one frame per write, however small the frames, so that a client cut off by
// its first copy is not sent the others; once closed, what is queued is written and the thread
// ends.
TEST(Feed, ANoticeIsWrittenOneFramePerWrite) {
  auto [client, writer] = Fixture::make();
  FeedRef feed = start(writer, Limits::notice(3));
  const SharedFrame notice = numbered(7);
  const std::vector<SharedFrame> copies(3, notice);
  ASSERT_EQ(feed->offer_all(copies), Offer::Queued);
  feed->close();
  ASSERT_TRUE(ended(*feed));
  EXPECT_EQ(client->numbers(), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(client->writes(), std::vector<size_t>(3, notice.size()));
}

TEST(Feed, AThreadTheSystemRefusesIsReturnedAsItsCauseWithNothingRunning) {
  set_thread_start_fault_for_tests_only(
      [](std::string_view name) { return name == "test-feed" ? EAGAIN : 0; });
  auto [client, writer] = Fixture::make();
  bool began = false;
  Hooks hooks;
  hooks.begin = [&](ConnWriter&) { return began = true; };
  auto started = Feed::start("test-feed", writer, {.depth = 1}, std::move(hooks));
  set_thread_start_fault_for_tests_only(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(began);
  EXPECT_EQ(writer.use_count(), 1);  // nothing kept the client
  EXPECT_FALSE(writer->is_poisoned());
}

// A client's writer thread spends its life waiting on that client: it keeps no cache of freed
// blocks of its own, whose contents would stay with it for as long as it waits.
TEST(Feed, TheWriterThreadKeepsNoCacheOfItsOwn) {
  if (!platform::thread_cache_enabled()) GTEST_SKIP() << "an allocator without that switch";
  class Probe : public ByteWriter {
   public:
    std::mutex m;
    std::optional<bool> cache;
    Result<size_t> write(std::span<const uint8_t> buf) override {
      std::lock_guard l(m);
      cache = platform::thread_cache_enabled();
      return buf.size();
    }
    Status flush() override { return {}; }
  };
  auto owned = std::make_unique<Probe>();
  Probe* probe = owned.get();
  const ConnWriterRef writer = ConnWriter::make(std::move(owned));
  FeedRef feed = start(writer, {.depth = 4});
  ASSERT_EQ(feed->offer(numbered(1)), Offer::Queued);
  ASSERT_TRUE(feed->wait_settled(1, Clock::now() + 10s));
  std::lock_guard l(probe->m);
  EXPECT_EQ(probe->cache, false);
  EXPECT_EQ(platform::thread_cache_enabled(), true);  // the thread that offered keeps its own
}

}  // namespace
}  // namespace qor::feed
