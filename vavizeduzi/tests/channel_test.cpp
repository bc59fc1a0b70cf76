// The channel between threads: many producers and consumers, disconnection,
// timeouts and the bounded send.

#include "vavizeduzi/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace vavizeduzi;
using namespace std::chrono_literals;

// Drives a queue whose two ends are copyable handles, where the life of the handles is the signal:
// recv stops once the queue is empty and no sender is left, and send fails once no receiver is
// left. The tests therefore end a handle on purpose by moving it into a local that dies at once,
// and threads hold handles of their own. The bounded form adds a full state, in which try_send
// returns and send waits.
TEST(Channel, ManyProducersManyConsumersDeliverEveryValueOnce) {
  auto [tx, rx] = channel<int>();
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::multiset<int> got;
  for (int c = 0; c < 3; ++c) {
    // The loop ends on an empty optional, which needs every sender gone. A sender still held by
    // the test body would keep these threads waiting and the joins below would hang.
    threads.emplace_back([rx = rx, &mu, &got]() mutable {
      while (auto v = rx.recv()) {
        std::lock_guard lk(mu);
        got.insert(*v);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  }
  { auto drop_tx = std::move(tx); }  // the producers' copies are the last senders
  { auto drop_rx = std::move(rx); }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), std::size_t(kProducers * kPerProducer));
  // The producers' ranges do not overlap: p = 3, i = 1999 gives 7999, the last value. A count of 1
  // for each number thus rules out both loss and double delivery.
  for (int i = 0; i < kProducers * kPerProducer; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

TEST(Channel, ReceiveDrainsQueueBeforeReportingDisconnection) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  { auto gone = std::move(tx); }
  // No sender is left, but two values are still queued, so the channel does not count as closed
  // yet.
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_timeout(1ms).status, RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGoneAndGivesValueBack) {
  auto [tx, rx] = channel<std::string>();
  auto rx2 = rx;
  { auto gone = std::move(rx); }
  ASSERT_TRUE(tx.send("still one receiver"));
  { auto gone = std::move(rx2); }
  std::string v = "kept";
  EXPECT_FALSE(tx.send_back(v));
  EXPECT_EQ(v, "kept");
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, RecvTimeoutReportsTimeoutThenValue) {
  auto [tx, rx] = channel<int>();
  auto r = rx.recv_timeout(10ms);
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  std::thread t([tx = tx]() mutable { ASSERT_TRUE(tx.send(7)); });
  // The 5 s is an upper bound; the call returns as soon as 7 arrives.
  auto r2 = rx.recv_timeout(5s);
  t.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2.value, 7);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, BoundedSendWaitsForRoomAndFailsWhenReceiversGo) {
  auto [tx, rx] = bounded_channel<int>(2);
  int v = 1;
  EXPECT_EQ(tx.try_send(v), TrySendStatus::Ok);
  v = 2;
  EXPECT_EQ(tx.try_send(v), TrySendStatus::Ok);
  v = 3;
  EXPECT_EQ(tx.try_send(v), TrySendStatus::Full);

  std::atomic<bool> sent{false};
  std::thread producer([tx = tx, &sent]() mutable {
    EXPECT_TRUE(tx.send(3));  // waits until the consumer makes room
    sent = true;
    // With room for two, 4 and 5 may still get in as 2 and 3 are taken, but 6 then finds the queue
    // full and no further recv comes. So one send fails whatever the timing.
    EXPECT_FALSE(tx.send(4) && tx.send(5) && tx.send(6));  // receivers go meanwhile
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.recv(), 1);
  while (!sent) std::this_thread::yield();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  { auto gone = std::move(rx); }  // wakes a producer blocked on a full queue
  producer.join();
}
