/*
 * A shared flag behind an async mutex carries requests for an early hub run: one coroutine sets
 * it, another reads and clears it under a single lock, so several requests before a take count as
 * one. Separately, units are removed one awaited node request at a time, and the hub task logs a
 * line and waits.
 */
#include "quarlod/task_set.hpp"
#include "quarlod/node_req.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"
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

namespace quarlod {

boost::asio::awaitable<void> remove_units(CfgRef cfg, std::vector<quarloshared::WorkloadStats> list) {
  for (const auto& w : list) {
    // Caught inside the loop, so one unit's vavizeduzi::Error is logged and the next unit is still
    // tried.
    try {
      co_await node_req_remove_unit(cfg, w);
    } catch (const vavizeduzi::Error& e) {
      QLOG("Couldn't remove unit {} on node {}: {}", quarloshared::workload_label(w), w.node_index,
           vavizeduzi::some(e.long_text()));
    }
  }
}

}  // namespace quarlod
