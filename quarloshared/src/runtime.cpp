// The runtime: worker thread count, the descriptor table sized up front, the
// blocking pool and the clock's sleeps.

#include "quarloshared/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarloshared {

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void presize_descriptor_table() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t slots = std::min<rlim_t>(limit.rlim_cur, 65536);
  if (slots < 2) return;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  // The lowest free descriptor at or above the last slot: the table grows to hold it.
  const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1));
  if (high >= 0) ::close(high);
  ::close(probe);
}

std::optional<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t worker_threads_for(std::optional<std::size_t> available) {
  return available && *available > 8 ? *available : 8;
}

std::size_t Runtime::default_threads() {
  return worker_threads_for(available_parallelism());
}

Runtime::Runtime(std::size_t threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
  ignore_sigpipe();
  if (threads == 0) threads = 1;
  try {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // Joinable threads would make the unwinding call std::terminate.
    stop_and_join();
    throw;
  }
  set_default_executor(io_.get_executor());
}

void Runtime::stop_and_join() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

Runtime::~Runtime() {
  set_default_executor(std::nullopt);
  stop_and_join();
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
  // Process-wide, never destroyed: idle workers may still wait on it while the process exits.
  static auto* pool = new BlockingPool;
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
