#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the task's own work is built.
Task log_cleanup_task(CfgRef cfg) {
  QLOG("log_cleanup task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
