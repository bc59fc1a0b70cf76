#pragma once
// The daemon's long-running tasks: main starts each once on the daemon's one
// runtime and waits for them all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

using CfgRef = std::shared_ptr<const quarloshared::ClusterCfg>;
using Task = boost::asio::awaitable<void>;

Task http_task(CfgRef cfg);
Task hub_task(CfgRef cfg);
Task cluster_task(CfgRef cfg);
Task cluster_ip_task(CfgRef cfg, boost::asio::ip::address cluster_ip);
// Logs that the cluster IP is not configured; its placeholder task ends at once.
void log_cluster_ip_skipped();
// Removes the configured cluster IP left on this machine by an earlier life of
// the daemon: a starting daemon leads nothing yet, and its start (hub refresh,
// mounts) can outlast the others' silence limit and their new leader's add.
boost::asio::awaitable<void> drop_left_over_cluster_ip(std::string instance, std::optional<uint8_t> node_index);
Task proc_mon_task(CfgRef cfg);
Task mesh_task(CfgRef cfg);
Task reboot_task(CfgRef cfg, std::chrono::seconds interval);
Task node_log_metrics_task(CfgRef cfg);
Task node_log_upload_task(CfgRef cfg, uint64_t max_upload_size);
Task log_cleanup_task(CfgRef cfg);
Task json_log_task(CfgRef cfg);

}  // namespace quarlod
