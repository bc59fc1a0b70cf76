#pragma once
// Pieces the project administration families share.

#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "quarlohubctl/cli.hpp"
#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/hub_client.hpp"

namespace quarlohubctl {

// The run's token; fails with the login selection's message when there is none.
const std::string& require_token(const vavizeduzi::HubClient& c);

// Adds a subcommand with its help and returns it.
CLI::App* add_sub(CLI::App& cmd, const std::string& name, const std::string& help);
// Adds `def` to `cmd` (a shorter spelling of clap_util::add_arg).
CLI::Option* add(CLI::App& cmd, const vavizeduzi::clap_util::ArgDef& def);

// A required value of the parsed arguments ("{id} is required" when absent).
std::string required_arg(const Matches& m, const std::string& id);

// The compact JSON text of a reply member: a string keeps its quotes, an
// absent member is null.
std::string member_json_text(const nlohmann::json& reply, const char* key);

// The shortest plain decimal text that reads back as `v` (no exponent, no
// fraction for whole numbers).
std::string shortest_decimal(double v);

// One line of standard output; hub text in it is shown with escapes.
void print_line(std::string_view text);

}  // namespace quarlohubctl
