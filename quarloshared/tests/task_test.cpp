// Tasks: logging scopes across threads, outcomes collected, blocking work, sleeps
// on the manual clock and uncollected errors.

#include "quarloshared/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "capture.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "test_util.hpp"
#include "vavizeduzi/error.hpp"

using namespace quarloshared;
using namespace std::chrono_literals;
using quarloshared::testing::StdoutCapture;
using quarloshared::testing::yield_now;

namespace {

// No lock guards these fields. Instead nested_body joins inner, outer_body joins child and plain,
// and the test calls h.get() before it reads them, so dropping one of those joins would create a
// data race.
struct Seen {
  std::string outer_before, outer_after, nested, unscoped, nested_inner_unscoped;
  uint64_t outer_id = 0, nested_id = 0;
};

asio::awaitable<void> nested_body(Seen& s) {
  co_await yield_now();
  s.nested = log_prefix();
  // Started without a scope from inside a scoped task: logs as main.
  auto ex = co_await asio::this_coro::executor;
  // The lambda takes s as a parameter because a coroutine keeps its parameters in its frame. A
  // capture would live in the temporary closure, which is gone at the end of this statement.
  auto inner = spawn(ex, [](Seen& s) -> asio::awaitable<void> {
    s.nested_inner_unscoped = log_prefix();
    co_return;
  }(s));
  co_await inner.join();
}

asio::awaitable<int> outer_body(Seen& s) {
  s.outer_before = log_prefix();
  // Twenty trips through the executor give the other workers chances to resume this task, so the
  // prefix read at the end has survived suspensions.
  for (int i = 0; i < 20; ++i) co_await yield_now();
  auto child = spawn_scoped("b", nested_body(s));
  s.nested_id = child.id();
  auto plain = spawn([](Seen& s) -> asio::awaitable<void> {
    s.unscoped = log_prefix();
    co_return;
  }(s));
  co_await child.join();
  co_await plain.join();
  co_await sleep_for(1ms);
  s.outer_after = log_prefix();
  co_return 42;
}

}  // namespace

TEST(TaskTest, ScopePrefixFollowsTheTaskAcrossThreadsAndNests) {
  Runtime rt;
  EXPECT_GE(rt.threads(), 8u);
  EXPECT_EQ(log_prefix(), "main");
  Seen s;
  auto h = spawn_scoped("a", outer_body(s));
  EXPECT_EQ(h.get(), 42);
  // Only the innermost scope carries an id: with ids 7 and 9 the prefixes would be "a-7" and
  // "a/b-9".
  const std::string outer = "a-" + std::to_string(h.id());
  EXPECT_EQ(s.outer_before, outer);
  EXPECT_EQ(s.outer_after, outer);
  EXPECT_EQ(s.nested, "a/b-" + std::to_string(s.nested_id));
  EXPECT_NE(s.nested_id, h.id());
  EXPECT_EQ(s.unscoped, "main");
  EXPECT_EQ(s.nested_inner_unscoped, "main");
  EXPECT_EQ(log_prefix(), "main");
}

TEST(TaskTest, ConcurrentTasksKeepTheirOwnPrefix) {
  Runtime rt(8);
  std::atomic<int> mismatches{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(spawn_scoped(
        "t" + std::to_string(i), [](int i, std::atomic<int>& bad) -> asio::awaitable<void> {
          // The expected text is built once, before the first suspension, and then compared after
          // up to 49 resumptions. A prefix leaking from another task on the same worker would
          // differ in name and id.
          const std::string want =
              "t" + std::to_string(i) + "-" + std::to_string(current_task()->id);
          for (int k = 0; k < 50; ++k) {
            if (log_prefix() != want) ++bad;
            co_await yield_now();
          }
        }(i, mismatches)));
  }
  // Waiting here also keeps mismatches alive for as long as a task can still write to it through
  // its reference.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TaskTest, OutcomesAreCollectedByJoinAndGet) {
  Runtime rt(2);
  auto failing = [](std::string msg) -> asio::awaitable<int> {
    co_await yield_now();
    throw vavizeduzi::Error(msg);
  };
  auto h = spawn_scoped("f", failing("boom"));
  // The inner handler checks the text and rethrows, so a single get() call proves both the message
  // and the exception type.
  EXPECT_THROW(
      {
        try {
          h.get();
        } catch (const vavizeduzi::Error& e) {
          EXPECT_EQ(e.text(), "boom");
          throw;
        }
      },
      vavizeduzi::Error);

  // Joined from another task: the exception crosses into the joiner.
  auto joiner = spawn([](asio::awaitable<int> inner) -> asio::awaitable<std::string> {
    auto t = spawn(std::move(inner));
    try {
      co_await t.join();
    } catch (const std::exception& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "none";
  }(failing("inner")));
  EXPECT_EQ(joiner.get(), "caught inner");

  // A task that already ended can still be joined.
  auto quick = spawn([]() -> asio::awaitable<std::string> { co_return "v"; }());
  while (!quick.done()) std::this_thread::yield();
  // done() was already true, so this join has to deliver the stored result; there is no completion
  // left to wait for.
  EXPECT_EQ(rt.block_on([](TaskHandle<std::string> q) -> asio::awaitable<std::string> {
    auto v = co_await q.join();
    co_return v;
  }(quick)),
            "v");
}

TEST(TaskTest, RunBlockingDoesNotHoldWorkersAndPropagatesErrors) {
  Runtime rt(1);
  // Three jobs that can only finish together: they must run on separate
  // threads while the single worker stays free.
  std::latch all(3);
  // The coroutine reaches the latch through this closure's capture, so job has to outlive the
  // tasks. It does, because the get() calls come before the end of the test.
  auto job = [&all](int v) -> asio::awaitable<int> {
    co_return co_await run_blocking([&all, v] {
      all.arrive_and_wait();
      return v * 2;
    });
  };
  // The doubled values are 2, 4 and 6, hence 12. If the jobs ran on the one worker, the first
  // would block in the latch and the test would hang.
  auto a = spawn(job(1)), b = spawn(job(2)), c = spawn(job(3));
  EXPECT_EQ(a.get() + b.get() + c.get(), 12);

  auto thrower = spawn([]() -> asio::awaitable<void> {
    co_await run_blocking([] { throw std::runtime_error("blocked badly"); });
  }());
  EXPECT_THROW(thrower.get(), std::runtime_error);
}

TEST(TaskTest, SleepFollowsTheManualClock) {
  Runtime rt(2);
  vavizeduzi::ManualClock mc;
  vavizeduzi::ScopedClock use(mc);
  std::atomic<bool> woke{false};
  auto h = spawn([](std::atomic<bool>& woke) -> asio::awaitable<void> {
    co_await sleep_for(1h);
    woke = true;
  }(woke));
  while (mc.pending() == 0) std::this_thread::yield();
  // The loop above waits until the sleep is registered. Advancing earlier would start the hour at
  // a later clock time, and 59 + 1 minutes would no longer reach it.
  mc.advance(59min);
  // This is a real pause, which gives a task woken too early time to set the flag.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  mc.advance(1min);
  h.get();
  EXPECT_TRUE(woke.load());
}

TEST(TaskTest, BorrowedTasksKeepTheirScopeAndReportAnUncollectedError) {
  asio::io_context io(1);
  // The guard keeps run() from returning before the first task is posted.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  StdoutCapture cap;
  struct {
    std::string before, after, sub;
    std::atomic<int> ended{0};
  } seen;
  spawn_borrowed(io.get_executor(), "l/c-1.2.3.4:5", [](auto& seen) -> asio::awaitable<void> {
    seen.before = log_prefix();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
    seen.after = log_prefix();
    auto sub = spawn_scoped(ex, "s", [](std::string& out) -> asio::awaitable<void> {
      out = log_prefix();
      co_return;
    }(seen.sub));
    co_await sub.join();
    ++seen.ended;
  }(seen));
  spawn_borrowed(io.get_executor(), "l/c-6.7.8.9:10", []() -> asio::awaitable<void> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  // With the guard gone, run() returns once both tasks have finished. The join therefore stands in
  // for the handles this test does not have, and must precede reading seen and the captured
  // output.
  work.reset();
  runner.join();
  const std::string out = cap.finish();
  EXPECT_EQ(seen.ended.load(), 1);
  EXPECT_TRUE(seen.before.starts_with("l/c-1.2.3.4:5-")) << seen.before;
  EXPECT_EQ(seen.after, seen.before);
  EXPECT_TRUE(seen.sub.starts_with("l/c-1.2.3.4:5/s-")) << seen.sub;
  EXPECT_NE(out.find("Task l/c-6.7.8.9:10-"), std::string::npos) << out;
  EXPECT_NE(out.find("ended with an error nobody collected: boom"), std::string::npos) << out;
}
