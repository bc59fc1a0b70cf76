#pragma once
// The daemon's asynchronous runtime: one io_context run by max(8, available
// parallelism) worker threads, a pool for blocking work, and sleeps that
// follow the process-wide clock.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quarloshared/task.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarloshared {

// Sets SIGPIPE to be ignored for the process (a closed pipe is then an EPIPE error).
void ignore_sigpipe();

// Grows the process's descriptor table at once to the descriptor limit (at
// most 65536 slots). Grown later, under load, each growth has every thread
// that opens a descriptor wait for the old table's RCU grace period, tens of
// milliseconds. The table never shrinks.
void presize_descriptor_table();

// The number of processors this process may run on (its affinity mask), or
// nothing when it cannot be read.
std::optional<std::size_t> available_parallelism();
// The daemon's worker count: the larger of 8 and `available`, 8 without it.
std::size_t worker_threads_for(std::optional<std::size_t> available);

class Runtime {
 public:
  // worker_threads_for(available_parallelism()).
  static std::size_t default_threads();

  // Starts the workers, ignores SIGPIPE and becomes the default executor of spawn / spawn_scoped.
  // When a worker cannot be started, those already running are stopped and the error is thrown.
  explicit Runtime(std::size_t threads = default_threads());
  // Stops the io_context and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t threads() const { return workers_.size(); }

  // Runs `aw` as a task (outside any scope) and blocks the calling thread,
  // which must not be a worker, until it ends; returns its value or rethrows.
  template <typename T>
  T block_on(asio::awaitable<T> aw) {
    return spawn(executor(), std::move(aw)).get();
  }

 private:
  void stop_and_join();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

namespace detail {
// Runs `job` on the blocking pool (threads are created on demand and leave when idle).
void submit_blocking(UniqueFn job);
}  // namespace detail

// Runs blocking `fn` on the blocking pool and resumes the caller with its
// result; an exception from `fn` is rethrown in the caller.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct Out {
    std::optional<Stored> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Out>();
  auto reg = [&fn, out](UniqueFn wake) {
    detail::submit_blocking([fn = std::move(fn), out, wake = std::move(wake)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out->value = true;
        } else {
          out->value.emplace(fn());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      wake();
    });
  };
  co_await detail::park(reg);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Waits until the monotonic time of vavizeduzi::clock() reaches `deadline`.
// With a ManualClock installed the wait ends when a test advances it there.
asio::awaitable<void> sleep_until(vavizeduzi::Clock::MonoTime deadline);
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace quarloshared
