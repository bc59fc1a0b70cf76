// The asynchronous mutex, read-write lock and semaphore: arrival order, exclusion
// across worker threads and bounded concurrency.

#include "quarloshared/async_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "quarloshared/runtime.hpp"
#include "test_util.hpp"

using namespace quarloshared;
using quarloshared::testing::yield_now;

TEST(AsyncSyncTest, MutexServesWaitersInArrivalOrder) {
  Runtime rt(1);  // one worker: tasks reach their wait in the order they were started
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    AsyncMutex m;
    std::vector<int> order;
    auto held = co_await m.lock();
    EXPECT_FALSE(m.try_lock().owns_lock());
    std::vector<TaskHandle<void>> waiters;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      waiters.push_back(
          spawn(ex, [](AsyncMutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            co_await yield_now();  // hold it across a suspension
          }(m, order, i)));
      co_await yield_now();
    }
    // A late try_lock must not jump the queue either.
    held.unlock();
    EXPECT_FALSE(m.try_lock().owns_lock());
    for (auto& w : waiters) co_await w.join();
    EXPECT_TRUE(m.try_lock().owns_lock());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncSyncTest, MutexExcludesAcrossWorkerThreads) {
  Runtime rt(8);
  AsyncMutex m;
  std::atomic<int> inside{0}, overlap{0};
  long counter = 0;
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 32; ++t) {
    // Captures go through parameters: a lambda coroutine's captures die with the lambda.
    tasks.push_back(spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& overlap,
                             long& counter) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await m.lock();
        if (inside.fetch_add(1) != 0) ++overlap;
        long v = counter;
        co_await yield_now();
        counter = v + 1;
        inside.fetch_sub(1);
      }
    }(m, inside, overlap, counter)));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(counter, 32 * 50);
}

TEST(AsyncSyncTest, RwLockSharesReadsAndKeepsArrivalOrder) {
  Runtime rt(1);
  auto log = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    AsyncRwLock l;
    std::vector<std::string> log;
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await l.read();
    // A second reader gets in while the first holds the lock.
    auto r2 = co_await l.read();
    auto writer =
        spawn(ex, [](AsyncRwLock& l, std::vector<std::string>& log) -> asio::awaitable<void> {
          auto w = co_await l.write();
          log.push_back("w");
          co_await yield_now();
          log.push_back("w-done");
        }(l, log));
    co_await yield_now();
    // This reader asked after the writer: it must wait for it.
    auto late =
        spawn(ex, [](AsyncRwLock& l, std::vector<std::string>& log) -> asio::awaitable<void> {
          auto r = co_await l.read();
          log.push_back("late-reader");
        }(l, log));
    for (int i = 0; i < 5; ++i) co_await yield_now();
    EXPECT_TRUE(log.empty());
    r1.unlock();
    co_await yield_now();
    EXPECT_TRUE(log.empty());  // one reader still holds it
    r2.unlock();
    co_await writer.join();
    co_await late.join();
    co_return log;
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"w", "w-done", "late-reader"}));
}

TEST(AsyncSyncTest, SemaphoreBoundsConcurrencyAndIsFifo) {
  Runtime rt(8);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 24; ++t) {
    tasks.push_back(spawn([](AsyncSemaphore& sem, std::atomic<int>& inside,
                             std::atomic<int>& peak) -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        auto p = co_await sem.acquire();
        int now = inside.fetch_add(1) + 1;
        int prev = peak.load();
        while (now > prev && !peak.compare_exchange_weak(prev, now)) {
        }
        co_await yield_now();
        inside.fetch_sub(1);
      }
    }(sem, inside, peak)));
  }
  for (auto& t : tasks) t.get();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);

  // A request for 2 at the head is not overtaken by a later request for 1.
  Runtime one(1);
  auto order = one.block_on([]() -> asio::awaitable<std::vector<int>> {
    AsyncSemaphore s(1);
    std::vector<int> order;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await s.acquire();
    auto big = spawn(ex, [](AsyncSemaphore& s, std::vector<int>& o) -> asio::awaitable<void> {
      auto p = co_await s.acquire(2);
      o.push_back(2);
    }(s, order));
    co_await yield_now();
    auto small = spawn(ex, [](AsyncSemaphore& s, std::vector<int>& o) -> asio::awaitable<void> {
      auto p = co_await s.acquire(1);
      o.push_back(1);
    }(s, order));
    co_await yield_now();
    EXPECT_TRUE(order.empty());
    s.release(1);  // now 1 free: still not enough for the head
    co_await yield_now();
    EXPECT_TRUE(order.empty());
    held.release();
    co_await big.join();
    co_await small.join();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}
