#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  std::thread blocked([&, tx = tx]() mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  blocked.join();
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv(), 7);
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace qor
