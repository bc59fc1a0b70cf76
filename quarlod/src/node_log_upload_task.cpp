#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the log upload is built.
Task node_log_upload_task(CfgRef cfg, uint64_t max_upload_size) {
  QLOG("node_log_upload task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
