// Who answers each node command.

#include "quarlod/node_api/command_table.hpp"

#include <algorithm>

#include "quarlod/election/cluster_cmd_handlers.hpp"
#include "quarlod/mesh/state.hpp"
#include "quarlod/node_api/migration_commands.hpp"
#include "quarlod/node_api/node_commands.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A request's path picks its row: node_api_path_command strips the leading slash and any query, so
// "/c_get_nodes?x=1" looks for "c_get_nodes". Names must be unique, since the search stops at the
// first match and a later duplicate would never be reached.
const NodeCommand kNodeCommands[] = {
    // workloads of this node
    {"schedule_unit", cmd_schedule_unit},
    {"remove_unit", cmd_remove_unit},
    {"request_maintenance", cmd_request_maintenance},
    {"request_reboot", cmd_request_reboot},
    // dynamic units, kept by the leader
    {"schedule_dyn_vm_unit", cmd_schedule_dyn_vm_unit},
    {"schedule_dyn_container_unit", cmd_schedule_dyn_container_unit},
    {"get_all_dynamic_units", cmd_get_all_dynamic_units},
    {"sync_dyn_units", cmd_sync_dyn_units},
    {"remove_dyn_unit", cmd_remove_dyn_unit},
    // control clients, answered by the leader
    {"c_get_units", cmd_c_get_units},
    {"c_get_nodes", cmd_c_get_nodes},
    // statistics and the mesh map
    {"_ver", cmd_ver},
    {"get_node_stats", cmd_get_node_stats},
    {"get_system_info", cmd_get_system_info},
    {"push_mesh_map", cmd_push_mesh_map},
    {"c_get_mesh_runtime_map", cmd_c_get_mesh_runtime_map},
    // the election
    {"i_want_to_be_leader", cmd_i_want_to_be_leader},
    {"cluster_ping", cmd_cluster_ping},
    {"c_get_leader", cmd_c_get_leader},
    // a virtual machine's live move
    {"request_free_migration_port", cmd_request_free_migration_port},
    {"request_vm_migration_target", cmd_request_vm_migration_target},
    {"request_vm_migration", cmd_request_vm_migration},
    {"request_vm_unpause", cmd_request_vm_unpause},
};

}  // namespace

// The body and deps are held by reference across the suspension, so the caller must keep both
// alive until the reply is ready. A handler's exception passes through here; run_handler turns it
// into an error outcome.
asio::awaitable<json> NodeCommand::answer(const json& body, uint8_t caller, CfgRef cfg,
                                          const NodeApiDeps& deps) const {
  if (deps_handler != nullptr) {
    json out = co_await deps_handler(body, caller, std::move(cfg), deps);
    co_return out;
  }
  // Reached only without a deps_handler, and not checked: a row must set one of the two.
  json out = co_await handler(body, caller, std::move(cfg));
  co_return out;
}

std::span<const NodeCommand> node_command_table() {
  return kNodeCommands;
}

// Matches the whole name, case included. The pointer refers into the static table, so it stays
// valid across the handler's waits and must not be freed.
const NodeCommand* find_node_command(std::string_view name) {
  const auto table = node_command_table();
  const auto it = std::find_if(table.begin(), table.end(),
                               [name](const NodeCommand& c) { return c.name == name; });
  // Null for an unknown name, which run_handler reports as not implemented.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quarlod
