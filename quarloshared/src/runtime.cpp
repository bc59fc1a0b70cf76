#include "quarloshared/runtime.hpp"

#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarloshared {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::size_t Runtime::default_threads() {
  std::size_t hw = std::thread::hardware_concurrency();
  return hw > 8 ? hw : 8;
}

Runtime::Runtime(std::size_t threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
  ignore_sigpipe();
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  set_default_executor(io_.get_executor());
}

Runtime::~Runtime() {
  set_default_executor(std::nullopt);
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

namespace detail {

namespace {

// Threads are made when every existing one is busy and leave after a while idle.
class BlockingPool {
 public:
  void submit(UniqueFn job) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      UniqueFn job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = UniqueFn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UniqueFn> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace

void submit_blocking(UniqueFn job) {
  // Never destroyed: idle workers may still wait on it while the process exits.
  static BlockingPool* pool = new BlockingPool;
  pool->submit(std::move(job));
}

}  // namespace detail

asio::awaitable<void> sleep_until(vavizeduzi::Clock::MonoTime deadline) {
  if (vavizeduzi::ManualClock* mc = vavizeduzi::clock().as_manual()) {
    auto reg = [mc, deadline](UniqueFn wake) {
      auto shared = std::make_shared<UniqueFn>(std::move(wake));
      mc->call_at(deadline, [shared] { (*shared)(); });
    };
    co_await detail::park(reg);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_at(deadline);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  co_await sleep_until(vavizeduzi::clock().mono_now() + d);
}

}  // namespace quarloshared
