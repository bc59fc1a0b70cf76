#pragma once
// The mesh's two entrances, an HTTP and an HTTPS listener, opened once the
// node has its first mesh map.

#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

Task mesh_task(CfgRef cfg);

}  // namespace quarlod
