/*
 * Checks the channel: any number of copyable senders feed one receiver in FIFO order. send returns
 * an empty optional on success and hands the value back when no receiver exists, and recv returns
 * nullopt only once every sender is gone and the queue is drained.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::pipeline {
namespace {

TEST(Channel, FifoAndDisconnection) {
  auto [tx, rx] = channel<int>();
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  // A copy is a second sender, and the channel stays connected until both are released.
  Sender<int> tx2 = tx;
  EXPECT_FALSE(tx2.send(3));
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(1));
  EXPECT_EQ(rx.recv(), std::optional<int>(2));
  tx.release();
  EXPECT_EQ(rx.recv(), std::optional<int>(3));  // one sender still alive
  EXPECT_EQ(rx.try_recv().status, TryRecvStatus::Empty);
  tx2.release();
  EXPECT_EQ(rx.try_recv().status, TryRecvStatus::Disconnected);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, MessagesQueuedBeforeTheLastSenderLeftAreStillDelivered) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.send("a"));
  EXPECT_FALSE(tx.send("b"));
  { Sender<std::string> gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), std::optional<std::string>("a"));
  EXPECT_EQ(rx.try_recv().value, std::optional<std::string>("b"));
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  // After close, send fails and returns the unique_ptr intact, so a move-only value is not lost.
  rx.close();
  auto back = tx.send(std::make_unique<int>(7));
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, 7);
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, DroppingTheReceiverDestroysQueuedMessagesAtOnce) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  EXPECT_FALSE(tx.send(std::move(alive)));
  EXPECT_FALSE(watch.expired());
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());  // freed although a sender is still alive
}

TEST(Channel, RecvBlocksUntilAMessageOrTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  // The thread owns the only sender, and the callable is destroyed when the thread ends, which
  // releases the sender, so the second recv returns nullopt.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(tx.send(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  EXPECT_EQ(rx.recv(), std::optional<int>(5));
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, ManySendersKeepPerSenderOrder) {
  constexpr int kSenders = 8, kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = Sender<std::pair<int, int>>(tx)]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(tx.send({s, i}));
    });
  }
  // Each thread holds its own copy, so dropping the original lets the loop end once every thread
  // finishes.
  tx.release();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto m = rx.recv()) {
    // Messages from different senders may interleave, but each sender's indices arrive in order.
    ASSERT_EQ(m->second, next[m->first]);
    ++next[m->first];
    ++total;
  }
  EXPECT_EQ(total, kSenders * kEach);
  for (auto& t : threads) t.join();
}

TEST(Channel, EmptySenderAlwaysFails) {
  Sender<int> nobody;
  EXPECT_EQ(nobody.send(3), std::optional<int>(3));
  Receiver<int> none;
  EXPECT_EQ(none.recv(), std::nullopt);
}

}  // namespace
}  // namespace qel::pipeline
