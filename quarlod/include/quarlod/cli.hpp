#pragma once
// The daemon's command line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace quarlod {

struct DaemonArgs {
  std::string instance;
  std::optional<uint8_t> node_index;  // overrides the configuration's node index
  bool json_pretty = false;           // accepted, read nowhere
  std::optional<std::string> json_select;
};

// The base command with instance, -n/--node, -j and -J, bound to `out`.
std::unique_ptr<CLI::App> daemon_cli_command(DaemonArgs& out);

// Parses the process arguments into `out`. Returns the status to end the
// process with now: 0 after help or version, 2 for a bad command line (the
// parser's text already printed); nothing when the daemon should run.
std::optional<int> parse_daemon_args(int argc, const char* const* argv, DaemonArgs& out);

}  // namespace quarlod
