#pragma once
// The election, run by every node for the life of the daemon: who leads, and
// the leader's heartbeat to the others.

#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

Task cluster_task(CfgRef cfg);

}  // namespace quarlod
