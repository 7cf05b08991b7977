#include "nethost/presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "nethost/nethost_test_util.h"
#include "tests/support/eventually.h"

namespace qor::nethost {
namespace {

using namespace std::chrono_literals;
using testing::FrameTap;
using testing::StalledClient;
using Clock = std::chrono::steady_clock;

const std::string kPeer(64, 'a');

// Records `n` connected events with conn ids 1..n.
void record_n(PresenceLog& log, uint64_t n) {
  for (uint64_t i = 1; i <= n; ++i) log.record("connected", i, kPeer);
}

void expect_seqs(FrameTap& tap, uint64_t first, uint64_t last) {
  for (uint64_t s = first; s <= last; ++s) {
    auto ev = tap.next_event();
    ASSERT_TRUE(ev) << "missing seq " << s;
    ASSERT_EQ(ev->seq, s);
  }
}

void expect_silence(FrameTap& tap) { EXPECT_FALSE(tap.next(100ms)) << "unexpected frame"; }

TEST(PresenceLogTest, KeepsTheNewestCapacityEventsAndReplaysThemWithoutNotice) {
  PresenceLog log(PRESENCE_CAPACITY);
  record_n(log, PRESENCE_CAPACITY + 1);
  ASSERT_EQ(log.history().size(), PRESENCE_CAPACITY);
  EXPECT_EQ(log.history().front().seq, 1u);
  EXPECT_EQ(log.next_seq(), PRESENCE_CAPACITY + 1);

  FrameTap tap;
  log.subscribe(tap.writer(), 0);
  auto first = tap.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (msg::NetPresenceEvent{1, "connected", 2, kPeer}));  // seq 0 is gone
  expect_seqs(tap, 2, PRESENCE_CAPACITY);
  expect_silence(tap);
}

TEST(PresenceLogTest, CursorAtOrPastTheEndReplaysNothingAndLiveEventsAreUnfiltered) {
  for (uint64_t ahead : {0u, 5u}) {
    SCOPED_TRACE(ahead);
    PresenceLog log(8);
    record_n(log, 3);
    FrameTap tap;
    log.subscribe(tap.writer(), log.next_seq() + ahead);
    expect_silence(tap);
    log.record("disconnected", 1, kPeer);
    auto live = tap.next_event();
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, (msg::NetPresenceEvent{3, "disconnected", 1, kPeer}));
  }
}

TEST(PresenceLogTest, ReplayFromACursorThenLiveWithNothingTwice) {
  PresenceLog log(8);
  log.record("connected", 7, kPeer);
  log.record("disconnected", 7, kPeer);
  FrameTap tap;
  log.subscribe(tap.writer(), 1);
  auto replayed = tap.next_event();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, (msg::NetPresenceEvent{1, "disconnected", 7, kPeer}));
  log.record("connected", 8, kPeer);
  expect_seqs(tap, 2, 2);
  expect_silence(tap);
}

TEST(PresenceLogTest, ASecondSubscriberReplacesTheFirstAndOnlyItsOwnEndUnsubscribesIt) {
  PresenceLog log(8);
  FrameTap old_client, new_client;
  log.subscribe(old_client.writer(), 0);
  log.record("connected", 1, kPeer);
  expect_seqs(old_client, 0, 0);

  log.subscribe(new_client.writer(), 0);
  expect_seqs(new_client, 0, 0);
  // The old connection ends after the new one subscribed: the new one stays.
  log.unsubscribe_if(old_client.writer());
  EXPECT_EQ(log.subscriber(), new_client.writer());
  log.record("disconnected", 1, kPeer);
  expect_seqs(new_client, 1, 1);
  expect_silence(old_client);

  // Identity, not content: another writer on the same kind of socket is not the subscriber.
  FrameTap stranger;
  log.unsubscribe_if(stranger.writer());
  EXPECT_EQ(log.subscriber(), new_client.writer());

  log.unsubscribe_if(new_client.writer());
  EXPECT_EQ(log.subscriber(), nullptr);
  log.record("connected", 2, kPeer);
  EXPECT_EQ(log.next_seq(), 3u);
  EXPECT_EQ(log.history().size(), 3u);
  expect_silence(new_client);
}

TEST(PresenceLogTest, ABrokenSubscriberCostsOnlyItsFrames) {
  PresenceLog log(8);
  FrameTap gone;
  log.subscribe(gone.writer(), 0);
  gone.hang_up();
  log.record("connected", 1, kPeer);  // the write fails (no SIGPIPE) and is ignored
  log.record("disconnected", 1, kPeer);
  EXPECT_EQ(log.next_seq(), 2u);
  EXPECT_EQ(log.subscriber(), gone.writer());  // a failed write never unsubscribes

  FrameTap next;
  log.subscribe(next.writer(), 0);
  expect_seqs(next, 0, 1);
}

using qor::testing::eventually;

// Recording never waits on a client: the stalled subscriber's own writer gives it up at the
// bound, and the next subscriber picks up at its cursor.
TEST(PresenceLogTest, ASubscriberThatStopsReadingIsCutOffAtTheBoundAndRecordingNeverWaits) {
  PresenceLog log(PRESENCE_CAPACITY);
  StalledClient stalled(150'000);
  log.subscribe(stalled.writer(), 0);
  constexpr uint64_t kRecorded = 2000;  // far more than the stalled socket has room for
  Clock::duration longest{};
  for (uint64_t i = 1; i <= kRecorded; ++i) {
    const auto started = Clock::now();
    log.record("connected", i, kPeer);
    longest = std::max(longest, Clock::now() - started);
  }
  // The old way held each record for the whole bound (2 s); 1 s is room for a loaded machine.
  EXPECT_LT(longest, 1s);
  ASSERT_TRUE(eventually([&] { return log.subscriber() == nullptr; }, transport::SEND_BOUND + 10s));
  ASSERT_TRUE(stalled.writer()->is_poisoned());

  // The stalled client got whole frames in order, then the end of its stream; the next
  // subscriber picks up at its cursor and misses nothing.
  const uint64_t cursor = stalled.drain();
  EXPECT_GT(cursor, 0u);
  EXPECT_LT(cursor, kRecorded);
  FrameTap next;
  log.subscribe(next.writer(), cursor);
  expect_seqs(next, cursor, kRecorded - 1);
  expect_silence(next);
}

// The bound covers the whole replay, not each frame: a client that takes a little now and then
// (every frame would make it in time) but cannot take a full log's replay within the bound is
// cut off; subscribing waits for neither.
TEST(PresenceLogTest, AReplayIsBoundedWholeForStalledAndSlowClientsAlike) {
  PresenceLog log(PRESENCE_CAPACITY);
  record_n(log, PRESENCE_CAPACITY);
  StalledClient stalled;
  testing::SlowClient slow(16 * 1024, 200ms);
  for (const transport::ConnWriterRef& writer : {stalled.writer(), slow.writer()}) {
    const auto started = Clock::now();
    log.subscribe(writer, 0);
    EXPECT_LT(Clock::now() - started, 1s);  // waiting on the client would take its 2 s bound
    ASSERT_TRUE(eventually([&] { return writer->is_poisoned(); }, transport::SEND_BOUND + 10s));
    EXPECT_EQ(log.subscriber(), nullptr);
  }
  EXPECT_GT(stalled.drain(), 0u);
  auto slow_got = slow.events(20s);
  ASSERT_TRUE(slow_got) << "the slow client was never cut off";
  EXPECT_LT(*slow_got, PRESENCE_CAPACITY);
}

// Events recorded while a replay is on its way follow it: from the cursor to the last event,
// each once, in order.
TEST(PresenceLogTest, LiveEventsDuringAReplayFollowItWithNoGapAndNothingTwice) {
  std::mutex lock;  // the host's presence lock
  PresenceLog log(PRESENCE_CAPACITY);
  record_n(log, PRESENCE_CAPACITY);
  constexpr uint64_t kLive = 3000;
  std::thread recorder = spawn_joinable("recorder", [&] {
    for (uint64_t i = 1; i <= kLive; ++i) {
      std::lock_guard l(lock);
      log.record("disconnected", i, kPeer);
    }
  });
  FrameTap tap;
  uint64_t cursor;
  {
    std::lock_guard l(lock);
    cursor = log.next_seq() - PRESENCE_CAPACITY / 2;
    log.subscribe(tap.writer(), cursor);
  }
  recorder.join();
  expect_seqs(tap, cursor, PRESENCE_CAPACITY + kLive - 1);
  expect_silence(tap);
}

// The same client subscribing again: what its first subscription queued comes first, then the
// new replay, then live events; nothing of the first lands after the second.
TEST(PresenceLogTest, ASecondSubscribeOfOneClientFollowsItsFirst) {
  PresenceLog log(PRESENCE_CAPACITY);
  record_n(log, PRESENCE_CAPACITY);
  FrameTap tap;
  log.subscribe(tap.writer(), 0);
  log.subscribe(tap.writer(), PRESENCE_CAPACITY - 10);
  log.record("connected", 0, kPeer);
  expect_seqs(tap, 0, PRESENCE_CAPACITY - 1);
  expect_seqs(tap, PRESENCE_CAPACITY - 10, PRESENCE_CAPACITY);
  expect_silence(tap);
}

// A subscriber that falls a whole backlog behind is cut off at once, not when its write ends.
TEST(PresenceLogTest, ASubscriberTooFarBehindIsCutOff) {
  PresenceLog log(PRESENCE_CAPACITY);
  StalledClient stalled(150'000);
  log.subscribe(stalled.writer(), 0);
  // Its writer takes what is queued while the socket has room, then waits on it while the rest
  // piles up: far less than three backlogs in all.
  const auto started = Clock::now();
  uint64_t recorded = 0;
  while (log.subscriber() && recorded < 3 * PRESENCE_BACKLOG) {
    log.record("connected", ++recorded, kPeer);
  }
  EXPECT_EQ(log.subscriber(), nullptr);
  EXPECT_TRUE(stalled.writer()->is_poisoned());
  EXPECT_LT(recorded, 3 * PRESENCE_BACKLOG);
  EXPECT_LT(Clock::now() - started, transport::SEND_BOUND / 2);
}

// A client may send its next request the moment it has subscribed: the reply to it, written by
// the connection's own thread once the subscribe has returned, comes after every replayed event.
TEST(PresenceLogTest, AFullReplayPrecedesTheReplyToTheNextRequest) {
  Mutex<PresenceLog> log(PRESENCE_CAPACITY);
  record_n(*log.lock(), PRESENCE_CAPACITY);
  const frame::Envelope reply = frame::Envelope::make("net-streams-reply", Json::object());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FrameTap tap;
    subscribe_and_replay(log, tap.writer(), 0);
    ASSERT_TRUE(tap.writer()->send_unbounded(reply));
    for (uint64_t seq = 0; seq < PRESENCE_CAPACITY; ++seq) {
      auto f = tap.next();
      ASSERT_TRUE(f) << "missing seq " << seq;
      ASSERT_EQ(f->kind, "net-presence-event") << "the reply came before seq " << seq;
    }
    auto last = tap.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, reply.kind);
  }
}

// The subscribe that waits for a stalled client's replay holds no lock while it waits: events are
// recorded meanwhile without delay, and the wait ends at the client's bound with the client cut
// off, so nothing the connection writes afterwards can overtake the replay.
TEST(PresenceLogTest, WaitingForAStalledClientsReplayIsBoundedAndHoldsUpNoRecording) {
  Mutex<PresenceLog> log(PRESENCE_CAPACITY);
  record_n(*log.lock(), PRESENCE_CAPACITY);
  StalledClient stalled;
  std::atomic<bool> returned{false};
  const auto started = Clock::now();
  std::thread subscriber = spawn_joinable("subscriber", [&] {
    subscribe_and_replay(log, stalled.writer(), 0);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return log.lock()->subscriber() == stalled.writer() || returned; },
                         10s));
  Clock::duration longest{};
  for (uint64_t i = 1; i <= 100; ++i) {
    const auto before = Clock::now();
    log.lock()->record("disconnected", i, kPeer);
    longest = std::max(longest, Clock::now() - before);
  }
  // A lock held through the wait would hold each record for the 2 s bound.
  EXPECT_LT(longest, 1s);
  subscriber.join();
  EXPECT_TRUE(stalled.writer()->is_poisoned()) << "the subscribe returned with its replay unsent";
  EXPECT_LT(Clock::now() - started, PRESENCE_REPLAY_WAIT + 10s);
  EXPECT_GT(stalled.drain(), 0u);
}

TEST(PresenceLogTest, TheSequenceNumberNeverWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  PresenceLog log(8, kMax - 1);
  log.record("connected", 1, kPeer);
  EXPECT_EQ(log.history().back().seq, kMax - 1);
  // Numbering seq kMax would leave no next number: a stop, with nothing kept.
  EXPECT_THROW(log.record("connected", 2, kPeer), FatalStop);
  EXPECT_EQ(log.history().size(), 1u);
  EXPECT_EQ(log.next_seq(), kMax);
}

}  // namespace
}  // namespace qor::nethost
