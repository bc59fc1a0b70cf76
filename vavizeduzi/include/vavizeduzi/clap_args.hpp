#pragma once
// Argument definitions shared by the operator client's commands: one builder
// per argument, each giving a plain description that add_arg() attaches to a
// command. After parsing, handlers read values back by the argument's id; a
// value (and a default) has then been through the argument's value check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "vavizeduzi/clap_util.hpp"

namespace vavizeduzi::clap_util {

enum class ArgAction { Set, Append, SetTrue };

struct ArgDef {
  std::string id;
  std::string long_name;  // without "--"; empty when none
  char short_name = 0;    // 0 when none
  std::string value_name;
  std::string help;
  bool required = false;
  std::optional<std::string> default_value;
  std::string parser_name;  // "text", "uuid", "u64", ...; empty for a flag
  ValueCheck parser;
  ArgAction action = ArgAction::Set;
  int min_values = 1;  // per occurrence
  int max_values = 1;  // -1: all remaining

  bool positional() const { return long_name.empty() && short_name == 0; }
  // Every setting but the parser's function, which parser_name names.
  bool same_as(const ArgDef& o) const;
};

// Attaches `def` to `cmd` and records its id (and checked default).
CLI::Option* add_arg(CLI::App& cmd, const ArgDef& def);
// Records the id (and an already checked default) of an option made elsewhere.
void set_arg_id(const CLI::Option* opt, std::string id,
                std::optional<std::string> checked_default = std::nullopt);
// The id recorded for `opt`, if any.
std::optional<std::string> arg_id(const CLI::Option* opt);
std::optional<std::string> arg_default(const CLI::Option* opt);

// Value parsers commands attach to arguments of their own.
ValueCheck text_value_parser();
ValueCheck mac_address_value_parser();
ValueCheck day_value_parser();
ValueCheck minutes_after_midnight_value_parser();

// The supported registry methods as the registry messages show them.
inline constexpr std::string_view kRegistryMethods[] = {"docker"};

ArgDef arg_active(bool default_state);
ArgDef arg_urgent();
ArgDef arg_method();
ArgDef arg_passwd();
ArgDef arg_run_as();
ArgDef arg_comment_opt(bool required);
ArgDef arg_ssl_key();
ArgDef arg_comment();
ArgDef arg_hub_url();
ArgDef arg_site_id();
ArgDef arg_mode();
ArgDef arg_ssl_cert();
ArgDef arg_hostname(std::string help);
ArgDef arg_nickname();
ArgDef arg_priority();
ArgDef arg_vm_image();
ArgDef arg_vm_vcpus();
ArgDef arg_bit_value();
ArgDef arg_http_port(std::string help);
ArgDef arg_node_uuid();
ArgDef arg_sha256sum();
ArgDef arg_version_tag();
ArgDef arg_unit_uuid();
ArgDef arg_variables(std::string help);
ArgDef arg_node_scale();
ArgDef arg_unit_version();
ArgDef arg_allow_http(std::string help);
ArgDef arg_https_port(std::string help);
ArgDef arg_scale_mode();
ArgDef arg_description(std::string help);
ArgDef arg_metric();
ArgDef arg_phase1_days();
ArgDef arg_phase2_days();
ArgDef arg_set_env();
ArgDef arg_cluster_opt();
ArgDef arg_range();
ArgDef arg_cluster_uuid();
ArgDef arg_profile_uuid();
ArgDef arg_project_uuid();
ArgDef arg_site_contact();
ArgDef arg_vm_memory_gb();
ArgDef arg_cluster_scale();
ArgDef arg_unset_env();
ArgDef arg_access_policy();
ArgDef arg_registry_tag();
ArgDef arg_internal_port(std::string help);
ArgDef arg_workload_type();
ArgDef arg_workload_uuid();
ArgDef arg_default_tgt_ip();
ArgDef arg_enabled();
ArgDef arg_node_balancing(std::string help);
ArgDef arg_cluster_address();
ArgDef arg_container_image();
ArgDef arg_http_client_max(std::string help);
ArgDef arg_default_tgt_port();
ArgDef arg_node_opt();
ArgDef arg_additional_notes();
ArgDef arg_hostname_exclude(std::string help);
ArgDef arg_https_client_max(std::string help);
ArgDef arg_delete_after_days();
ArgDef arg_site_phone_number();
ArgDef arg_default_tgt_is_ssl();
ArgDef arg_unit_uuids();
ArgDef arg_placement_tag_mask();
ArgDef arg_placement_tag_name();
ArgDef arg_delete_logs_after_days();
ArgDef arg_desired_placement_tags();
ArgDef arg_workload_uuids();
ArgDef arg_set_registry();
ArgDef arg_container_registry_uuid();
ArgDef arg_required_placement_tags();
ArgDef arg_delete_metrics_after_days();
ArgDef arg_timezone(std::string help);
ArgDef arg_cmd();
ArgDef arg_cnt(std::string help);
ArgDef arg_version_tag_env();
ArgDef arg_url();
ArgDef arg_name_opt(std::string help, bool required);
ArgDef arg_name(std::string help);
ArgDef arg_user();
ArgDef arg_descr();
ArgDef arg_email();
ArgDef arg_scale(std::string help);

}  // namespace vavizeduzi::clap_util
