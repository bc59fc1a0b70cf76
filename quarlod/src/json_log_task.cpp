#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the task's own work is built.
Task json_log_task(CfgRef cfg) {
  QLOG("json_log task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
