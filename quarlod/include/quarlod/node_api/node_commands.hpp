#pragma once
// The commands of the node API and the slots through which later parts of
// the daemon plug into them: the workload table (schedule_unit, remove_unit,
// the workloads of get_node_stats), the mesh state (push_mesh_map,
// mesh_map_available) and the system snapshot (get_system_info).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/task_set.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/mesh_map.hpp"
#include "quarloshared/node_stats.hpp"

namespace quarlod {

// Registers every command built here with the node API. Idempotent.
void register_node_commands();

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
// Installs the slots; called once before the node API starts.
void install_workload_slots(WorkloadSlots slots);

// Where push_mesh_map leaves an accepted map and where get_node_stats asks
// whether one is held. The default keeps the last map in the process.
struct MeshMapSlots {
  // Throws a build error, leaving the held map unchanged.
  std::function<boost::asio::awaitable<void>(quarloshared::MeshMap map, CfgRef cfg)> store;
  std::function<boost::asio::awaitable<bool>()> available;
};
void install_mesh_map_slots(MeshMapSlots slots);

// The system snapshot of get_system_info: its nine reply members, or a
// thrown error. Not installed: the snapshot counts as failed.
using SystemInfoSlot = std::function<boost::asio::awaitable<nlohmann::json>()>;
void install_system_info_slot(SystemInfoSlot slot);

// The maintenance flag: false at start, set by request_maintenance, never cleared.
bool maintenance_flag_get();

// The image of a new dynamic virtual machine and the digest it must have;
// the download refuses an image with another digest. The digest is a
// placeholder until the image's published one is filled in here.
inline constexpr const char* kDefaultDynVmImage =
    "https://cloud.debian.org/images/cloud/bookworm/20240211-1654/"
    "debian-12-genericcloud-amd64-20240211-1654.qcow2";
inline constexpr const char* kDefaultDynVmSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The details of a new dynamic virtual machine: that image, 1 GiB, 1 vCPU.
nlohmann::json default_vm_details();

// Nothing when this node records itself as leader; otherwise the redirect
// reply {"_redir": fresh leader or null}.
boost::asio::awaitable<std::optional<nlohmann::json>> ctl_require_leader(CfgRef cfg);

// The text request_reboot writes: "Reboot requested at SystemTime { tv_sec: S, tv_nsec: N } by C".
std::string reboot_request_text(int64_t sec, int64_t nsec, uint8_t caller);

}  // namespace quarlod
