#pragma once
// The node's own commands of the node API: its workloads, the dynamic units,
// the control read-outs, its statistics and the mesh map. What they reach
// outside the API comes in its dependencies (node_api_deps.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/node_api/command_table.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

// The handlers of the node's own commands; command_table.cpp names the
// command each one answers.
NodeCommandDepsFn cmd_schedule_unit;
NodeCommandDepsFn cmd_remove_unit;
NodeCommandFn cmd_request_maintenance;
NodeCommandFn cmd_request_reboot;
NodeCommandFn cmd_schedule_dyn_vm_unit;
NodeCommandFn cmd_schedule_dyn_container_unit;
NodeCommandFn cmd_get_all_dynamic_units;
NodeCommandFn cmd_sync_dyn_units;
NodeCommandFn cmd_remove_dyn_unit;
NodeCommandFn cmd_c_get_units;
NodeCommandFn cmd_c_get_nodes;
NodeCommandFn cmd_ver;
NodeCommandDepsFn cmd_get_node_stats;
NodeCommandDepsFn cmd_get_system_info;
NodeCommandDepsFn cmd_push_mesh_map;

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
