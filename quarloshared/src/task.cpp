// Task spawning, the executor adaptor that installs each task's scope and number,
// and the report of an outcome nobody collected.

#include "quarloshared/task.hpp"

#include <atomic>
#include <memory>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {

namespace {
// Borrowed, not owned. TaskContextGuard sets and restores it, and null means no task context is
// installed on this thread.
thread_local const TaskContext* t_current = nullptr;
std::atomic<uint64_t> g_next_id{1};
std::mutex g_default_mu;
std::optional<asio::any_io_executor> g_default;
}  // namespace

const TaskContext* current_task() {
  return t_current;
}

namespace detail {

// Saving the previous pointer lets guards nest, as long as they are destroyed in reverse order on
// the same thread.
TaskContextGuard::TaskContextGuard(const TaskContext* ctx) : prev_(t_current) {
  t_current = ctx;
}
TaskContextGuard::~TaskContextGuard() {
  t_current = prev_;
}

// Relaxed ordering is enough: the atomic add alone makes the numbers distinct, and no other data
// is published through the counter.
uint64_t next_task_id() {
  return g_next_id.fetch_add(1, std::memory_order_relaxed);
}

// Rethrows to recover the exception's type, so `e` must not be null.
void report_uncollected(const TaskContext& ctx, std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const vavizeduzi::Error& err) {
    text = err.long_text();
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown exception";
  }
  std::string who = ctx.scope.empty() ? "main" : ctx.scope;
  QLOG("Task {}-{} ended with an error nobody collected: {}", who, ctx.id, text);
}

}  // namespace detail

asio::any_io_executor default_executor() {
  std::lock_guard lk(g_default_mu);
  if (!g_default) throw vavizeduzi::Error("no runtime is running");
  return *g_default;
}

void set_default_executor(std::optional<asio::any_io_executor> ex) {
  std::lock_guard lk(g_default_mu);
  g_default = std::move(ex);
}

// Peels off one wrapper; `target` yields null on a type mismatch, so an executor of another type
// comes back as it is.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (const TaskExecutor* t = ex.target<TaskExecutor>()) return t->inner();
  if (const ContextTaskExecutor* t = ex.target<ContextTaskExecutor>()) return t->inner();
  if (const BorrowedTaskExecutor* t = ex.target<BorrowedTaskExecutor>()) return t->inner();
  return ex;
}

void spawn_borrowed(const asio::io_context::executor_type& ex, std::string scope,
                    asio::awaitable<void> aw) {
  auto ctx =
      std::make_unique<const TaskContext>(TaskContext{std::move(scope), detail::next_task_id()});
  // Taken before the call because argument order is unspecified: the lambda's capture may empty
  // `ctx` before the executor is built.
  const TaskContext* borrowed = ctx.get();
  // The completion owns the context: it goes with it, once run or, should
  // its loop end first, when dropped.
  asio::co_spawn(BorrowedTaskExecutor(ex, borrowed), std::move(aw),
                 [ctx = std::move(ctx)](std::exception_ptr e) {
                   if (e) detail::report_uncollected(*ctx, e);
                 });
}

// Within scope `a`, the name `b` becomes `a/b`; without a task or with an empty scope it stays
// `b`.
std::string scoped_name(std::string_view name) {
  const TaskContext* cur = t_current;
  if (cur && !cur->scope.empty()) return cur->scope + "/" + std::string(name);
  return std::string(name);
}

}  // namespace quarloshared
