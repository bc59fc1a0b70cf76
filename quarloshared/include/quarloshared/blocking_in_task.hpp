#pragma once
// run_blocking for jobs that log: the job runs on the blocking pool with the
// calling task's logging scope and number installed, so its lines carry the
// task's prefix rather than "main".

#include <utility>

#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"

namespace quarloshared {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking_in_task(F fn) {
  // The context belongs to the task's executor, which outlives this await.
  const TaskContext* ctx = current_task();
  auto job = [ctx, &fn]() {
    detail::TaskContextGuard guard(ctx);
    return fn();
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace quarloshared
