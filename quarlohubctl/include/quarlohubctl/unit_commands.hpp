#pragma once
// Reading rules and output helpers of the unit family.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vavizeduzi/unit_records.hpp"

namespace quarlohubctl {

// "r{replica}:{external_port}" per usable element, in order.
std::vector<std::string> format_port_assignments(const nlohmann::json& elements);
// The decimal text of each non-negative integer element, in order.
std::vector<std::string> format_invalid_replicas(const nlohmann::json& elements);
// "Unix Process", "Container", "Virtual Machine" or "Unknown".
std::string unit_type_display_name(uint64_t unit_type);
// One unit as `unit list` prints it in JSON; never holds certificate or key text.
nlohmann::json unit_list_entry_json(const vavizeduzi::HubClientUnit& unit);

// A --set-env value split at its first "="; "Invalid set-env format. Expected KEY=VALUE".
std::pair<std::string, std::string> parse_env_assignment(std::string_view text);
// The --version text as a number (optional "+", digits only), with the
// standard integer-parse messages; none when not given.
std::optional<uint64_t> get_unit_version(const std::optional<std::string>& text);
// Ends with ".qcow2" or ".qcow2.zst", case-sensitive.
bool is_vm_image_path(std::string_view path);
// Names that start with the runtime's own "QUARLO_" prefix.
bool is_protected_env_name(std::string_view name);
// Checks a virtual-machine image URL: a valid absolute http or https URL whose
// path ends with a qcow2 suffix. Throws Error with the command's messages.
void check_vm_image_url(const std::string& url);

}  // namespace quarlohubctl
