#pragma once
// Command units: a plain program started from the unit's command line.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/workloads/proc_mon_task.hpp"

namespace quarlod {

// Starts a command unit's process in a process group of its own, recorded in
// `record` while it runs, and watches it.
boost::asio::awaitable<void> run_cmd_unit(std::vector<std::string> args, EnvList env,
                                          std::string cwd, std::string cmd_text, std::string name,
                                          std::optional<quarloshared::ChildRecordSpec> record);

}  // namespace quarlod
