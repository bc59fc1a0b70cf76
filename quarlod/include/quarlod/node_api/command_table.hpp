#pragma once
// The node API's commands: one table, a row per command naming the handler that
// answers it (command_table.cpp). The handlers live with what they act on: the
// election's in election/, the mesh map's read-out in mesh/, the rest here.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/node_api/node_api_deps.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

// A handler gets the whole request body, the caller's node index and the
// configuration, and returns the reply object or throws vavizeduzi::Error.
// Those that reach the workload table, the mesh state or the system snapshot
// get the node API's dependencies too.
using NodeCommandFn = boost::asio::awaitable<nlohmann::json>(const nlohmann::json& body,
                                                             uint8_t caller, CfgRef cfg);
using NodeCommandDepsFn = boost::asio::awaitable<nlohmann::json>(const nlohmann::json& body,
                                                                 uint8_t caller, CfgRef cfg,
                                                                 const NodeApiDeps& deps);

struct NodeCommand {
  using Handler = NodeCommandFn*;
  using DepsHandler = NodeCommandDepsFn*;

  constexpr NodeCommand(std::string_view n, Handler h) : name(n), handler(h) {}
  constexpr NodeCommand(std::string_view n, DepsHandler h) : name(n), deps_handler(h) {}

  // Runs the handler; `body` and `deps` must outlive the wait.
  boost::asio::awaitable<nlohmann::json> answer(const nlohmann::json& body, uint8_t caller,
                                                CfgRef cfg, const NodeApiDeps& deps) const;

  std::string_view name;
  Handler handler = nullptr;
  DepsHandler deps_handler = nullptr;
};

// Every command the node API answers.
std::span<const NodeCommand> node_command_table();

// The row of `name`, or nullptr: an unknown command.
const NodeCommand* find_node_command(std::string_view name);

}  // namespace quarlod
