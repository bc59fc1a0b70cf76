#pragma once
// The metrics log: one system snapshot every 15 seconds, with the node's
// identity and the time, as one JSON line in {log_dir}/metrics.log.{start time}.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/system_info.hpp"

namespace quarlod {

// "{log_dir}/metrics.log.{start}".
std::string metrics_log_path(const quarloshared::ClusterCfg& cfg);

// The record of `info` taken at `timestamp` (Unix seconds).
nlohmann::json metrics_record(const quarloshared::ClusterCfg& cfg,
                              const quarloshared::SystemInfo& info, uint64_t timestamp);

// A fresh snapshot (on the blocking pool) turned into its record. Throws the
// snapshot's error.
boost::asio::awaitable<nlohmann::json> metrics_record(
    std::shared_ptr<const quarloshared::ClusterCfg> cfg);

Task node_log_metrics_task(CfgRef cfg);

}  // namespace quarlod
