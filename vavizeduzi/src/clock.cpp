// The manual clock of tests (its times, and timers that fire as it advances), and
// the wall time in Unix milliseconds and seconds.

#include "vavizeduzi/clock.hpp"

#include <atomic>
#include <vector>

namespace vavizeduzi {

namespace {
SystemClock g_system_clock;
// The current clock, not owned. It is never null, because set_clock() replaces null with the
// system clock.
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

ManualClock::ManualClock(WallTime wall) : wall_(wall), mono_(MonoTime(std::chrono::hours(1))) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Clock::MonoTime ManualClock::mono_now() const {
  std::lock_guard lk(mu_);
  return mono_;
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

// Moves both times forward, then runs the timers that are due, in deadline order. A deadline equal
// to the new time counts as due. Callbacks see the final time: after a 10 s step, a timer set for
// 3 s runs with the clock at 10 s. A zero or negative step leaves the times alone.
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu_);
    if (d.count() > 0) {
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      mono_ += d;
    }
    auto end = waiters_.upper_bound(mono_);
    for (auto it = waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    waiters_.erase(waiters_.begin(), end);
  }
  // Outside the lock: a callback may register the next wait.
  for (auto& fn : due) fn();
}

// A deadline at or before the present runs fn at once on the calling thread, outside the lock. The
// returned id is then already spent, and cancel() gives false for it.
uint64_t ManualClock::call_at(MonoTime deadline, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    if (deadline > mono_) {
      waiters_.emplace(deadline, std::make_pair(id, std::move(fn)));
      return id;
    }
  }
  fn();
  return id;
}

bool ManualClock::cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->second.first == id) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

size_t ManualClock::pending() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

Clock& clock() {
  return *g_clock.load(std::memory_order_acquire);
}

void set_clock(Clock* c) {
  g_clock.store(c ? c : &g_system_clock, std::memory_order_release);
}

// Restores whatever clock was current before, so scopes can nest as long as they end in reverse
// order.
ScopedClock::ScopedClock(Clock& c) : prev_(&clock()) {
  set_clock(&c);
}
ScopedClock::~ScopedClock() {
  set_clock(prev_);
}

// Times before 1970 give 0 instead of wrapping to a huge unsigned number.
uint64_t unix_now_ms() {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

namespace time_util {
uint64_t unix_now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}
}  // namespace time_util

}  // namespace vavizeduzi
