#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/async_sync.hpp"

namespace quarlod {
namespace {

struct RunSoon {
  quarloshared::AsyncMutex mu;
  bool flag = false;
};

RunSoon& run_soon() {
  static auto* r = new RunSoon;  // process-wide, never destroyed
  return *r;
}

}  // namespace

Task request_hub_run_soon() {
  auto g = co_await run_soon().mu.lock();
  run_soon().flag = true;
}

boost::asio::awaitable<bool> take_hub_run_soon() {
  auto g = co_await run_soon().mu.lock();
  bool was = run_soon().flag;
  run_soon().flag = false;
  co_return was;
}

// Placeholder until the leader's hub pass is built.
Task hub_task(CfgRef cfg) {
  QLOG("hub task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
