#pragma once
// The node API's listener on the node's first backend address.

#include "quarlod/node_api/node_api_deps.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

Task http_task(CfgRef cfg, NodeApiDeps deps);

}  // namespace quarlod
