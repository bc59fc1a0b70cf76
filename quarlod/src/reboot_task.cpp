#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

// Placeholder until the rolling reboot is built.
Task reboot_task(CfgRef cfg, std::chrono::seconds interval) {
  QLOG("reboot task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
