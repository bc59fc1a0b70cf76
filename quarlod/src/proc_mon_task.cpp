#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the task's own work is built.
Task proc_mon_task(CfgRef cfg) {
  QLOG("proc_mon task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
