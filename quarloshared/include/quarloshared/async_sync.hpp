#pragma once
// Asynchronous locks for coroutines: waiting suspends the coroutine, never a
// thread, and waiters are served strictly in the order they asked.

#include <cstddef>
#include <deque>
#include <mutex>

#include "quarloshared/task.hpp"

namespace quarloshared {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    bool owns_lock() const { return m_ != nullptr; }
    void unlock();

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // Takes the mutex when it is free and nobody waits; an empty guard otherwise.
  Guard try_lock();

 private:
  void release();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<UniqueFn> waiters_;
};

// Many readers or one writer. Requests are granted in arrival order: a reader
// that asks after a waiting writer waits for that writer.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(false);
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(true);
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

 private:
  struct Waiter {
    bool writer;
    UniqueFn wake;
  };
  void release(bool writer);
  // Grants queued requests that can run now; returns their wake functions.
  std::vector<UniqueFn> grant_locked();

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Counting semaphore with FIFO waiters: a large request at the head is not
// overtaken by smaller ones behind it.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(AsyncSemaphore* s, std::size_t n) : s_(s), n_(n) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)), n_(o.n_) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release(n_);
    }

   private:
    AsyncSemaphore* s_ = nullptr;
    std::size_t n_ = 0;
  };

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire(std::size_t n = 1);
  // Adds permits without a Permit (also for returning detached ones).
  void release(std::size_t n);
  std::size_t available();

 private:
  struct Waiter {
    std::size_t n;
    UniqueFn wake;
  };
  std::mutex mu_;
  std::size_t permits_;
  std::deque<Waiter> waiters_;
};

// A process-wide request flag behind its own lock: read, set and cleared
// under separate holds, never held across anything else.
class AsyncFlag {
 public:
  asio::awaitable<void> set(bool value) {
    auto g = co_await mu_.lock();
    value_ = value;
  }
  asio::awaitable<bool> get() {
    auto g = co_await mu_.lock();
    co_return value_;
  }

 private:
  AsyncMutex mu_;
  bool value_ = false;
};

}  // namespace quarloshared
