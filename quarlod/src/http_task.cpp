#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the task's own work is built.
Task http_task(CfgRef cfg) {
  QLOG("http task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
