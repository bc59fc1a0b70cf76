// The daemon's node requests: statistics from every node, removals and the
// migration steps, each addressed from the configuration at its turn.

#include "quarlod/node_client/node_req.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_request.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;
using quarloshared::ClusterCfg;
using vavizeduzi::Error;
using vavizeduzi::some;

// Asks the nodes one after another, so a slow node delays those behind it. The result has one
// entry per configured node, and entry i belongs to node i: if node 1 of 3 fails, the list is
// stats, empty, stats. The placement code depends on that match of position and index.
asio::awaitable<std::vector<std::optional<quarloshared::NodeStats>>> get_all_node_stats(
    CfgRef cfg) {
  std::vector<std::optional<quarloshared::NodeStats>> out;
  // Node indexes are uint8_t throughout, so the configuration must hold at most 255 nodes for this
  // count to be exact.
  const auto count = static_cast<uint8_t>(cfg->nodes.size());
  for (uint8_t i = 0; i < count; ++i) {
    try {
      auto stats = co_await node_req_get_node_stats(cfg, i);
      out.emplace_back(std::move(stats));
    } catch (const Error& e) {
      // One failing node must not end the round. Its error becomes an empty entry, which also
      // keeps the later positions right. Exceptions of other types are not caught here.
      QLOG("Failed to get stats for node {}, due to: {}", i, e.text());
      out.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

namespace {

// One node command: what a failure logs (with the cause) and what it throws.
struct NodeCommand {
  const char* command;
  const char* label;
  const char* failure;  // may hold the node index as {}
};

constexpr NodeCommand kGetNodeStats{"get_node_stats", "Could not get node stats",
                                    "Could not get node stats from node {}"};
constexpr NodeCommand kRemoveUnit{"remove_unit", "Could not remove unit", "Failed to remove unit"};
constexpr NodeCommand kScheduleUnit{"schedule_unit", "Could not schedule unit",
                                    "Failed to schedule unit"};
constexpr NodeCommand kPushMeshMap{"push_mesh_map", "Could not push mesh map",
                                   "Failed to push mesh map"};
constexpr NodeCommand kFreeMigrationPort{"request_free_migration_port",
                                         "Could not request free migration port on unit",
                                         "Failed to request free migration port"};
constexpr NodeCommand kVmMigrationTarget{"request_vm_migration_target",
                                         "Could not create vm migration target on unit",
                                         "Failed to create vm migration target"};
constexpr NodeCommand kVmMigration{"request_vm_migration", "Could not request vm migration on unit",
                                   "Failed to request vm migration"};
constexpr NodeCommand kRequestMaintenance{"request_maintenance",
                                          "Could not request maintenance mode on unit",
                                          "Failed to request maintenance mode"};
constexpr NodeCommand kVmUnpause{"request_vm_unpause", "Could not request vm unpause on unit",
                                 "Failed to unpause a vm"};

// node_request_body with `members` added. Built before the request is
// awaited: g++ 12 refuses a braced list inside a co_await expression.
json body_with(const ClusterCfg& cfg,
               std::initializer_list<std::pair<const char*, json>> members = {}) {
  json body = quarloshared::node_request_body(cfg);
  // Assignment by key: a member named like a field of the base body replaces that field.
  for (const auto& [k, v] : members) body[k] = v;
  return body;
}

// Sends `body` to node `index` and returns the reply; a failure is logged with
// the cause and thrown with the fixed text.
asio::awaitable<json> node_request(CfgRef cfg, uint8_t index, const NodeCommand& c, json body) {
  // Filled in the handler and acted on after it, so the log line and the new Error come from one
  // place whatever step failed.
  std::optional<std::string> cause;
  json reply;
  try {
    // Inside the try on purpose: an index beyond the configuration is logged and reported just
    // like a failed connection. The address is read here, when the request is made, not when the
    // caller prepared it.
    auto node = node_for_request(*cfg, index);
    // The body is a by-value parameter, so the coroutine's frame keeps it alive while the request
    // is under way. The NodeCommand is a reference and must be one of the constants above or live
    // as long.
    reply = co_await quarloshared::send_node_request(cfg->local_node, node, c.command, body);
  } catch (const Error& e) {
    cause = e.long_text();
  }
  if (cause) {
    QLOG("{}: {}", c.label, some(*cause));
    // The format is not known at compile time, hence fmt::runtime. A text with {} gets the index,
    // such as "Could not get node stats from node 3"; in the others the extra argument is ignored.
    throw Error(fmt::format(fmt::runtime(c.failure), index));
  }
  co_return reply;
}

}  // namespace

// Returns a copy, so the caller depends on neither the vector nor the configuration afterwards.
// With 3 nodes, index 2 is the last one accepted and 3 throws.
quarloshared::ClusterNodeAddrs node_for_request(const ClusterCfg& cfg, uint8_t index) {
  if (index >= cfg.nodes.size()) throw Error(fmt::format("Node {} is not configured", index));
  return cfg.nodes[index];
}

asio::awaitable<quarloshared::NodeStats> node_req_get_node_stats(CfgRef cfg, uint8_t node_index) {
  json body = body_with(*cfg);
  const json reply = co_await node_request(cfg, node_index, kGetNodeStats, std::move(body));
  auto it = reply.find("stats");
  // A reply without "stats" is parsed as null. Parsing happens outside node_request, so its errors
  // keep their own text instead of the fixed one.
  auto stats = quarloshared::NodeStats::from_json(it == reply.end() ? json(nullptr) : *it);
  // A peer's claim about its own index is outside input: entry i must be node i.
  if (stats.node_index != node_index) {
    throw Error(
        fmt::format("Node {} reported statistics of node {}", node_index, stats.node_index));
  }
  co_return stats;
}

// Goes to the node that the workload itself names. The three members are those cmd_remove_unit
// requires; leaving one out makes the node refuse.
asio::awaitable<void> node_req_remove_unit(CfgRef cfg, quarloshared::WorkloadStats w) {
  QLOG("Removing unit: {} on node {}", w.text(), w.node_index);
  json body = body_with(
      *cfg,
      {{"unit_uuid", w.unit_uuid}, {"unit_version", w.unit_version}, {"instance", w.instance}});
  co_await node_request(cfg, w.node_index, kRemoveUnit, std::move(body));
}

asio::awaitable<void> node_req_schedule_unit(CfgRef cfg, quarloshared::RuntimeUnit unit) {
  json body = body_with(*cfg, {{"unit", unit.to_json()}});
  // The unit's own node_index picks the receiver, so it must be set before the call; the migration
  // and unpause requests below use it the same way.
  co_await node_request(cfg, unit.node_index, kScheduleUnit, std::move(body));
}

asio::awaitable<void> node_req_push_mesh_map(CfgRef cfg, uint8_t node_index, json mesh_map) {
  json body = body_with(*cfg);
  // Added after body_with because the elements of an initializer list are const: passed there, the
  // whole map would be copied instead of moved.
  body["mesh_map"] = std::move(mesh_map);
  co_await node_request(cfg, node_index, kPushMeshMap, std::move(body));
}

asio::awaitable<uint64_t> node_req_request_free_migration_port(CfgRef cfg, uint8_t node_index) {
  json body = body_with(*cfg);
  const json reply = co_await node_request(cfg, node_index, kFreeMigrationPort, std::move(body));
  // A successful reply still has to carry the port; reading it comes after node_request, so a bad
  // reply is reported with the reader's own error.
  co_return vavizeduzi::json_get_u64(reply, "/port", "request_free_migration_port");
}

// Sent to unit.node_index, like node_req_request_vm_migration with its identical body. The two
// differ in the command alone, so the caller steers each step to the right node through the unit
// it passes.
asio::awaitable<void> node_req_request_vm_migration_target(
    CfgRef cfg, quarloshared::RuntimeUnit unit, quarloshared::MigrateVirtualMachine opt) {
  json body = body_with(*cfg, {{"unit", unit.to_json()}, {"migrate_opt", opt.to_json()}});
  co_await node_request(cfg, unit.node_index, kVmMigrationTarget, std::move(body));
}

asio::awaitable<void> node_req_request_vm_migration(CfgRef cfg, quarloshared::RuntimeUnit unit,
                                                    quarloshared::MigrateVirtualMachine opt) {
  json body = body_with(*cfg, {{"unit", unit.to_json()}, {"migrate_opt", opt.to_json()}});
  co_await node_request(cfg, unit.node_index, kVmMigration, std::move(body));
}

asio::awaitable<void> node_req_request_vm_unpause(CfgRef cfg, quarloshared::RuntimeUnit unit) {
  json body = body_with(*cfg, {{"unit", unit.to_json()}});
  co_await node_request(cfg, unit.node_index, kVmUnpause, std::move(body));
}

asio::awaitable<void> node_req_request_maintenance(CfgRef cfg, uint8_t node_index) {
  json body = body_with(*cfg);
  co_await node_request(cfg, node_index, kRequestMaintenance, std::move(body));
  // Reached only when the node accepted; a failure has already thrown above.
  QLOG("Maintenance more requested on node {}", node_index);
}

}  // namespace quarlod
