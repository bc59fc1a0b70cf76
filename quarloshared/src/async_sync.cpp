// The asynchronous mutex and its guards: waiters queued and woken in the order
// they asked.

#include "quarloshared/async_sync.hpp"

namespace quarloshared {

// --- AsyncMutex ---

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far before taking over the other's. Self-assignment is skipped
    // because unlock() would drop the very lock being kept.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // The pointer is cleared before release() runs, so a second unlock() on the same guard does
  // nothing.
  if (m_) std::exchange(m_, nullptr)->release();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard g = try_lock(); g.owns_lock()) co_return g;
  auto reg = [this](UniqueFn wake) {
    // Looks at locked_ again under mu_: a release() between the failed try_lock() and this point
    // found no waiter to wake, so queueing now could leave this one asleep on a free mutex.
    std::unique_lock lk(mu_);
    if (!locked_) {  // released while we were getting ready to wait
      locked_ = true;
      lk.unlock();
      wake();
      return;
    }
    waiters_.push_back(std::move(wake));
  };
  co_await detail::park(reg);
  // Ownership was handed over by release().
  co_return Guard(this);
}

// With a waiter queued, locked_ stays true and ownership passes straight to the first in line, so
// a try_lock() in between cannot overtake it. The callback runs after mu_ is dropped.
void AsyncMutex::release() {
  UniqueFn next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// --- AsyncRwLock ---

std::vector<UniqueFn> AsyncRwLock::grant_locked() {
  // The caller holds mu_ and runs the returned callbacks after dropping it. With the lock free and
  // reader, reader, writer, reader queued, both first readers are granted, then the writer stops
  // the loop because readers_ is 2; the last reader stays behind it.
  std::vector<UniqueFn> woken;
  while (!waiters_.empty() && !writer_) {
    Waiter& w = waiters_.front();
    if (w.writer) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    woken.push_back(std::move(w.wake));
    waiters_.pop_front();
  }
  return woken;
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto reg = [this](UniqueFn wake) {
    std::vector<UniqueFn> woken;
    {
      std::lock_guard lk(mu_);
      // Queued even when the lock is free; grant_locked() may then grant this request at once.
      // That keeps new readers behind a writer already waiting.
      waiters_.push_back({false, std::move(wake)});
      woken = grant_locked();
    }
    for (auto& w : woken) w();
  };
  co_await detail::park(reg);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto reg = [this](UniqueFn wake) {
    std::vector<UniqueFn> woken;
    {
      std::lock_guard lk(mu_);
      waiters_.push_back({true, std::move(wake)});
      woken = grant_locked();
    }
    for (auto& w : woken) w();
  };
  co_await detail::park(reg);
  co_return WriteGuard(this);
}

void AsyncRwLock::release(bool writer) {
  std::vector<UniqueFn> woken;
  {
    std::lock_guard lk(mu_);
    if (writer)
      writer_ = false;
    else
      --readers_;
    woken = grant_locked();
  }
  for (auto& w : woken) w();
}

// --- AsyncSemaphore ---

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t n) {
  {
    std::lock_guard lk(mu_);
    // Enough permits are not sufficient: while others wait, a small request must queue too, or it
    // could starve a large one.
    if (waiters_.empty() && permits_ >= n) {
      permits_ -= n;
      co_return Permit(this, n);
    }
  }
  auto reg = [this, n](UniqueFn wake) {
    std::unique_lock lk(mu_);
    if (waiters_.empty() && permits_ >= n) {
      permits_ -= n;
      lk.unlock();
      wake();
      return;
    }
    waiters_.push_back({n, std::move(wake)});
  };
  co_await detail::park(reg);
  co_return Permit(this, n);
}

void AsyncSemaphore::release(std::size_t n) {
  std::vector<UniqueFn> woken;
  {
    std::lock_guard lk(mu_);
    permits_ += n;
    // Strictly from the front: with 3 permits and waiters for 2 and 2, the first leaves 1 and the
    // second stays queued.
    while (!waiters_.empty() && waiters_.front().n <= permits_) {
      permits_ -= waiters_.front().n;
      woken.push_back(std::move(waiters_.front().wake));
      waiters_.pop_front();
    }
  }
  for (auto& w : woken) w();
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lk(mu_);
  return permits_;
}

}  // namespace quarloshared
