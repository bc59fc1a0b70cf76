#pragma once
// The node's block server, a child program the daemon keeps running.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/storage_cfg.hpp"

namespace quarlod {

void log_blockserver_skipped();
// --engine E --path P (--listen A)... --uuid U [--meta-path M]
std::vector<std::string> blockserver_args(const quarloshared::BlockserverCfg& bs,
                                          const std::string& node_uuid);
// Starts the block server at once and again 2 s after every end.
Task blockserver_task(quarloshared::BlockserverCfg bs, CfgRef cfg);

}  // namespace quarlod
