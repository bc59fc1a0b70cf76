// The hub task's run-soon flag.

#include "quarlod/tasks/hub_trigger.hpp"

#include "quarloshared/async_sync.hpp"

namespace quarlod {

namespace asio = boost::asio;

namespace {

quarloshared::AsyncFlag& run_soon() {
  static auto* f = new quarloshared::AsyncFlag;  // process-wide, never destroyed
  return *f;
}

}  // namespace

Task request_hub_run_soon() {
  co_await run_soon().set(true);
}

asio::awaitable<bool> hub_run_soon_requested() {
  const bool set = co_await run_soon().get();
  co_return set;
}

asio::awaitable<void> clear_hub_run_soon() {
  co_await run_soon().set(false);
}

}  // namespace quarlod
