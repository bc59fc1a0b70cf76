#pragma once
// The process monitor: its pass over the workload table, the environment every
// workload process gets and the watch loop shared by the runners.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/hub_unit.hpp"

namespace quarlod {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The pause before every pass of the process monitor.
inline constexpr std::chrono::seconds kProcMonInterval{3};
// How often a watch loop reads its workload's status.
inline constexpr std::chrono::seconds kWatchTick{1};
// Between SIGTERM and SIGKILL when a command unit is removed.
inline constexpr std::chrono::seconds kStopGrace{1};

// One pass: starts Scheduled entries, restarts ExitOk and ExitFailure ones,
// and ends removal requests that no runner watches.
boost::asio::awaitable<void> proc_mon_pass(CfgRef cfg);

struct UnitEnv {
  std::string ephemeral_dir;
  EnvList env;
};

// Prepares the workload's directories (the ephemeral one wiped) and builds its
// variables: the seven QUARLO_ ones, then the unit's own. Throws
// vavizeduzi::Error, "Expected 1 port, got {}" for a port list not of one.
UnitEnv unit_process_env(const quarloshared::ClusterCfg& cfg, const quarloshared::RuntimeUnit& unit,
                         const std::vector<uint16_t>& ports);

// How a runner stops its process on a removal request: 0, or the errno of the failure.
using StopAction = std::function<boost::asio::awaitable<int>(quarloshared::Child&)>;

// What a runner adds to the watch loop (a virtual machine: its teardown).
struct WatchHooks {
  // Runs once the process has ended by itself, before its end is reported.
  std::function<boost::asio::awaitable<void>()> on_exit;
  // Runs on every tick with the status just read.
  std::function<boost::asio::awaitable<void>(UnitStatus seen)> on_tick;
};

// Watches a started process until it ends, its removal is requested or its
// entry vanishes, and records the outcome in the table.
boost::asio::awaitable<void> watch_workload(std::string name, quarloshared::Child child,
                                            UnitStatus start_status, StopAction stop,
                                            WatchHooks hooks = {});

// SIGTERM to the process (its whole group when it leads one), the grace
// period, then SIGKILL. 0, or the errno of a failed signal.
boost::asio::awaitable<int> stop_child_process(quarloshared::Child& child,
                                               std::chrono::nanoseconds grace);

// Runs a pass every kProcMonInterval for the life of the daemon.
Task proc_mon_task(CfgRef cfg);

}  // namespace quarlod
