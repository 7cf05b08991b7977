/*
 * Drives the channel through its public calls, partly on one thread and partly with a second side
 * that is really waiting. Where a wait must be under way first, the waiting thread's id is handed
 * to the other side, which acts only after eventually_blocked has confirmed it, so the wake-up
 * itself is exercised. Sender lifetimes matter throughout: a receive reports the end of the
 * channel only when each copy of the sender is gone and the queue is drained.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blocked.h"

namespace qor {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendReportsFullAndKeepsValue) {
  auto [tx, rx] = bounded_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), TrySend::Ok);
  EXPECT_EQ(tx.try_send(b), TrySend::Ok);
  EXPECT_EQ(tx.try_send(c), TrySend::Full);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send(c), TrySend::Ok);
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
}

TEST(Channel, ClosedWhenLastSenderGoesAfterDraining) {
  auto [tx, rx] = channel<int>();
  Sender<int> tx2 = tx;
  tx.try_send(1);
  tx.reset();
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
  // The queue is empty, but tx2 still counts as a sender, so the wait runs out instead of
  // reporting Closed.
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::Timeout);
  tx2.try_send(2);
  tx2.reset();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::Closed);
}

TEST(Channel, ClosedForSendersWhenReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.try_send(1);
  std::atomic<pid_t> sender{0};
  // The init capture gives the thread its own sender, which leaves the outer tx usable for the
  // checks after the join.
  std::thread blocked([&, tx = tx]() mutable {
    sender = testing::thread_id();
    EXPECT_FALSE(tx.send(2));
  });
  EXPECT_TRUE(testing::eventually_blocked(sender));  // on the full queue
  rx.close();
  blocked.join();
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = channel<int>();
  // Moving tx makes the thread's closure the only owner, so the channel closes when the thread is
  // done and the second recv can return nothing.
  std::thread t([tx = std::move(tx), receiver = testing::thread_id()]() mutable {
    EXPECT_TRUE(testing::eventually_blocked(receiver));
    tx.send(7);
  });
  EXPECT_EQ(rx.recv(), 7);
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BatchReceiveTakesInOrderUntilTold) {
  auto [tx, rx] = channel<int>();
  for (int i = 1; i <= 5; ++i) tx.try_send(i);
  std::vector<int> got;
  RecvBatch first = rx.recv_batch([&](int v) {
    got.push_back(v);
    // False for 3 ends the run, yet 3 itself counts as taken, so 4 and 5 stay queued for the next
    // batch.
    return v < 3;
  });
  EXPECT_EQ(first.taken, 3u);
  EXPECT_FALSE(first.emptied);
  RecvBatch rest = rx.recv_batch([&](int v) {
    got.push_back(v);
    return true;
  });
  EXPECT_EQ(rest.taken, 2u);
  EXPECT_TRUE(rest.emptied);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  // A waiting batch is woken by the next value, and takes nothing once the channel is closed.
  std::thread t([tx = std::move(tx), receiver = testing::thread_id()]() mutable {
    EXPECT_TRUE(testing::eventually_blocked(receiver));
    tx.try_send(6);
  });
  RecvBatch woken = rx.recv_batch([&](int v) {
    got.push_back(v);
    return true;
  });
  t.join();
  EXPECT_EQ(woken.taken, 1u);
  EXPECT_EQ(got.back(), 6);
  EXPECT_EQ(rx.recv_batch([](int) { return true; }).taken, 0u);
}

// Blocked senders are woken only when the queue stops being full: none may be left waiting while
// there is room, however the receiver takes the values (one by one or in runs).
TEST(Channel, EveryBlockedSenderGetsThrough) {
  for (bool batch : {false, true}) {
    auto [tx, rx] = bounded_channel<int>(2);
    // Two zeros fill the queue, forcing all four senders to wait. They add nothing to the sum, so
    // ones counts just the values from the threads.
    tx.try_send(0);
    tx.try_send(0);
    std::vector<std::thread> senders;
    std::atomic<pid_t> ids[4] = {};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([tx = tx, id = &ids[i]]() mutable {
        *id = testing::thread_id();
        EXPECT_TRUE(tx.send(1));
      });
    }
    // Without this the outer sender would keep the channel open and the last recv would wait
    // forever.
    tx.reset();
    for (const auto& id : ids) EXPECT_TRUE(testing::eventually_blocked(id));  // on the full queue
    int ones = 0;
    // Six values are due: the two zeros and one from each of the four threads.
    for (int received = 0; received < 6;) {
      if (batch) {
        RecvBatch got = rx.recv_batch([&](int v) {
          ones += v;
          return true;
        });
        ASSERT_GT(got.taken, 0u);
        received += static_cast<int>(got.taken);
      } else {
        std::optional<int> v;
        ASSERT_EQ(rx.recv_for(5s, v), RecvStatus::Value) << "a sender was left waiting";
        ones += *v;
        ++received;
      }
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(ones, 4) << batch;
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

}  // namespace
}  // namespace qor
