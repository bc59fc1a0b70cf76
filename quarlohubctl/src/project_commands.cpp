// The project family: the projects the user sees on the hub, their creation,
// update, the user's default project and a project's LMP default.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/project_records.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::HubClientProject;

namespace {

// The quotes in the example matter: a shell takes an unquoted word that starts with # as a
// comment.
constexpr const char* kColorHelp = "Project color as a hex value (e.g. FF5733 or '#FF5733')";

// Shared by create and update, which differ only in the default. The parser here takes plain text;
// the hex form is checked later by normalise_color.
ca::ArgDef color_arg(std::optional<std::string> default_value) {
  ca::ArgDef d;
  d.id = "color";
  d.long_name = "color";
  d.help = kColorHelp;
  d.parser_name = "text";
  d.parser = ca::text_value_parser();
  d.default_value = std::move(default_value);
  return d;
}

// Brings both accepted spellings to one form: FF5733 gains the leading # and #FF5733 stays as it
// is. Letter case is kept. Empty text becomes a lone # and FFF becomes #FFF, and both then fail
// the length test.
std::string normalise_color(std::string c) {
  if (c.empty() || c[0] != '#') c.insert(c.begin(), '#');
  // Seven characters are the # and six digits. The lambda takes unsigned char because isxdigit is
  // undefined for negative values, which a plain char can hold for non-ASCII bytes.
  bool ok = c.size() == 7 &&
            std::all_of(c.begin() + 1, c.end(), [](unsigned char ch) { return std::isxdigit(ch); });
  if (!ok) throw Error("Invalid color: must be a 6-character hex value (e.g. FF5733)");
  return c;
}

// "--description" given without a value reads as empty text: taken as not
// given, like an empty description.
std::optional<std::string> description(const Matches& m) {
  auto d = m.get_one("description");
  if (d && d->empty()) d.reset();
  return d;
}

// Common output of get_lmp and set_lmp. The flag is the one their hub call returned, so after a
// change it shows what the hub answered, not what was asked for.
void print_lmp(const JsonOutputOptions& out, const std::string& uuid, bool flag) {
  if (out.json_mode()) {
    vavizeduzi::json_out::print(out, {{"lmp_enabled_default", flag}, {"project_uuid", uuid}});
    return;
  }
  print_line("* Project " + uuid);
  print_line(std::string("    LMP Default: ") + (flag ? "Enabled" : "Disabled"));
}

void list(const HubClient& c, const JsonOutputOptions& out) {
  std::vector<HubClientProject> projects = hub_client_project::get_all_projects(c, c.proj_uuid);
  // Sorting comes before the output branch, so JSON and text share one order. The comparison is by
  // bytes, which puts "Zeta" before "alpha", and projects of equal name keep the order in which
  // the hub sent them.
  std::stable_sort(projects.begin(), projects.end(),
                   [](const auto& a, const auto& b) { return a.project_name < b.project_name; });
  if (out.json_mode()) {
    json arr = json::array();
    for (const auto& p : projects) arr.push_back(p.to_json());
    vavizeduzi::json_out::print(out, {{"projects", arr}});
    return;
  }
  if (projects.empty()) {
    print_line("No projects found");
    return;
  }
  for (const auto& p : projects) {
    print_line("* " + p.project_name);
    print_line("    UUID: " + p.project_uuid);
    print_line(fmt::format("    Entity: {} ({})", p.entity_name, p.entity_uuid));
    // A project without a description gets no such line at all.
    if (p.project_descr) print_line("    Description: " + *p.project_descr);
  }
}

// Prints the record the hub returns rather than the arguments, so the uuid and the entity come
// from the hub.
void create(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string name = *m.get_one("name");
  auto descr = description(m);
  // The fallback repeats the default given in the subcommand table; keep the two alike. A
  // malformed color throws here, before any project is created.
  std::string color = normalise_color(m.get_one("color").value_or("#9E9E9E"));
  HubClientProject p = hub_client_project::create_project(c, c.proj_uuid, name, color, descr);
  if (out.json_mode()) {
    vavizeduzi::json_out::print(out, p.to_json());
    return;
  }
  print_line("✓ Project created successfully!");
  print_line("  Name: " + p.project_name);
  print_line("  UUID: " + p.project_uuid);
  print_line("  Color: " + p.project_color);
  print_line(fmt::format("  Entity: {} ({})", p.entity_name, p.entity_uuid));
  if (p.project_descr) print_line("  Description: " + *p.project_descr);
}

void set_default(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = *m.get_one("project_uuid");
  json reply = hub_client_project::set_default_project(c, c.proj_uuid, uuid);
  // The uuid named in the reply wins; if the reply has none, the requested one is shown instead.
  std::string now = vavizeduzi::json_get_opt_string(reply, "/default_project_uuid").value_or(uuid);
  if (out.json_mode()) {
    vavizeduzi::json_out::print(out, {{"default_project_uuid", now}});
    return;
  }
  print_line("Default project set to " + now);
  // The advice is for text readers only, as JSON mode has returned by now with nothing but the
  // uuid.
  print_line("Note: this changes the default on the hub only; the saved login keeps its project.");
}

void get_lmp(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = *m.get_one("project_uuid");
  print_lmp(out, uuid, hub_client_project::get_lmp_default(c, c.proj_uuid, uuid));
}

void set_lmp(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = *m.get_one("project_uuid");
  // Only the exact word "enable" gives true; any other value reads as false, so the accepted words
  // have to be limited by the argument's definition.
  bool flag = *m.get_one("enabled") == "enable";
  print_lmp(out, uuid, hub_client_project::set_lmp_default(c, c.proj_uuid, uuid, flag));
}

// Sends just the fields that were given; the others go to the hub call as empty optionals.
// Validation is finished before that call, so a bad color leaves the name and description
// untouched as well.
void update(const HubClient& c, const Matches& m, const JsonOutputOptions& out) {
  require_token(c);
  std::string uuid = *m.get_one("project_uuid");
  auto name = m.get_one("name");
  auto descr = description(m);
  auto color = m.get_one("color");
  // An empty description has already been dropped, so --description "" on its own ends here too
  // and cannot be used to clear the text.
  if (!name && !descr && !color)
    throw Error("At least one of --name, --description, or --color must be provided");
  // Reassigned so that the hub and the output below both get the normalised form: ff5733 is sent
  // and shown as #ff5733.
  if (color) color = normalise_color(*color);
  hub_client_project::update_project(c, c.proj_uuid, uuid, name, descr, color);
  // Keeps all keys in the JSON output: a field that was not given appears as null instead of being
  // left out.
  auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  if (out.json_mode()) {
    // Echoes the values that were sent, not a record read back from the hub. A null therefore
    // means "not changed by this run", not that the project lacks the value.
    vavizeduzi::json_out::print(out, {{"project_color", or_null(color)},
                                      {"project_descr", or_null(descr)},
                                      {"project_name", or_null(name)},
                                      {"project_uuid", uuid}});
    return;
  }
  print_line("✓ Project updated successfully!");
  print_line("  UUID: " + uuid);
  if (name) print_line("  Name: " + *name);
  if (descr) print_line("  Description: " + *descr);
  if (color) print_line("  Color: " + *color);
}

// What a project subcommand runs with.
struct Ctx {
  // Borrowed for the length of one handler call; nothing here is owned.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
};

// Each row holds the name, the help text, the function that adds the arguments and the one that
// runs. A new argument needs its add here and its get in the handler, under the same id.
const Subcommand<Ctx> kProjectSubcommands[] = {
    {"list", "List all projects", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.c, x.out);
       return 0;
     }},
    {"create", "Create a new project",
     [](CLI::App& s) {
       add(s, ca::arg_name("Project Name"));
       add(s, ca::arg_description("Project Description"));
       // Having a default suits creation, where a project needs some color.
       add(s, color_arg("#9E9E9E"));
     },
     [](const Ctx& x) {
       create(x.c, x.m, x.out);
       return 0;
     }},
    {"set-default", "Set the default project for the current user",
     [](CLI::App& s) { add(s, ca::arg_project_uuid()); },
     [](const Ctx& x) {
       set_default(x.c, x.m, x.out);
       return 0;
     }},
    {"get-lmp-default", "Get the project-wide LMP enabled default",
     [](CLI::App& s) { add(s, ca::arg_project_uuid()); },
     [](const Ctx& x) {
       get_lmp(x.c, x.m, x.out);
       return 0;
     }},
    {"set-lmp-default", "Set the project-wide LMP enabled default",
     [](CLI::App& s) {
       add(s, ca::arg_project_uuid());
       add(s, ca::arg_enabled());
     },
     [](const Ctx& x) {
       set_lmp(x.c, x.m, x.out);
       return 0;
     }},
    {"update", "Update project name, description and/or color",
     [](CLI::App& s) {
       add(s, ca::arg_project_uuid());
       add(s, ca::arg_name_opt("New project name", false));
       add(s, ca::arg_description("New project description"));
       // No default on purpose: with one, each update would count as giving a color, so the "at
       // least one" test could never fail and an unmentioned color would be overwritten.
       add(s, color_arg(std::nullopt));
     },
     [](const Ctx& x) {
       update(x.c, x.m, x.out);
       return 0;
     }},
};

}  // namespace

// Also passed to the help callback below, so changes to the table show up in both places.
void build_project_command(CLI::App& cmd) {
  add_subcommands(cmd, kProjectSubcommands);
}

// The context is made from the matches of the selected subcommand, while client and output options
// are those of the whole run.
int handle_project_command(const Invocation& in) {
  return run_subcommand(
      in.args, kProjectSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_project_command); });
}

}  // namespace quarlohubctl
