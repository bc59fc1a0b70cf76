#pragma once
// The node requests the daemon core sends: removals, the migration steps and
// the statistics of every node. Each copies the target's record out of the
// configuration just before its request; an index that names no configured
// node fails the step like an unreachable node.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/migration_order.hpp"
#include "quarloshared/node_stats.hpp"

namespace quarlod {

// The target's record for one request. Throws vavizeduzi::Error
// "Node {} is not configured" for an index outside the node list.
quarloshared::ClusterNodeAddrs node_for_request(const quarloshared::ClusterCfg& cfg, uint8_t index);

// Sends remove_unit for `w` to the node that listed it. Throws
// "Failed to remove unit" after logging the cause.
boost::asio::awaitable<void> node_req_remove_unit(CfgRef cfg, quarloshared::WorkloadStats w);

// Sends schedule_unit with the instance to the node its node_index names.
// Throws "Failed to schedule unit" after logging the cause.
boost::asio::awaitable<void> node_req_schedule_unit(CfgRef cfg, quarloshared::RuntimeUnit unit);

// Sends push_mesh_map with `mesh_map` (the map's JSON form) to node `node_index`.
// Throws "Failed to push mesh map" after logging the cause.
boost::asio::awaitable<void> node_req_push_mesh_map(CfgRef cfg, uint8_t node_index,
                                                    nlohmann::json mesh_map);

// The free migration port the node reports.
boost::asio::awaitable<uint64_t> node_req_request_free_migration_port(CfgRef cfg,
                                                                      uint8_t node_index);
// The unit's node_index names the node that receives each of these.
boost::asio::awaitable<void> node_req_request_vm_migration_target(
    CfgRef cfg, quarloshared::RuntimeUnit unit, quarloshared::MigrateVirtualMachine opt);
boost::asio::awaitable<void> node_req_request_vm_migration(CfgRef cfg,
                                                           quarloshared::RuntimeUnit unit,
                                                           quarloshared::MigrateVirtualMachine opt);
boost::asio::awaitable<void> node_req_request_vm_unpause(CfgRef cfg,
                                                         quarloshared::RuntimeUnit unit);

// get_node_stats of one node. Throws "Could not get node stats from node {}"
// for a failed request, or the reader's error for unreadable statistics.
boost::asio::awaitable<quarloshared::NodeStats> node_req_get_node_stats(CfgRef cfg,
                                                                        uint8_t node_index);

// One entry per configured node in index order, asked one after another;
// a node that fails leaves an empty entry. Statistics claiming another
// node's index are refused, so entry i always describes node i.
boost::asio::awaitable<std::vector<std::optional<quarloshared::NodeStats>>> get_all_node_stats(
    CfgRef cfg);

}  // namespace quarlod

namespace quarlod {

// request_maintenance to node `node_index`. Throws "Failed to request
// maintenance mode" after logging the cause.
boost::asio::awaitable<void> node_req_request_maintenance(CfgRef cfg, uint8_t node_index);

}  // namespace quarlod
