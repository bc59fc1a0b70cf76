/*
 * Sends single commands to chosen nodes and turns each outcome into a value or an exception. Every
 * node_req_ function hands a body to request and gets back an Outcome; if that holds a failure
 * text, the function logs it and throws an Error with a short fixed message, so causes stay in the
 * log. get_all_node_stats runs the statistics request over all configured nodes and turns such an
 * Error into an empty entry. Nothing is kept between calls; the configuration comes in with each
 * one.
 */
#include "quarlod/node_req.hpp"

#include <string>
#include <variant>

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

// Queries the nodes strictly in turn and gives one entry per node, so the index in the result is
// the node's index. Callers must expect empty entries.
asio::awaitable<std::vector<std::optional<quarloshared::NodeStats>>> get_all_node_stats(
    CfgRef cfg) {
  std::vector<std::optional<quarloshared::NodeStats>> out;
  // Exact up to 255 nodes, the range a uint8_t index can walk.
  const auto count = static_cast<uint8_t>(cfg->nodes.size());
  for (uint8_t i = 0; i < count; ++i) {
    try {
      auto stats = co_await node_req_get_node_stats(cfg, i);
      out.emplace_back(std::move(stats));
    } catch (const Error& e) {
      QLOG("Failed to get stats for node {}, due to: {}", i, e.text());
      // Pushed in place of the statistics; skipping it would shift every later node down by one.
      out.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

namespace {

// The reply of a successful request, or the failure's long form.
using Outcome = std::variant<json, std::string>;

// Reports an Error as a value, so each caller can add its own log line and message. Command and
// body are taken by value, which keeps them in the coroutine's frame during the await.
asio::awaitable<Outcome> request(CfgRef cfg, uint8_t index, std::string command, json body) {
  try {
    // Looked up inside the try, so an index that is not configured comes back as a failure text
    // like any other.
    auto node = node_for_request(*cfg, index);
    auto reply = co_await quarloshared::send_node_request(node, command, body);
    co_return Outcome(std::move(reply));
  } catch (const Error& e) {
    co_return Outcome(e.long_text());
  }
}

json body_with(const ClusterCfg& cfg, std::initializer_list<std::pair<const char*, json>> members) {
  json body = quarloshared::node_request_body(cfg);
  // Starts from the common body and sets each member by key, replacing a base field of the same
  // name.
  for (auto& [k, v] : members) body[k] = v;
  return body;
}

}  // namespace

// Throws for an index equal to or above the node count and otherwise returns a copy of the address
// entry.
quarloshared::ClusterNodeAddrs node_for_request(const ClusterCfg& cfg, uint8_t index) {
  if (index >= cfg.nodes.size()) throw Error(fmt::format("Node {} is not configured", index));
  return cfg.nodes[index];
}

asio::awaitable<quarloshared::NodeStats> node_req_get_node_stats(CfgRef cfg, uint8_t node_index) {
  auto out =
      co_await request(cfg, node_index, "get_node_stats", quarloshared::node_request_body(*cfg));
  // get_if gives null when the outcome holds a reply, so this branch runs for failures alone; the
  // throw makes the std::get below certain to find json.
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not get node stats: {}", some(*err));
    throw Error(fmt::format("Could not get node stats from node {}", node_index));
  }
  const auto& reply = std::get<json>(out);
  auto it = reply.find("stats");
  // A missing "stats" member becomes null, leaving from_json to judge it.
  auto stats = quarloshared::NodeStats::from_json(it == reply.end() ? json(nullptr) : *it);
  // A peer's claim about its own index is outside input: entry i must be node i.
  if (stats.node_index != node_index) {
    throw Error(
        fmt::format("Node {} reported statistics of node {}", node_index, stats.node_index));
  }
  co_return stats;
}

asio::awaitable<void> node_req_remove_unit(CfgRef cfg, quarloshared::WorkloadStats w) {
  QLOG("Removing unit: {} on node {}", w.text(), w.node_index);
  // UUID, version and instance together identify what the receiving node must end; the node is the
  // one named in the workload.
  auto body = body_with(
      *cfg,
      {{"unit_uuid", w.unit_uuid}, {"unit_version", w.unit_version}, {"instance", w.instance}});
  auto out = co_await request(cfg, w.node_index, "remove_unit", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not remove unit: {}", some(*err));
    throw Error("Failed to remove unit");
  }
}

asio::awaitable<void> node_req_schedule_unit(CfgRef cfg, quarloshared::RuntimeUnit unit) {
  auto body = body_with(*cfg, {{"unit", unit.to_json()}});
  // The receiver is taken from the unit, so node_index must already hold the node chosen for it.
  auto out = co_await request(cfg, unit.node_index, "schedule_unit", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not schedule unit: {}", some(*err));
    throw Error("Failed to schedule unit");
  }
}

asio::awaitable<void> node_req_push_mesh_map(CfgRef cfg, uint8_t node_index, json mesh_map) {
  auto body = body_with(*cfg, {{"mesh_map", std::move(mesh_map)}});
  auto out = co_await request(cfg, node_index, "push_mesh_map", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not push mesh map: {}", some(*err));
    throw Error("Failed to push mesh map");
  }
}

asio::awaitable<uint64_t> node_req_request_free_migration_port(CfgRef cfg, uint8_t node_index) {
  auto out = co_await request(cfg, node_index, "request_free_migration_port",
                              quarloshared::node_request_body(*cfg));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not request free migration port on unit: {}", some(*err));
    throw Error("Failed to request free migration port");
  }
  // Read from a reply that arrived properly; if "/port" cannot be read, the error comes from the
  // JSON reader and not from the fixed text above.
  co_return vavizeduzi::json_get_u64(std::get<json>(out), "/port", "request_free_migration_port");
}

asio::awaitable<void> node_req_request_vm_migration_target(
    CfgRef cfg, quarloshared::RuntimeUnit unit, quarloshared::MigrateVirtualMachine opt) {
  // Carries the unit and the migration options under the same keys as
  // node_req_request_vm_migration; the command name tells the two apart.
  auto body = body_with(*cfg, {{"unit", unit.to_json()}, {"migrate_opt", opt.to_json()}});
  auto out = co_await request(cfg, unit.node_index, "request_vm_migration_target", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not create vm migration target on unit: {}", some(*err));
    throw Error("Failed to create vm migration target");
  }
}

asio::awaitable<void> node_req_request_vm_migration(CfgRef cfg, quarloshared::RuntimeUnit unit,
                                                    quarloshared::MigrateVirtualMachine opt) {
  auto body = body_with(*cfg, {{"unit", unit.to_json()}, {"migrate_opt", opt.to_json()}});
  // Addressed through the unit's node_index, so the caller decides by the unit it passes which
  // node acts.
  auto out = co_await request(cfg, unit.node_index, "request_vm_migration", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not request vm migration on unit: {}", some(*err));
    throw Error("Failed to request vm migration");
  }
}

// Needs just the unit, and returns normally once the node has replied without an error.
asio::awaitable<void> node_req_request_vm_unpause(CfgRef cfg, quarloshared::RuntimeUnit unit) {
  auto body = body_with(*cfg, {{"unit", unit.to_json()}});
  auto out = co_await request(cfg, unit.node_index, "request_vm_unpause", std::move(body));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not request vm unpause on unit: {}", some(*err));
    throw Error("Failed to unpause a vm");
  }
}

}  // namespace quarlod

namespace quarlod {

// Needs no members beyond the common body, since the command concerns the receiving node as a
// whole. The closing log line is written on success alone.
asio::awaitable<void> node_req_request_maintenance(CfgRef cfg, uint8_t node_index) {
  auto out = co_await request(cfg, node_index, "request_maintenance", quarloshared::node_request_body(*cfg));
  if (auto* err = std::get_if<std::string>(&out)) {
    QLOG("Could not request maintenance mode on unit: {}", some(*err));
    throw Error("Failed to request maintenance mode");
  }
  QLOG("Maintenance more requested on node {}", node_index);
}

}  // namespace quarlod
