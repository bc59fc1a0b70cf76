#pragma once
// The fourteen command families: their definitions and handlers.

#include <cstddef>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "quarlohubctl/cli.hpp"
#include "vavizeduzi/hub_client.hpp"
#include "vavizeduzi/json_out.hpp"

namespace quarlohubctl {

using vavizeduzi::AuthLookup;
using vavizeduzi::HubClient;
using vavizeduzi::JsonOutputOptions;

void build_auth_command(CLI::App& cmd);
void build_cluster_command(CLI::App& cmd);
void build_dev_command(CLI::App& cmd);
void build_node_command(CLI::App& cmd);
void build_profile_command(CLI::App& cmd);
void build_project_command(CLI::App& cmd);
void build_registry_command(CLI::App& cmd);
void build_unit_command(CLI::App& cmd);
void build_workload_command(CLI::App& cmd);
void build_device_command(CLI::App& cmd);
void build_version_tags_command(CLI::App& cmd);
void build_settings_command(CLI::App& cmd);
void build_placement_tag_command(CLI::App& cmd);
void build_policy_command(CLI::App& cmd);

// What a family's handler works with: its own arguments and the run's.
struct Invocation {
  const Matches& args;
  const HubClient& client;
  const JsonOutputOptions& json;
  const std::string& auth_path;
  const AuthLookup& lookup;
};

// Handlers return the exit status; failures are thrown as vavizeduzi::Error.
int handle_auth_command(const Invocation& in);
int handle_cluster_command(const Invocation& in);
int handle_dev_command(const Invocation& in);
int handle_node_command(const Invocation& in);
int handle_profile_command(const Invocation& in);
int handle_project_command(const Invocation& in);
int handle_registry_command(const Invocation& in);
int handle_unit_command(const Invocation& in);
int handle_workload_command(const Invocation& in);
int handle_device_command(const Invocation& in);
int handle_version_tags_command(const Invocation& in);
int handle_settings_command(const Invocation& in);
int handle_placement_tag_command(const Invocation& in);
int handle_policy_command(const Invocation& in);

int assign_workload_to_profile(const HubClient& client, const Matches& args,
                               const JsonOutputOptions& json, bool assign);
// A family named without one of its subcommands: prints its help, status 1.
int handle_family_help(const Matches& args, void (*build)(CLI::App&));

// One subcommand of a family, its name written once: what help shows for it,
// the arguments it takes and what it runs with `Ctx`, the family's view of a
// parsed command line.
template <class Ctx>
struct Subcommand {
  const char* name;
  const char* help;
  void (*args)(CLI::App&);
  int (*run)(const Ctx&);
};

// Every row's subcommand under `cmd`, in the rows' order (the order help lists).
template <class Ctx, std::size_t N>
void add_subcommands(CLI::App& cmd, const Subcommand<Ctx> (&rows)[N]) {
  for (const auto& row : rows) row.args(*cmd.add_subcommand(row.name, row.help));
}

// The row named `name`, or null.
template <class Ctx, std::size_t N>
const Subcommand<Ctx>* find_subcommand(const Subcommand<Ctx> (&rows)[N], std::string_view name) {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Runs the row of the subcommand chosen under `args` with the context
// `make(sub)` builds from that subcommand's arguments; a family named without
// one (or with none of the rows') returns `missing()`.
template <class Ctx, std::size_t N, class Make, class Missing>
int run_subcommand(const Matches& args, const Subcommand<Ctx> (&rows)[N], Make make,
                   Missing missing) {
  auto sub = args.subcommand();
  const Subcommand<Ctx>* row = sub ? find_subcommand(rows, sub->name()) : nullptr;
  if (!row) return missing();
  return row->run(make(*sub));
}

}  // namespace quarlohubctl
