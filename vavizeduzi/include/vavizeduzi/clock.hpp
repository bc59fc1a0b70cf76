#pragma once
// The process-wide clock: wall time (Unix) and monotonic time. Everything that
// reads the time or waits goes through clock(), so tests can install a
// ManualClock and run rules of minutes or hours in milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace vavizeduzi {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;

  // Set by clocks whose time moves only when a test advances it; waits then
  // register with call_at instead of arming a real timer.
  virtual class ManualClock* as_manual() { return nullptr; }
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that stands still until advance() moves it. Callbacks registered
// with call_at run on the advancing thread once their deadline is reached,
// in deadline order.
class ManualClock final : public Clock {
 public:
  // Starts at `wall` (default 2024-01-01T00:00:00Z) and an arbitrary monotonic origin.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1704067200)));

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  ManualClock* as_manual() override { return this; }

  // Moves both clocks forward and runs the callbacks that became due.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall(WallTime t);

  // Runs `fn` once the monotonic time reaches `deadline` (at once, on this
  // thread, when it already has). Returns an id for cancel().
  uint64_t call_at(MonoTime deadline, std::function<void()> fn);
  // Removes a pending callback; false when it already ran or never existed.
  bool cancel(uint64_t id);
  // Number of callbacks still waiting: lets a test see that a task is asleep.
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  uint64_t next_id_ = 1;
  std::multimap<MonoTime, std::pair<uint64_t, std::function<void()>>> waiters_;
};

// The current process-wide clock (a SystemClock unless replaced).
Clock& clock();
// Installs `c` (not owned) as the process-wide clock; nullptr restores the system clock.
void set_clock(Clock* c);

// Installs a clock for the life of the object, then restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* prev_;
};

// Unix time from clock() in milliseconds; 0 for a clock set before 1970.
uint64_t unix_now_ms();

namespace time_util {
// Unix time from clock() in whole seconds; 0 for a clock set before 1970.
uint64_t unix_now_secs();
}  // namespace time_util

}  // namespace vavizeduzi
