#pragma once
// The node API's listener on the node's first backend address.

#include "quarlod/task_set.hpp"

namespace quarlod {

Task http_task(CfgRef cfg);

}  // namespace quarlod
