// The version-tags family: the project's named version bits and the scheduled
// tag changes of unit versions.
#include <iostream>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;

json version_tag_to_json(const json& entry) {
  auto member = [&](const char* k) {
    return entry.is_object() && entry.contains(k) ? entry[k] : json(nullptr);
  };
  return {{"is_reserved", member("is_reserved")}, {"version_tag_name", member("version_tag_name")}};
}

namespace {

void text_pos(CLI::App& cmd, const std::string& id, const std::string& help) {
  add_positional(cmd, id, help, ca::validate_text);
}

uint64_t number(const Matches& m, const char* id, const char* message) {
  auto n = vavizeduzi::parse_u64(*m.get_one(id));
  if (!n.ok()) throw Error(message);
  return n.value();
}

void list(const HubClient& c, const JsonOutputOptions& out) {
  require_token(c);
  json reply = hub_client_tag::get_version_tags(c);
  if (!reply.is_object() || !reply.contains("version_tags") || !reply["version_tags"].is_array()) {
    throw Error("Unexpected response format");
  }
  json tags = json::array();
  for (const auto& t : reply["version_tags"]) tags.push_back(version_tag_to_json(t));
  if (out.json_mode()) {
    vavizeduzi::json_out::print(out, {{"version_tags", tags}});
    return;
  }
  if (tags.empty()) {
    print_line("No version tags found");
    return;
  }
  for (const auto& t : tags) {
    const json& n = t["version_tag_name"];
    print_line("tag name: " + (n.is_string() ? n.get<std::string>() : std::string()));
    print_line(std::string("reserved: ") + (t["is_reserved"] == json(true) ? "yes" : "no"));
    print_line(std::string(19, '-'));
  }
}

void set(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("tag_name");
  uint64_t bit = number(m, "bit_value", "Invalid bit value");
  c.call("w_save_version_tags", {{"bit_values", {bit}}, {"version_tag_names", {name}}});
  if (out.json_mode())
    return vavizeduzi::json_out::print(out, {{"bit_value", bit}, {"tag_name", name}});
  print_line(fmt::format("version_tag {} set", name));
}

void del(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  c.call("w_delete_version_tag", {{"bit_value", bit}});
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"tag_name", name}});
  print_line(fmt::format("version_tag {} deleted", name));
}

void schedule_create(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  uint64_t when = number(m, "schedule_tstamp", "Invalid schedule timestamp");
  c.call("w_create_scheduled_version_tag_change",
       {{"bit_value", bit}, {"schedule_tstamp", when}, {"unit_uuid", unit}, {"version", version}});
  if (out.json_mode()) {
    return vavizeduzi::json_out::print(
        out,
        {{"schedule_tstamp", when}, {"tag_name", name}, {"unit_uuid", unit}, {"version", version}});
  }
  print_line(fmt::format("Version tag change scheduled: unit {} version {} tag {} at timestamp {}",
                         unit, version, name, when));
}

void schedule_list(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  json reply =
      c.call("w_get_scheduled_version_tag_changes", {{"unit_uuid", unit}, {"version", version}});
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"scheduled_changes", reply}});
  print_line(fmt::format("Scheduled changes for unit {} version {}:", unit, version));
  // JSON escapes every control character, so the reply is shown as it came.
  std::cout << reply.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void schedule_delete(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  c.call("w_delete_scheduled_version_tag_change",
       {{"bit_value", bit}, {"unit_uuid", unit}, {"version", version}});
  if (out.json_mode()) {
    return vavizeduzi::json_out::print(
        out, {{"tag_name", name}, {"unit_uuid", unit}, {"version", version}});
  }
  print_line(
      fmt::format("Version tag change cancelled: unit {} version {} tag {}", unit, version, name));
}

}  // namespace

void build_version_tags_command(CLI::App& cmd) {
  add_sub(cmd, "list", "List all tags");
  auto* set = add_sub(cmd, "set", "Create or update a version tag name");
  text_pos(*set, "tag_name", "Version tag name");
  text_pos(*set, "bit_value", "Bit value for the tag (power of 2, e.g. 1, 2, 4, 8)");
  text_pos(*add_sub(cmd, "delete", "Clear a version tag name"), "tag_name",
           "Version tag name to clear");
  auto schedule = [&](const char* name, const char* help, bool tag, bool when) {
    auto* s = add_sub(cmd, name, help);
    text_pos(*s, "unit_uuid", "UUID of the unit");
    text_pos(*s, "version", "Version number");
    if (tag) text_pos(*s, "tag_name", "Version tag name (prod, dev, test, stage)");
    if (when) text_pos(*s, "schedule_tstamp", "Unix timestamp when to apply the change");
  };
  schedule("schedule-create", "Schedule a version tag change", true, true);
  schedule("schedule-list", "List scheduled version tag changes for a unit version", false, false);
  schedule("schedule-delete", "Cancel a scheduled version tag change", true, false);
}

int handle_version_tags_command(const Invocation& in) {
  const HubClient& c = in.client;
  const Matches& args = in.args;
  const JsonOutputOptions& out = in.json;
  auto sub = args.subcommand();
  std::string name = sub ? sub->name() : "";
  if (name == "set")
    set(c, *sub, out);
  else if (name == "list")
    list(c, out);
  else if (name == "delete")
    del(c, *sub, out);
  else if (name == "schedule-list")
    schedule_list(c, *sub, out);
  else if (name == "schedule-create")
    schedule_create(c, *sub, out);
  else if (name == "schedule-delete")
    schedule_delete(c, *sub, out);
  else
    return handle_family_help(args, build_version_tags_command);
  return 0;
}

}  // namespace quarlohubctl
