#pragma once
// Tasks of the daemon: coroutines started with spawn / spawn_scoped on an
// executor adaptor that installs the task's logging scope and number as the
// thread's current task around every resumption. A task's outcome (value or
// exception) is kept in its TaskHandle until someone collects it.
//
// Start sub-tasks with spawn / spawn_scoped, never with a bare co_spawn on the
// current executor: that would run the new coroutine under the parent's scope.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarloshared/unique_fn.hpp"

namespace quarloshared {

namespace asio = boost::asio;

// Identity of a running task. `scope` is empty for a task outside any scope.
struct TaskContext {
  std::string scope;
  uint64_t id = 0;
};

// The task running on this thread, or nullptr outside every task.
const TaskContext* current_task();

namespace detail {

// Installs a task context on this thread for its lifetime, then restores the previous one.
class TaskContextGuard {
 public:
  explicit TaskContextGuard(const TaskContext* ctx);
  ~TaskContextGuard();
  TaskContextGuard(const TaskContextGuard&) = delete;
  TaskContextGuard& operator=(const TaskContextGuard&) = delete;

 private:
  const TaskContext* prev_;
};

uint64_t next_task_id();
// Logs an exception that ended a task and that nobody collected.
void report_uncollected(const TaskContext& ctx, std::exception_ptr e);

// Suspends the calling coroutine; `reg` receives a wake function that resumes
// it (posted to its executor). `reg` runs once, when the coroutine suspends.
// Callers keep `reg` in a named local: g++ 12 destroys a closure made inside
// the co_await expression twice when it owns anything with a destructor.
template <typename Register>
asio::awaitable<void> park(Register& reg) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&reg](auto handler) {
        reg(UniqueFn([h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        }));
      },
      asio::use_awaitable);
}

}  // namespace detail

// Executor adaptor: runs every function submitted to it with its task context
// installed. It holds the context by `ContextRef`: shared, or borrowed from
// an owner that keeps it until the task's last handler has run.
template <typename Inner, typename ContextRef = std::shared_ptr<const TaskContext>>
class BasicTaskExecutor {
 public:
  BasicTaskExecutor(Inner inner, ContextRef ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  const Inner& inner() const noexcept { return inner_; }
  const ContextRef& task() const noexcept { return ctx_; }

  template <typename Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <typename Property>
  auto require(const Property& p) const -> std::enable_if_t<
      asio::can_require<const Inner&, Property>::value,
      BasicTaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>,
                        ContextRef>> {
    return {asio::require(inner_, p), ctx_};
  }
  template <typename Property>
  auto prefer(const Property& p) const -> std::enable_if_t<
      asio::can_prefer<const Inner&, Property>::value,
      BasicTaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>,
                        ContextRef>> {
    return {asio::prefer(inner_, p), ctx_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(Bound<std::decay_t<F>>{ctx_, std::forward<F>(f)});
  }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename F>
  struct Bound {
    ContextRef ctx;
    F f;
    void operator()() {
      detail::TaskContextGuard g(&*ctx);
      f();
    }
  };

  Inner inner_;
  ContextRef ctx_;
};

// Around any executor.
using TaskExecutor = BasicTaskExecutor<asio::any_io_executor>;
// Around an io_context's own executor: small enough to be held inside an
// any_io_executor without an allocation, which every asynchronous operation
// makes copies of.
using ContextTaskExecutor = BasicTaskExecutor<asio::io_context::executor_type>;
// The same with the context borrowed: copies cost no reference counting,
// which an asynchronous operation's many copies of its executor add up to
// when a task is short. See spawn_borrowed.
using BorrowedTaskExecutor = BasicTaskExecutor<asio::io_context::executor_type, const TaskContext*>;

namespace detail {
template <typename T>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::shared_ptr<const TaskContext> ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool collected = false;
  std::optional<Stored> value;
  std::exception_ptr error;
  std::vector<UniqueFn> waiters;

  ~TaskState() {
    if (error && !collected) detail::report_uncollected(*ctx, error);
  }
  void finish(std::exception_ptr e, std::optional<Stored> v) {
    std::vector<UniqueFn> w;
    {
      std::lock_guard lk(mu);
      done = true;
      error = std::move(e);
      value = std::move(v);
      w.swap(waiters);
    }
    cv.notify_all();
    for (auto& f : w) f();
  }
  T take() {
    std::lock_guard lk(mu);
    collected = true;
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};
}  // namespace detail

// The outcome of a task, kept until collected with join() or get().
template <typename T>
class TaskHandle {
  using State = detail::TaskState<T>;

 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : st_(std::move(s)) {}

  bool valid() const { return st_ != nullptr; }
  uint64_t id() const { return st_->ctx->id; }
  bool done() const {
    std::lock_guard lk(st_->mu);
    return st_->done;
  }

  // Waits for the task without blocking a thread; returns its value or rethrows its exception.
  asio::awaitable<T> join() {
    auto st = st_;
    auto reg = [st](UniqueFn wake) {
      std::unique_lock lk(st->mu);
      if (st->done) {
        lk.unlock();
        wake();
      } else {
        st->waiters.push_back(std::move(wake));
      }
    };
    co_await detail::park(reg);
    co_return st->take();
  }

  // Blocks the calling thread (never a worker of the task's own runtime) until the task ends.
  T get() {
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->done; });
    }
    return st_->take();
  }

 private:
  std::shared_ptr<State> st_;
};

namespace detail {
template <typename T, typename S>
asio::awaitable<void> run_and_store(std::shared_ptr<S> st, asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    st->finish(nullptr, std::monostate{});
  } else {
    auto v = co_await std::move(aw);
    st->finish(nullptr, std::move(v));
  }
}
}  // namespace detail

// The process-wide executor that spawn / spawn_scoped use when given none
// (set by Runtime). Throws when no runtime exists.
asio::any_io_executor default_executor();
void set_default_executor(std::optional<asio::any_io_executor> ex);

// The executor below any TaskExecutor wrapping: sub-tasks start from it.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

template <typename T>
TaskHandle<T> spawn_task(asio::any_io_executor ex, std::shared_ptr<const TaskContext> ctx,
                         asio::awaitable<T> aw) {
  using H = TaskHandle<T>;
  auto st = std::make_shared<detail::TaskState<T>>();
  st->ctx = ctx;
  auto done = [st](std::exception_ptr e) {
    if (e) st->finish(std::move(e), std::nullopt);
  };
  asio::any_io_executor base = base_executor(ex);
  if (const auto* own = base.target<asio::io_context::executor_type>()) {
    asio::co_spawn(ContextTaskExecutor(*own, std::move(ctx)),
                   detail::run_and_store<T>(st, std::move(aw)), std::move(done));
  } else {
    asio::co_spawn(TaskExecutor(std::move(base), std::move(ctx)),
                   detail::run_and_store<T>(st, std::move(aw)), std::move(done));
  }
  return H(std::move(st));
}

// Starts `aw` as a task outside any logging scope (it logs as "main").
template <typename T>
[[nodiscard]] TaskHandle<T> spawn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return spawn_task(std::move(ex),
                    std::make_shared<const TaskContext>(TaskContext{{}, detail::next_task_id()}),
                    std::move(aw));
}
template <typename T>
[[nodiscard]] TaskHandle<T> spawn(asio::awaitable<T> aw) {
  return spawn(default_executor(), std::move(aw));
}

// The full name of a scope opened here: "<current>/<name>" inside a scope, else `name`.
std::string scoped_name(std::string_view name);

// Starts `aw` as a task inside the logging scope `name` (nested under the
// calling task's scope, if any); its lines carry "<scope>-<task number>".
template <typename T>
[[nodiscard]] TaskHandle<T> spawn_scoped(asio::any_io_executor ex, std::string_view name,
                                         asio::awaitable<T> aw) {
  return spawn_task(
      std::move(ex),
      std::make_shared<const TaskContext>(TaskContext{scoped_name(name), detail::next_task_id()}),
      std::move(aw));
}
template <typename T>
[[nodiscard]] TaskHandle<T> spawn_scoped(std::string_view name, asio::awaitable<T> aw) {
  return spawn_scoped(default_executor(), name, std::move(aw));
}

// Starts `aw` on `ex` in the logging scope `scope`, and leaves it: nobody
// waits for it, and an exception that ends it is logged. Its context is
// borrowed by its executor and freed by the completion, the last handler
// that runs with it. For many short tasks whose outcome nobody collects.
void spawn_borrowed(const asio::io_context::executor_type& ex, std::string scope,
                    asio::awaitable<void> aw);

}  // namespace quarloshared
