#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the task's own work is built.
Task node_log_metrics_task(CfgRef cfg) {
  QLOG("node_log_metrics task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
