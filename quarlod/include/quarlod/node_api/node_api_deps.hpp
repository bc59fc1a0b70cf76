#pragma once
// What the node API's handlers reach outside the API itself: the workload table
// (schedule_unit, remove_unit, the workloads of get_node_stats), the mesh state
// (push_mesh_map, mesh_map_available) and the system snapshot (get_system_info).
// main builds the daemon's own and hands it to the server; a test builds one of
// its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/mesh_map.hpp"
#include "quarloshared/node_stats.hpp"

namespace quarlod {

// The workload table as the node API sees it. An empty member means the
// table is not there: schedule_unit and remove_unit then answer like
// unknown commands, and get_node_stats lists no workloads.
struct WorkloadSlots {
  // Enters the instance with status Scheduled; throws the add error.
  std::function<boost::asio::awaitable<void>(quarloshared::RuntimeUnit unit)> add;
  // Marks the instance (by its instance name) RemoveRequested; an unknown
  // name is the table's to log, not an error.
  std::function<boost::asio::awaitable<void>(std::string instance_name)> request_remove;
  // Every workload in table order as this node's statistics list it.
  std::function<boost::asio::awaitable<std::vector<quarloshared::WorkloadStats>>(uint8_t own_index)>
      stats;
};

// Where push_mesh_map leaves an accepted map and where get_node_stats asks
// whether one is held.
struct MeshMapSlots {
  // Throws a build error, leaving the held map unchanged.
  std::function<boost::asio::awaitable<void>(quarloshared::MeshMap map, CfgRef cfg)> store;
  std::function<boost::asio::awaitable<bool>()> available;
};

// Slots that keep the last accepted map in memory and nothing more.
MeshMapSlots mesh_map_kept_in_memory();

// The system snapshot of get_system_info: its nine reply members, or a
// thrown error. Empty: the snapshot counts as failed.
using SystemInfoSlot = std::function<boost::asio::awaitable<nlohmann::json>()>;

struct NodeApiDeps {
  WorkloadSlots workloads;
  MeshMapSlots mesh_map = mesh_map_kept_in_memory();
  SystemInfoSlot system_info;
};

}  // namespace quarlod
