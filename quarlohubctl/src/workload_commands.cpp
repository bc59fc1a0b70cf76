// The workload family: listing and creating the project's workloads and
// assigning them to profiles, each one hub call.

#include <algorithm>

#include <fmt/format.h>

#include "family_util.hpp"
#include "quarlohubctl/families.hpp"
#include "vavizeduzi/clap_args.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace cu = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
namespace json_out = vavizeduzi::json_out;

namespace {

// Passes c.proj_uuid as it stands, where the other handlers here go through family::project_of(c).
// The sort comes before the JSON branch, so both output modes show the same order.
int list(const HubClient& c, const JsonOutputOptions& jo) {
  std::vector<vavizeduzi::HubClientWorkload> ws =
      hub_client_workload::get_workloads(c, c.proj_uuid);
  // Names may repeat, and a stable sort keeps such workloads in the order get_workloads returned
  // them.
  std::stable_sort(ws.begin(), ws.end(),
                   [](const auto& a, const auto& b) { return a.workload_name < b.workload_name; });
  if (jo.json_mode()) {
    // Starting from json::array() rather than a default json makes an empty project print an empty
    // list instead of null.
    json arr = json::array();
    for (const auto& w : ws) arr.push_back(w.to_json());
    json_out::print(jo, {{"workloads", arr}});
    return 0;
  }
  if (ws.empty()) std::cout << "No workloads found\n";
  for (const auto& w : ws) {
    std::cout << "* " << w.workload_name << "\n";
    std::cout << "    UUID:        " << w.workload_uuid << "\n";
    std::cout << "    Description: " << w.workload_descr << "\n";
    std::cout << "    Units:\n";
    if (w.units.empty()) std::cout << "      No Units in this workload\n";
    for (const auto& [name, uuid] : w.units) {
      std::cout << "      Name: " << name << "\n        UUID: " << uuid << "\n";
    }
  }
  return 0;
}

// Reads one text field of a reply entry without throwing. The tests run in this order because
// operator[] on a const json is undefined for a missing key, and get<std::string>() throws on a
// value that is not a string. An entry with "unit_name": 5 therefore gives "<unknown>".
std::string text_or_unknown(const json& e, const char* key) {
  if (e.is_object() && e.contains(key) && e[key].is_string()) return e[key].get<std::string>();
  return "<unknown>";
}

}  // namespace

// Serves both the assign and unassign rows, which differ only in the last argument, and sends the
// whole list of workloads in one call. It stands outside the unnamed namespaces, so unlike the
// handlers around it, it can be linked from other source files.
int assign_workload_to_profile(const HubClient& c, const Matches& m, const JsonOutputOptions& jo,
                               bool assign) {
  std::string profile = family::need(m, "profile_uuid");
  auto workloads = m.get_many("workload_uuid");
  hub_client_workload::assign_to_profile(c, family::project_of(c), profile, workloads, assign);
  // Nothing is printed here in text mode; only the return value 0 reports success.
  if (jo.json_mode())
    json_out::print(jo,
                    {{"assign", assign}, {"profile_uuid", profile}, {"workload_uuids", workloads}});
  return 0;
}

namespace {

int create(const HubClient& c, const Matches& m, const JsonOutputOptions& jo) {
  std::string wname = family::need(m, "name");
  // A missing comment becomes an empty string, which is both sent to the hub and echoed as
  // workload_descr.
  std::string comment = m.get_one("comment").value_or("");
  // Read as 64 bits, but the u32 parser behind arg_workload_type has already bounded it:
  // 4294967295 can arrive from the command line, 4294967296 cannot.
  uint64_t type = family::need_u64(m, "workload_type");
  std::string uuid =
      hub_client_workload::create_workload(c, family::project_of(c), wname, comment, type);
  if (jo.json_mode()) {
    json_out::print(jo, {{"workload_descr", comment},
                         {"workload_name", wname},
                         {"workload_type", type},
                         {"workload_uuid", uuid}});
  } else {
    std::cout << "Created workload " << uuid << "\n";
  }
  return 0;
}

// JSON mode wraps the reply without looking inside it, while text mode first checks its shape. The
// is_object and contains tests must precede reply["units"]: on this non-const json, operator[]
// would insert a null for a missing key and throw on an array.
int get_units(const HubClient& c, const Matches& m, const JsonOutputOptions& jo) {
  std::string w = family::need(m, "workload_uuid");
  json reply = hub_client_workload::get_assigned_units(c, family::project_of(c), w);
  if (jo.json_mode()) {
    json_out::print(jo, {{"response", reply}, {"workload_uuid", w}});
  } else if (!reply.is_object() || !reply.contains("units") || !reply["units"].is_array()) {
    // A reply of another shape is shown raw rather than treated as an error, so the command still
    // returns 0.
    std::cout << reply.dump() << "\n";
  } else if (reply["units"].empty()) {
    std::cout << "No units assigned to workload " << w << "\n";
  } else {
    std::cout << "Units assigned to workload " << w << ":\n";
    // Entries are not validated up front; one holding only the name "edge" prints as "edge
    // (<unknown>)".
    for (const auto& u : reply["units"]) {
      std::cout << "  - " << text_or_unknown(u, "unit_name") << " ("
                << text_or_unknown(u, "unit_uuid") << ")\n";
    }
  }
  return 0;
}

int get_lmp_config(const HubClient& c, const Matches& m, const JsonOutputOptions& jo) {
  std::string w = family::need(m, "workload_uuid");
  auto cfg = hub_client_lmp::get_workload_lmp_config(c, family::project_of(c), w);
  if (jo.json_mode()) {
    // With no configuration both keys stay in the output as null, so a consumer can rely on them
    // being there. Both arms are wrapped in json(...) because the conditional operator needs a
    // common type.
    json_out::print(jo, {{"lmp_priority", cfg ? json(cfg->priority) : json(nullptr)},
                         {"lmp_url", cfg ? json(cfg->url) : json(nullptr)},
                         {"workload_uuid", w}});
  } else {
    vavizeduzi::print_workload_lmp_config(w, cfg, std::cout);
  }
  return 0;
}

// Both value checks run before the hub call, so a refused URL or priority leaves the stored
// configuration untouched.
int set_lmp_config(const HubClient& c, const Matches& m, const JsonOutputOptions& jo) {
  std::string w = family::need(m, "workload_uuid");
  std::string url = family::need(m, "url");
  uint64_t priority = family::need_u64(m, "priority");
  if (url.compare(0, 8, "https://") != 0) throw Error("LMP URL must start with https://");
  // The value is unsigned, so only the upper bound needs a test: 9999 passes and 10000 throws.
  if (priority > 9999) throw Error("Priority must be between 0 and 9999");
  hub_client_lmp::set_workload_lmp_config(c, family::project_of(c), w,
                                          vavizeduzi::WorkloadLmpConfig{url, priority});
  if (jo.json_mode()) {
    json_out::print(jo, {{"lmp_priority", priority}, {"lmp_url", url}, {"workload_uuid", w}});
  } else {
    std::cout << "* Workload " << w << "\n    URL:      " << url << "\n    Priority: " << priority
              << "\n";
  }
  return 0;
}

int clear_lmp_config(const HubClient& c, const Matches& m, const JsonOutputOptions& jo) {
  std::string w = family::need(m, "workload_uuid");
  // Clearing uses the same setter as set-lmp-config, with an empty optional in place of a URL and
  // priority.
  hub_client_lmp::set_workload_lmp_config(c, family::project_of(c), w, std::nullopt);
  if (jo.json_mode())
    json_out::print(jo, {{"workload_uuid", w}});
  else
    std::cout << "LMP config cleared for workload " << w << "\n";
  return 0;
}

// What a workload subcommand runs with.
struct Ctx {
  // Holds references only, so a Ctx must not outlive the matches, client and options it was built
  // from.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& jo;
};

void assign_args(CLI::App& s) {
  cu::add_arg(s, cu::arg_profile_uuid());
  // The builder's name is plural but the argument's id is "workload_uuid", the key
  // assign_workload_to_profile passes to get_many.
  cu::add_arg(s, cu::arg_workload_uuids());
}

// Each row gives a name, a help text, a function that declares the arguments and one that runs the
// command. Building and dispatch both read this table, so a new subcommand needs just a row. The
// ids declared in a row must match those its handler looks up.
const Subcommand<Ctx> kWorkloadSubcommands[] = {
    {"list", "List available workloads", [](CLI::App&) {},
     [](const Ctx& x) { return list(x.c, x.jo); }},
    {"create", "Create a new workload",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_name("workload name"));
       // Passing false makes the comment optional, which is why create() supplies a fallback.
       cu::add_arg(s, cu::arg_comment_opt(false));
       cu::add_arg(s, cu::arg_workload_type());
     },
     [](const Ctx& x) { return create(x.c, x.m, x.jo); }},
    {"assign", "Assign workload to profile", assign_args,
     [](const Ctx& x) { return assign_workload_to_profile(x.c, x.m, x.jo, true); }},
    {"unassign", "Unassign workload from profile", assign_args,
     [](const Ctx& x) { return assign_workload_to_profile(x.c, x.m, x.jo, false); }},
    {"get-units", "List units assigned to a workload",
     [](CLI::App& s) {
       s.footer(
           "List unit name and UUID for all units assigned to the given workload.\n\nExample:\n"
           "  workload get-units <workload-uuid>");
       cu::add_arg(s, cu::arg_workload_uuid());
     },
     [](const Ctx& x) { return get_units(x.c, x.m, x.jo); }},
    {"get-lmp-config", "Get the LMP URL configuration for a workload",
     [](CLI::App& s) { cu::add_arg(s, cu::arg_workload_uuid()); },
     [](const Ctx& x) { return get_lmp_config(x.c, x.m, x.jo); }},
    {"set-lmp-config", "Set the LMP URL and priority for a workload",
     [](CLI::App& s) {
       cu::add_arg(s, cu::arg_workload_uuid());
       cu::ArgDef url;
       url.id = "url";
       url.long_name = "url";
       url.help = "HTTPS URL for the Local Management Page (e.g. https://router.lan:8443/)";
       url.required = true;
       url.parser_name = "text";
       url.parser = cu::text_value_parser();
       cu::add_arg(s, url);
       cu::ArgDef priority;
       priority.id = "priority";
       priority.long_name = "priority";
       priority.help = "Tab display priority (0 = highest, 9999 = lowest)";
       priority.required = true;
       priority.parser_name = "u64";
       // Parses the number only; the limit of 9999 is enforced in set_lmp_config.
       priority.parser = cu::parse_u64_value;
       cu::add_arg(s, priority);
     },
     [](const Ctx& x) { return set_lmp_config(x.c, x.m, x.jo); }},
    {"clear-lmp-config", "Remove the LMP configuration from a workload",
     [](CLI::App& s) { cu::add_arg(s, cu::arg_workload_uuid()); },
     [](const Ctx& x) { return clear_lmp_config(x.c, x.m, x.jo); }},
};

}  // namespace

// Also handed to print_family_help below, so the help is built from the same table as the real
// command.
void build_workload_command(CLI::App& cmd) {
  add_subcommands(cmd, kWorkloadSubcommands);
}

int handle_workload_command(const Invocation& in) {
  return run_subcommand(
      in.args, kWorkloadSubcommands,
      [&](const Matches& m) {
        // Aggregate initialisation follows the member order of Ctx: matches, client, then output
        // options.
        return Ctx{m, in.client, in.json};
      },
      [] {
        // This fallback shows the family help and returns 1, where the handlers return 0.
        print_family_help("workload", build_workload_command);
        return 1;
      });
}

}  // namespace quarlohubctl
