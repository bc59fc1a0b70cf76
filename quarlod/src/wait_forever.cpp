#include <chrono>

#include "quarlod/task_set.hpp"
#include "quarloshared/runtime.hpp"

namespace quarlod {

Task wait_forever() {
  // Ended by the runtime's shutdown, which drops the pending timer.
  for (;;) co_await quarloshared::sleep_for(std::chrono::hours(24));
}

}  // namespace quarlod
