#pragma once
// The writer of the mesh's JSON access log: every 15 seconds it empties the
// process-wide json_log_queue into {log_dir}/mesh/mesh-json.log.{start time}.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

// "{log_dir}/mesh/mesh-json.log.{start}".
std::string mesh_json_log_path(const quarloshared::ClusterCfg& cfg);

// Appends each object as one compact line (invalid UTF-8 written as U+FFFD).
// Blocking. Throws vavizeduzi::Error with the first failure; nothing is done
// for an empty list.
void flush_json_log(const std::vector<nlohmann::json>& objects,
                    const quarloshared::ClusterCfg& cfg);

Task json_log_task(CfgRef cfg);

}  // namespace quarlod
