#pragma once
// The process monitor: its pass over the workload table, the environment every
// workload process gets, the watch loop shared by the runners, and the command
// and container runners.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/task_set.hpp"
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

// Starts a command unit's process in a process group of its own and watches it.
boost::asio::awaitable<void> run_cmd_unit(std::vector<std::string> args, EnvList env,
                                          std::string cwd, std::string cmd_text, std::string name);

// Downloads the image, then runs and watches the container.
boost::asio::awaitable<void> container_unit_task(CfgRef cfg, quarloshared::RuntimeUnit unit,
                                                 quarloshared::HubUnitContainer details,
                                                 std::string name, std::vector<uint16_t> ports,
                                                 EnvList env);

// Brings the unit's image from its registry through the image cache into
// podman's storage under the instance's local tag. Throws vavizeduzi::Error.
boost::asio::awaitable<void> download_container_image(
    const quarloshared::ClusterCfg& cfg, const quarloshared::RuntimeUnit& unit,
    const quarloshared::HubUnitContainer& details);

// Runs the container and watches it; throws for failures before it runs.
boost::asio::awaitable<void> run_container_unit(const quarloshared::ClusterCfg& cfg,
                                                const quarloshared::RuntimeUnit& unit,
                                                const std::vector<uint16_t>& ports,
                                                const quarloshared::HubUnitContainer& details,
                                                const EnvList& env);

// The container's host name: "{name}@{host}" cut to 63 characters.
std::string container_host_name(const std::string& name, const std::string& host);

// A mount target inside a container: absolute, without ":" or ",", which
// podman would read as volume options. Throws vavizeduzi::Error otherwise.
void check_container_mount_path(const std::string& path);

// "NAME=VALUE", the line of one variable in a container's variables file;
// throws vavizeduzi::Error for a pair that no such line can carry.
std::string check_env_pair(const std::string& name, const std::string& value);

// Arguments of a podman command line as logged: values of "-e" shown as NAME=<redacted>.
std::string redacted_args(const std::vector<std::string>& args, std::string_view sep, bool quoted);

}  // namespace quarlod
