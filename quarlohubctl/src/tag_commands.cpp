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

// Reduces an entry to two members that are always present: a missing one becomes null, and an
// entry that is no object gives null for both. Callers can then index the result without testing.
json version_tag_to_json(const json& entry) {
  auto member = [&](const char* k) {
    // The tests must come first, because indexing a const JSON object with a missing key is
    // undefined behaviour.
    return entry.is_object() && entry.contains(k) ? entry[k] : json(nullptr);
  };
  return {{"is_reserved", member("is_reserved")}, {"version_tag_name", member("version_tag_name")}};
}

namespace {

// Declares a positional as checked text, numbers included; number() converts those when the
// handler runs.
void text_pos(CLI::App& cmd, const std::string& id, const std::string& help) {
  add_positional(cmd, id, help, ca::validate_text);
}

// Parsing here rather than in the argument definition lets each command give its own message:
// "abc" as a version ends with "Invalid version number". The argument must be present, as its
// value is dereferenced untested.
uint64_t number(const Matches& m, const char* id, const char* message) {
  auto n = vavizeduzi::parse_u64(*m.get_one(id));
  if (!n.ok()) throw Error(message);
  return n.value();
}

void list(const HubClient& c, const JsonOutputOptions& out) {
  require_token(c);
  json reply = hub_client_tag::get_version_tags(c);
  // The order counts: each test relies on the one before it. Indexing a JSON array or string by
  // key would throw the JSON library's own exception instead of this Error.
  if (!reply.is_object() || !reply.contains("version_tags") || !reply["version_tags"].is_array()) {
    throw Error("Unexpected response format");
  }
  json tags = json::array();
  // Both output modes work from these reduced entries, so other members the hub may send are
  // dropped.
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
    // A name that is null or no string prints as empty text; get<std::string> would throw on it.
    print_line("tag name: " + (n.is_string() ? n.get<std::string>() : std::string()));
    // Only a JSON true counts. Null, the text "true" and the number 1 all print "no".
    print_line(std::string("reserved: ") + (t["is_reserved"] == json(true) ? "yes" : "no"));
    print_line(std::string(19, '-'));
  }
}

void set(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("tag_name");
  // Parsed before the saving call, so a value that is no number changes nothing on the hub.
  uint64_t bit = number(m, "bit_value", "Invalid bit value");
  hub_client_tag::save_version_tag(c, c.proj_uuid, bit, name);
  if (out.json_mode())
    return vavizeduzi::json_out::print(out, {{"bit_value", bit}, {"tag_name", name}});
  print_line(fmt::format("version_tag {} set", name));
}

// Deletion works by bit while the user gives a name, so the name is first resolved to its bit. The
// output then uses the name again.
void del(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  hub_client_tag::delete_version_tag(c, c.proj_uuid, bit);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"tag_name", name}});
  print_line(fmt::format("version_tag {} deleted", name));
}

// Resolves the tag name to its bit, since a scheduled change is stored by bit. The version is
// parsed before that lookup and the timestamp after it, so with both wrong the version is the one
// reported. Nothing is scheduled until all of them are good.
void schedule_create(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  uint64_t when = number(m, "schedule_tstamp", "Invalid schedule timestamp");
  hub_client_tag::create_scheduled_change(c, c.proj_uuid, unit, version, bit, when);
  if (out.json_mode()) {
    return vavizeduzi::json_out::print(
        out,
        {{"schedule_tstamp", when}, {"tag_name", name}, {"unit_uuid", unit}, {"version", version}});
  }
  print_line(fmt::format("Version tag change scheduled: unit {} version {} tag {} at timestamp {}",
                         unit, version, name, when));
}

// The reply is passed through without a check of its form: whole under "scheduled_changes" in JSON
// mode, indented by two spaces as text. The replace handler swaps invalid UTF-8 for a replacement
// character where dump would otherwise throw.
void schedule_list(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  json reply = hub_client_tag::get_scheduled_changes(c, c.proj_uuid, unit, version);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"scheduled_changes", reply}});
  print_line(fmt::format("Scheduled changes for unit {} version {}:", unit, version));
  // JSON escapes every control character, so the reply is shown as it came.
  std::cout << reply.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// Unit, version and tag bit together name the change to cancel; no timestamp is needed.
void schedule_delete(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string unit = *m.get_one("unit_uuid");
  uint64_t version = number(m, "version", "Invalid version number");
  std::string name = *m.get_one("tag_name");
  uint64_t bit = hub_client_tag::get_version_tag_bit(c, name);
  hub_client_tag::delete_scheduled_change(c, c.proj_uuid, unit, version, bit);
  if (out.json_mode()) {
    return vavizeduzi::json_out::print(
        out, {{"tag_name", name}, {"unit_uuid", unit}, {"version", version}});
  }
  print_line(
      fmt::format("Version tag change cancelled: unit {} version {} tag {}", unit, version, name));
}

// The arguments of a scheduled change: the unit version, then the tag and
// the time where the subcommand takes them.
template <bool kTag, bool kWhen>
void schedule_args(CLI::App& s) {
  // Positionals are matched in the order they are added, so these lines fix the order on the
  // command line. <true, true> takes four arguments, <true, false> three and <false, false> just
  // the first two. As template parameters the switches leave a function of one argument, which
  // fits the table directly.
  text_pos(s, "unit_uuid", "UUID of the unit");
  text_pos(s, "version", "Version number");
  if (kTag) text_pos(s, "tag_name", "Version tag name (prod, dev, test, stage)");
  if (kWhen) text_pos(s, "schedule_tstamp", "Unix timestamp when to apply the change");
}

// What a version-tags subcommand runs with.
struct Ctx {
  // Holds references to the run's objects, valid while the handler runs.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
};

// The scheduling rows share schedule_args and switch on what their handler reads. A handler that
// reads tag_name or schedule_tstamp needs the matching switch set to true, or the value it
// dereferences is not there.
const Subcommand<Ctx> kVersionTagsSubcommands[] = {
    {"list", "List all tags", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.c, x.out);
       return 0;
     }},
    {"set", "Create or update a version tag name",
     [](CLI::App& s) {
       text_pos(s, "tag_name", "Version tag name");
       text_pos(s, "bit_value", "Bit value for the tag (power of 2, e.g. 1, 2, 4, 8)");
     },
     [](const Ctx& x) {
       set(x.c, x.m, x.out);
       return 0;
     }},
    {"delete", "Clear a version tag name",
     [](CLI::App& s) { text_pos(s, "tag_name", "Version tag name to clear"); },
     [](const Ctx& x) {
       del(x.c, x.m, x.out);
       return 0;
     }},
    {"schedule-create", "Schedule a version tag change", schedule_args<true, true>,
     [](const Ctx& x) {
       schedule_create(x.c, x.m, x.out);
       return 0;
     }},
    {"schedule-list", "List scheduled version tag changes for a unit version",
     schedule_args<false, false>,
     [](const Ctx& x) {
       schedule_list(x.c, x.m, x.out);
       return 0;
     }},
    {"schedule-delete", "Cancel a scheduled version tag change", schedule_args<true, false>,
     [](const Ctx& x) {
       schedule_delete(x.c, x.m, x.out);
       return 0;
     }},
};

}  // namespace

// Fills the command from the same table that dispatch uses, so a row added there is both offered
// and run.
void build_version_tags_command(CLI::App& cmd) {
  add_subcommands(cmd, kVersionTagsSubcommands);
}

// Joins the selected subcommand's matches to the run's client and output options; errors pass
// through to the caller.
int handle_version_tags_command(const Invocation& in) {
  return run_subcommand(
      in.args, kVersionTagsSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_version_tags_command); });
}

}  // namespace quarlohubctl
