// The operator client's argument builders, and the registry of their definitions
// by id.

#include "vavizeduzi/clap_args.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace vavizeduzi::clap_util {
namespace {

// What the registry keeps for one option. The struct is stored by value and handed out as a copy,
// so a reader needs the lock only while it fetches the entry.
struct ArgInfo {
  std::string name;  // guards against a new option at a freed address
  std::string id;
  // The default as its parser returned it, not as the definition spelled it. Empty when the
  // definition has no default.
  std::optional<std::string> checked_default;
};

// Guards every access to registry(). As a function-local static it is built on first use, so
// options may be registered during static initialization too.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by the option's address. Entries are never erased here, so one can outlive its CLI::App
// and its address can later belong to another option; info() compares names for that reason. Call
// it only with registry_mutex() held.
std::map<const CLI::Option*, ArgInfo>& registry() {
  static std::map<const CLI::Option*, ArgInfo> m;
  return m;
}

// Turns a parser label into its check. The labels are exact keys shared with the builders below,
// and an unknown one makes at() throw std::out_of_range when the definition is built, not when a
// value is parsed. The keys can be string_views because they point at literals that live as long
// as the program.
ValueCheck parser_for(std::string_view name) {
  static const std::map<std::string_view, ValueCheck, std::less<>> kParsers = {
      {"text", validate_text},
      {"uuid", parse_uuid_value},
      {"u64", parse_u64_value},
      {"u32", parse_u32_value},
      {"f64", parse_f64_value},
      {"bool", parse_bool_value},
      {"hub URL", validate_hub_url},
      {"registry method", validate_registry_method},
      {"LMP mode", validate_lmp_mode},
      {"enable/disable", validate_enable_disable},
      {"metric", validate_metric},
      {"scaling mode", validate_scale_mode},
      {"container image", validate_container_image},
      {"e-mail", validate_email},
      {"IP address", validate_ip_address},
  };
  return kParsers.at(name);
}

// Base builder that the other helpers start from. It marks the argument required and sets neither
// a long nor a short name; opt() adds those afterwards.
ArgDef pos(std::string id, std::string help, std::string parser) {
  ArgDef d;
  d.id = std::move(id);
  d.help = std::move(help);
  d.required = true;
  // The lookup has to come before the next line, which moves the label out of parser.
  d.parser = parser_for(parser);
  d.parser_name = std::move(parser);
  return d;
}

// Builds on pos() and then overwrites required, which pos() had set to true. An empty long_name or
// a short_name of 0 means that form does not exist, but one of the two is needed to give the
// option a name.
ArgDef opt(std::string id, std::string long_name, char short_name, std::string help,
           std::string parser, bool required = false) {
  ArgDef d = pos(std::move(id), std::move(help), std::move(parser));
  d.long_name = std::move(long_name);
  d.short_name = short_name;
  d.required = required;
  return d;
}

// Lets one argument take a list of values. The -1 is a marker that add_arg() turns into CLI11's
// own upper bound, so `a b c` is collected as three values.
ArgDef many(ArgDef d) {
  d.action = ArgAction::Append;
  d.max_values = -1;
  return d;
}

// For options given several times with their value each time. Unlike many() it leaves max_values
// alone, and it is the Append action that makes add_arg() keep the values of all occurrences.
ArgDef repeatable(ArgDef d, std::string value_name) {
  d.action = ArgAction::Append;
  d.value_name = std::move(value_name);
  return d;
}

// Stores the text as given. It is checked only when add_arg() registers the definition, so a
// default its parser refuses surfaces there as an exception.
ArgDef with_default(ArgDef d, std::string value) {
  d.default_value = std::move(value);
  return d;
}

}  // namespace

// Compares definitions field by field. The checks themselves can't be compared for equality, so
// only their presence is, and parser_name has to tell them apart: two definitions with different
// checks under one label count as equal.
bool ArgDef::same_as(const ArgDef& o) const {
  return id == o.id && long_name == o.long_name && short_name == o.short_name &&
         value_name == o.value_name && help == o.help && required == o.required &&
         default_value == o.default_value && parser_name == o.parser_name &&
         static_cast<bool>(parser) == static_cast<bool>(o.parser) && action == o.action &&
         min_values == o.min_values && max_values == o.max_values;
}

// Translates a definition into a CLI11 option on cmd and records its id and checked default in the
// registry. The returned pointer belongs to cmd. No variable is bound, so values are read back
// from the option itself, with arg_id() and arg_default() supplying what CLI11 does not hold.
CLI::Option* add_arg(CLI::App& cmd, const ArgDef& def) {
  std::string names;
  if (def.positional()) {
    names = def.id;
  } else {
    // CLI11 takes all names in one comma-separated string: 'a' with "active" becomes
    // "-a,--active", 'n' without a long name stays "-n", and "ssl-key" without a short one becomes
    // "--ssl-key".
    if (def.short_name != 0) names = std::string("-") + def.short_name;
    if (!def.long_name.empty()) names += (names.empty() ? "--" : ",--") + def.long_name;
  }
  CLI::Option* o;
  // A flag takes no value, so the value count, type name and check are set only in the other
  // branch.
  if (def.action == ArgAction::SetTrue) {
    o = cmd.add_flag(names, def.help);
  } else {
    o = cmd.add_option(names, def.help);
    // Any negative maximum means unlimited and is replaced by the bound CLI11 uses for vectors.
    int max = def.max_values < 0 ? CLI::detail::expected_max_vector_size : def.max_values;
    o->expected(def.min_values, max);
    // CLI11's default policy is to raise an error when more values arrive than expected. TakeAll
    // keeps them, so `-e A=1 -e B=2` yields both.
    if (def.action == ArgAction::Append || def.max_values != 1) {
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    // CLI11 keeps feeding a positional (or an option's occurrence) further
    // values only with extra args allowed.
    o->allow_extra_args(def.max_values < 0 || def.max_values > 1);
    if (!def.value_name.empty()) o->type_name(def.value_name);
    // transform() rather than check(), because the parser's result replaces the typed text: what
    // is read from the option later is already trimmed or normalized.
    if (def.parser) o->transform(checked(def.parser));
  }
  if (def.required) o->required();
  std::optional<std::string> checked_default;
  // Two forms of the default are kept: CLI11 gets the text as written, and the registry gets the
  // parser's result for arg_default(). If the parser throws, the exception leaves add_arg() with
  // the option already added to cmd but not registered.
  if (def.default_value) {
    // The default goes through the same check as a typed value.
    checked_default = def.parser ? def.parser(*def.default_value) : *def.default_value;
    o->default_str(*def.default_value);
  }
  set_arg_id(o, def.id, std::move(checked_default));
  return o;
}

// Records or replaces the entry for opt, which must not be null. Replacing matters when an address
// is reused, since the new option then overwrites the stale entry. It can also be called directly
// to give an id to an option that add_arg() did not create.
void set_arg_id(const CLI::Option* opt, std::string id,
                std::optional<std::string> checked_default) {
  std::lock_guard lock(registry_mutex());
  registry()[opt] = ArgInfo{opt->get_name(), std::move(id), std::move(checked_default)};
}

namespace {
// Looks up an option and returns a copy, so callers work without the lock. An unregistered address
// gives nullopt, and so does an entry whose recorded name differs from the option's present one,
// which marks it as left over from an earlier option.
std::optional<ArgInfo> info(const CLI::Option* opt) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(opt);
  if (it == registry().end() || it->second.name != opt->get_name()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::string> arg_id(const CLI::Option* opt) {
  auto i = info(opt);
  return i ? std::optional(i->id) : std::nullopt;
}

// Gives nullopt both for an unregistered option and for a registered one without a default; use
// arg_id() to tell the two apart.
std::optional<std::string> arg_default(const CLI::Option* opt) {
  auto i = info(opt);
  return i ? i->checked_default : std::nullopt;
}

ValueCheck text_value_parser() {
  return validate_text;
}
ValueCheck mac_address_value_parser() {
  return validate_mac_address;
}
ValueCheck day_value_parser() {
  return validate_day;
}
// The validator returns a number while a ValueCheck must return text, so the lambda converts the
// result back to decimal.
ValueCheck minutes_after_midnight_value_parser() {
  return [](std::string_view t) { return std::to_string(validate_minutes_after_midnight(t)); };
}

// The default is written as text because it passes through the same bool parser as a typed value.
ArgDef arg_active(bool default_state) {
  return with_default(opt("active", "active", 'a', "Active", "bool"),
                      default_state ? "true" : "false");
}
// Filled in by hand because pos() and opt() attach a parser, and a flag has no value to parse.
// Both value counts are 0 to match.
ArgDef arg_urgent() {
  ArgDef d;
  d.id = "urgent";
  d.long_name = "urgent";
  d.short_name = 'U';
  d.help = "Perform an urgent update with downtime";
  d.action = ArgAction::SetTrue;
  d.min_values = d.max_values = 0;
  return d;
}
// The help text is joined from kRegistryMethods, so a method added to that table shows up here by
// itself. The separator is skipped before the first entry.
ArgDef arg_method() {
  std::string list;
  for (auto m : kRegistryMethods) list += (list.empty() ? "" : ", ") + std::string(m);
  return pos("method", "Registry methods supported: " + list, "registry method");
}
ArgDef arg_passwd() {
  return pos("passwd", "Your password", "text");
}
ArgDef arg_run_as() {
  return pos("run_as", "Run As or - for default", "text");
}
ArgDef arg_comment_opt(bool required) {
  return opt("comment", "comment", 'm', "Comment", "text", required);
}
ArgDef arg_ssl_key() {
  return opt("ssl_key", "ssl-key", 0, "SSL Key File Path", "text");
}
ArgDef arg_comment() {
  return pos("comment", "Comment", "text");
}
ArgDef arg_hub_url() {
  return pos("hub_url", "Hub URL", "hub URL");
}
ArgDef arg_site_id() {
  return pos("site_id", "Site ID", "text");
}
// An option, yet required: the command line must name --mode explicitly.
ArgDef arg_mode() {
  return opt("mode", "mode", 0, "LMP override mode: default | enable | disable", "LMP mode", true);
}
ArgDef arg_ssl_cert() {
  return opt("ssl_cert", "ssl-cert", 0, "SSL Certificate File Path", "text");
}
ArgDef arg_hostname(std::string help) {
  return pos("hostname", std::move(help), "text");
}
ArgDef arg_nickname() {
  return pos("nickname", "Nickname", "text");
}
ArgDef arg_priority() {
  return pos("priority", "Priority", "u64");
}
ArgDef arg_vm_image() {
  return pos("vm_image", "VM Image", "text");
}
ArgDef arg_vm_vcpus() {
  return pos("vm_vcpus", "VM CPUs", "u64");
}
ArgDef arg_bit_value() {
  return pos("bit_value", "Bit value (power of 2, e.g., 1, 2, 4, 8, 16, ...)", "u64");
}
ArgDef arg_http_port(std::string help) {
  return pos("http_port", std::move(help), "u64");
}
ArgDef arg_node_uuid() {
  return pos("node_uuid", "Node UUID", "uuid");
}
ArgDef arg_sha256sum() {
  return pos("sha256sum", "SHA256SUM", "text");
}
ArgDef arg_version_tag() {
  return pos("version_tag", "Tag name to assign (as defined in version tag definitions)", "text");
}
ArgDef arg_unit_uuid() {
  return pos("unit_uuid", "Unit UUID", "uuid");
}
// many() changes only the action and the upper bound, so the list stays required as pos() made it.
ArgDef arg_variables(std::string help) {
  return many(pos("variables", std::move(help), "text"));
}
// Has no long name, so it can be typed only as -n.
ArgDef arg_node_scale() {
  return with_default(opt("node_scale", "", 'n', "Node scaling factor", "f64"), "1.0");
}
// The id is unit_version although the user types --version; code that looks the argument up goes
// by the id. value_name changes only the placeholder shown in the help.
ArgDef arg_unit_version() {
  ArgDef d = opt("unit_version", "version", 'v', "Unit Version", "text");
  d.value_name = "VERSION";
  return d;
}
ArgDef arg_allow_http(std::string help) {
  return pos("allow_http", std::move(help), "bool");
}
ArgDef arg_https_port(std::string help) {
  return pos("https_port", std::move(help), "u64");
}
ArgDef arg_scale_mode() {
  return pos("scale_mode", "Scale Mode: Node or Cluster", "scaling mode");
}
// A minimum of 0 values lets --description stand without a value after it.
ArgDef arg_description(std::string help) {
  ArgDef d = opt("description", "description", 'd', std::move(help), "text");
  d.min_values = 0;
  return d;
}
ArgDef arg_metric() {
  return opt("metric", "metric", 'm', "Metric type: cpu, memory, load", "metric");
}
// The 8 is help text only. No default_value is set, so arg_default() gives nullopt when the option
// is left out. The same holds for the defaults named in the help of phase2-days,
// delete-logs-after-days and delete-metrics-after-days.
ArgDef arg_phase1_days() {
  return opt("phase1_days", "phase1-days", 0, "Phase 1: retention period in days (default: 8)",
             "u64");
}
ArgDef arg_phase2_days() {
  return opt("phase2_days", "phase2-days", 0,
             "Phase 2: extended retention period in days (default: 35)", "u64");
}
// KEY=VALUE is just the placeholder in the help. The text check trims and refuses certain
// characters but does not look for the equals sign, so the consumer has to split and verify the
// pair.
ArgDef arg_set_env() {
  return repeatable(opt("set-env", "set-env", 'e',
                        "Set environment variables (can be used multiple times)", "text"),
                    "KEY=VALUE");
}
// Shares the id cluster_uuid with the positional from arg_cluster_uuid(), so a lookup by id works
// for either form.
ArgDef arg_cluster_opt() {
  return opt("cluster_uuid", "cluster", 'c', "Cluster UUID", "uuid", true);
}
// The ranges in the help are not enforced here, since the text check accepts other words as well.
ArgDef arg_range() {
  return with_default(opt("range", "range", 'r',
                          "Time range (cpu/memory only): 5m, 15m, 1d, 1w, 30d, 1y, max", "text"),
                      "5m");
}
ArgDef arg_cluster_uuid() {
  return pos("cluster_uuid", "Cluster UUID", "uuid");
}
ArgDef arg_profile_uuid() {
  return pos("profile_uuid", "Profile UUID", "uuid");
}
ArgDef arg_project_uuid() {
  return pos("project_uuid", "Project UUID", "uuid");
}
ArgDef arg_site_contact() {
  return pos("site_contact", "Site Contact", "text");
}
ArgDef arg_vm_memory_gb() {
  return pos("vm_memory_gb", "VM Memory GB", "u64");
}
// Uses -c, as do arg_cluster_opt() and arg_set_registry(). CLI11 refuses a second option with the
// same name, so one command can carry only one of them. The same goes for -n (node scale, node
// filter, name) and -m (comment, metric).
ArgDef arg_cluster_scale() {
  return with_default(opt("cluster_scale", "", 'c', "Cluster scaling factor", "f64"), "1.0");
}
ArgDef arg_unset_env() {
  return repeatable(opt("unset-env", "unset-env", 'x',
                        "Unset environment variables (can be used multiple times)", "text"),
                    "KEY");
}
ArgDef arg_access_policy() {
  return pos("access_policy", "Access Policy", "text");
}
// Has the same id as arg_version_tag() and arg_version_tag_env(); the three differ only in their
// help text.
ArgDef arg_registry_tag() {
  return pos("version_tag", "Container Registry Tag", "text");
}
ArgDef arg_internal_port(std::string help) {
  return pos("internal_port", std::move(help), "u64");
}
ArgDef arg_workload_type() {
  return pos(
      "workload_type",
      "Workload Type: (1) User Defined, (2) Quarlo Desktop, (3) Quarlo Firewall, (4) Quarlo TV",
      "u32");
}
ArgDef arg_workload_uuid() {
  return pos("workload_uuid", "Workload UUID", "uuid");
}
ArgDef arg_default_tgt_ip() {
  return opt("default_tgt_ip", "default-tgt-ip", 0, "Default Target IP", "IP address");
}
ArgDef arg_enabled() {
  return pos("enabled", "enable or disable", "enable/disable");
}
ArgDef arg_node_balancing(std::string help) {
  return pos("node_balancing", std::move(help), "bool");
}
ArgDef arg_cluster_address() {
  return pos("cluster_address", "Cluster Address", "text");
}
ArgDef arg_container_image() {
  return pos("container_image", "Container Image without registry and method", "container image");
}
ArgDef arg_http_client_max(std::string help) {
  return pos("http_client_max", std::move(help), "u64");
}
ArgDef arg_default_tgt_port() {
  return opt("default_tgt_port", "default-tgt-port", 0, "Default Target Port", "u64");
}
// The optional counterpart of arg_node_uuid(), under the same id.
ArgDef arg_node_opt() {
  return opt("node_uuid", "node", 'n', "Filter by specific node UUID (optional)", "uuid");
}
ArgDef arg_additional_notes() {
  return pos("additional_notes", "Additional Notes", "text");
}
ArgDef arg_hostname_exclude(std::string help) {
  return pos("hostname_exclude", std::move(help), "text");
}
ArgDef arg_https_client_max(std::string help) {
  return pos("https_client_max", std::move(help), "u64");
}
ArgDef arg_delete_after_days() {
  return opt("delete_after_days", "delete-after-days", 0, "Delete data older than this many days",
             "u64", true);
}
ArgDef arg_site_phone_number() {
  return pos("site_phone_number", "Site Phone Number", "text");
}
ArgDef arg_default_tgt_is_ssl() {
  return opt("default_tgt_is_ssl", "default-tgt-is-ssl", 0, "Default Target is SSL", "bool");
}
// The uuid check runs on each value separately, so one malformed entry fails the whole command
// line.
ArgDef arg_unit_uuids() {
  return many(pos("unit_uuids", "Unit UUIDs", "uuid"));
}
// A mask is the sum of the tags' bit values: tags with bits 1 and 4 give 5.
ArgDef arg_placement_tag_mask() {
  return pos("placement_tag_mask", "Placement tag mask (bitmask of assigned tags)", "u64");
}
ArgDef arg_placement_tag_name() {
  return pos("placement_tag_name", "Placement tag name (max 50 characters)", "text");
}
ArgDef arg_delete_logs_after_days() {
  return opt("delete_logs_after_days", "delete-logs-after-days", 0,
             "Delete log files older than this many days (default: 400)", "u64");
}
ArgDef arg_desired_placement_tags() {
  return pos("desired_placement_tags", "Desired placement tags mask", "u64");
}
// The id is the singular workload_uuid, the same as for the single-value argument, although this
// one collects a list.
ArgDef arg_workload_uuids() {
  return many(pos("workload_uuid", "Workload UUIDs", "uuid"));
}
// Typed as --set-registry but looked up as container_registry_uuid.
ArgDef arg_set_registry() {
  ArgDef d =
      opt("container_registry_uuid", "set-registry", 'c', "Set a new container registry", "uuid");
  d.value_name = "CONTAINER_REGISTRY_UUID";
  return d;
}
ArgDef arg_container_registry_uuid() {
  return pos("container_registry_uuid", "Container Registry UUID", "uuid");
}
ArgDef arg_required_placement_tags() {
  return pos("required_placement_tags", "Required placement tags mask", "u64");
}
ArgDef arg_delete_metrics_after_days() {
  return opt("delete_metrics_after_days", "delete-metrics-after-days", 0,
             "Delete metrics data older than this many days (default: 400)", "u64");
}
ArgDef arg_timezone(std::string help) {
  return pos("timezone", std::move(help), "text");
}
ArgDef arg_cmd() {
  return pos("cmd", "Command", "text");
}
ArgDef arg_cnt(std::string help) {
  return pos("cnt", std::move(help), "u64");
}
ArgDef arg_version_tag_env() {
  return pos("version_tag", "version_tag: prod, dev, test, stage", "text");
}
ArgDef arg_url() {
  return pos("url", "URL", "text");
}
ArgDef arg_name_opt(std::string help, bool required) {
  return opt("name", "name", 'n', std::move(help), "text", required);
}
ArgDef arg_name(std::string help) {
  return pos("name", std::move(help), "text");
}
ArgDef arg_user() {
  return pos("user", "Your user", "text");
}
ArgDef arg_descr() {
  return pos("descr", "Description", "text");
}
ArgDef arg_email() {
  return pos("email", "Your email address", "e-mail");
}
// Parsed as a bool, not as a number like the scaling factors above.
ArgDef arg_scale(std::string help) {
  return pos("scale", std::move(help), "bool");
}

}  // namespace vavizeduzi::clap_util
