// The manual clock: Unix time it drives and restores, and callbacks in deadline
// order.

#include "vavizeduzi/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using vavizeduzi::ManualClock;

TEST(ClockTest, ManualClockDrivesUnixTimeAndRestores) {
  const uint64_t real = vavizeduzi::time_util::unix_now_secs();
  EXPECT_GT(real, 1'600'000'000u);
  {
    ManualClock mc(ManualClock::WallTime(1'700'000'000'999ms));
    vavizeduzi::ScopedClock use(mc);
    EXPECT_EQ(vavizeduzi::time_util::unix_now_secs(), 1'700'000'000u);  // truncated, not rounded
    EXPECT_EQ(vavizeduzi::unix_now_ms(), 1'700'000'000'999u);
    auto mono0 = vavizeduzi::clock().mono_now();
    mc.advance(90min);
    EXPECT_EQ(vavizeduzi::time_util::unix_now_secs(), 1'700'005'400u);
    EXPECT_EQ(vavizeduzi::clock().mono_now() - mono0, 90min);
    // Setting the wall clock back leaves monotonic time alone.
    mc.set_wall(ManualClock::WallTime(-5s));
    EXPECT_EQ(vavizeduzi::time_util::unix_now_secs(), 0u);
    EXPECT_EQ(vavizeduzi::clock().mono_now() - mono0, 90min);
  }
  EXPECT_GE(vavizeduzi::time_util::unix_now_secs(), real);
}

TEST(ClockTest, CallbacksRunInDeadlineOrderWhenDue) {
  ManualClock mc;
  std::vector<int> ran;
  auto t0 = mc.mono_now();
  mc.call_at(t0 + 3s, [&] { ran.push_back(3); });
  mc.call_at(t0 + 1s, [&] { ran.push_back(1); });
  auto id = mc.call_at(t0 + 2s, [&] { ran.push_back(2); });
  mc.call_at(t0, [&] { ran.push_back(0); });  // already due: runs at once
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_TRUE(mc.cancel(id));
  EXPECT_FALSE(mc.cancel(id));
  mc.advance(999ms);
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_EQ(mc.pending(), 2u);
  // A callback may register the next wait without deadlocking.
  mc.call_at(t0 + 1s, [&] { mc.call_at(mc.mono_now() + 1s, [&] { ran.push_back(9); }); });
  mc.advance(5s);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
  mc.advance(1s);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3, 9}));
  EXPECT_EQ(mc.pending(), 0u);
}
