// The policy family: a project's metrics thresholds, shown as a table, changed
// field by field or reset to the defaults.
#include <algorithm>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/box_table.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "quarlohubctl/term_style.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
namespace ts = term_style;
using nlohmann::json;
using vavizeduzi::Error;

namespace {

// The prefix goes into both the option name and the hub key, so changing it alters the command
// line and the request together. The label is for people: the help text, the table and the error
// messages.
struct Metric {
  const char* prefix;
  const char* label;
};
// The order here sets the order of the table rows, of the options in the help, and of the checks,
// and so which error is reported first.
constexpr Metric kMetrics[] = {
    {"cpu", "CPU"}, {"mem", "Memory"}, {"disk", "Disk"}, {"net", "Network"}};

// One value of a metric: option suffix, hub key suffix, help words, default.
struct Value {
  const char* opt_suffix;
  const char* key_suffix;
  const char* help;
  uint64_t reset;
};
// The position carries meaning: set takes entry 0 as the warning and entry 1 as the critical
// percentage, and get prints the columns in this order.
constexpr Value kPct[] = {{"warning", "warning_pct", "warning percentage (1-100)", 60},
                          {"critical", "critical_pct", "critical percentage (1-100)", 80}};
// set compares entries 2 and 3 as warning and critical recovery, and the table header lists these
// four in the same order. Reordering them would compare the wrong values and mislabel the columns.
constexpr Value kTime[] = {
    {"warning_dur", "warning_duration_sec", "warning duration (seconds)", 60},
    {"critical_dur", "critical_duration_sec", "critical duration (seconds)", 60},
    {"warning_rec_sec", "warning_recovery_sec", "warning recovery (seconds)", 60},
    {"critical_rec_sec", "critical_recovery_sec", "critical recovery (seconds)", 300}};

// The option and hub names differ in their suffix. For the CPU warning duration the option id is
// cpu_warning_dur, while hub_key gives cpu_warning_duration_sec.
std::string option_id(const Metric& m, const Value& v) {
  return std::string(m.prefix) + "_" + v.opt_suffix;
}
std::string hub_key(const Metric& m, const Value& v) {
  return std::string(m.prefix) + "_" + v.key_suffix;
}

void add_value_option(CLI::App& cmd, const Metric& m, const Value& v) {
  ca::ArgDef d;
  d.id = option_id(m, v);
  // The id keeps its underscores, because set looks values up by option_id, while the typed option
  // uses dashes: cpu_warning_dur becomes --cpu-warning-dur.
  d.long_name = d.id;
  std::replace(d.long_name.begin(), d.long_name.end(), '_', '-');
  d.help = std::string(m.label) + " " + v.help;
  d.parser_name = "u64";
  d.parser = ca::parse_u64_value;
  add(cmd, d);
}

// Colours by size alone, whichever column the value is in: 85 and up is red, 70 to 84 yellow,
// anything lower plain. The default critical value of 80 is therefore yellow.
ts::Style pct_style(uint64_t v) {
  if (v > 84) return ts::colored(ts::Color::Red);
  if (v > 69) return ts::colored(ts::Color::Yellow);
  return {};
}

// Makes two requests, one to find the project's name and one for the policy. The name stays
// "Unknown" if the project is not in the reply, and the table is still printed.
void get(const HubClient& c, const std::string& project, const JsonOutputOptions& out) {
  json projects = hub_client_project::get_projects(c, project);
  std::string name = "Unknown";
  if (projects.contains("projects") && projects["projects"].is_array()) {
    for (const auto& p : projects["projects"]) {
      // The optional is compared directly with the string, so an entry without a UUID simply does
      // not match.
      if (vavizeduzi::json_get_opt_string(p, "/project_uuid") != project) continue;
      name = vavizeduzi::json_get_opt_string(p, "/project_name").value_or("Unknown");
      break;
    }
  }
  json policy = hub_client_project::get_metric_policy(c, project);
  // Prints the hub's policy untouched, so the defaults filled in for the table do not appear in
  // JSON.
  if (out.json_mode()) return vavizeduzi::json_out::print(out, policy);

  BoxTable table;
  std::vector<BoxCell> header;
  // The headings are written by hand and must stay in step with the cells below: the label, then
  // the kPct values, then the kTime values.
  for (const char* h :
       {"Metric", "Warning %", "Critical %", "Warning Duration (sec)", "Critical Duration (sec)",
        "Warning Recovery (sec)", "Critical Recovery (sec)"}) {
    header.emplace_back(h, ts::kBold);
  }
  table.add_row(std::move(header));
  for (const auto& m : kMetrics) {
    std::vector<BoxCell> row{m.label};
    for (const auto& v : kPct) {
      // A percentage that is no integer (12.5, say) shows its default.
      uint64_t n = v.reset;
      if (auto got = vavizeduzi::json_get_opt_u64(policy, "/" + hub_key(m, v))) n = *got;
      row.emplace_back(std::to_string(n), pct_style(n));
    }
    for (const auto& v : kTime) {
      row.emplace_back(std::to_string(
          vavizeduzi::json_get_opt_u64(policy, "/" + hub_key(m, v)).value_or(v.reset)));
    }
    table.add_row(std::move(row));
  }
  std::cout << "\n" << ts::paint("Metrics Policy", ts::kBoldUnderline) << "\n";
  print_line("  Project UUID: " + project);
  print_line("  Project Name: " + name);
  std::cout << "\n" << table.render() << "\n";
}

void set(const HubClient& c, const Matches& m, const std::string& project,
         const JsonOutputOptions& out) {
  // Holds just the options that were given, under their hub keys. Every check runs before the
  // request, so one bad value means that nothing is sent.
  std::map<std::string, uint64_t> req;
  bool any = false;
  // Range tests of the percentages in option order: warning, critical per metric.
  for (const auto& metric : kMetrics) {
    for (const auto& v : kPct) {
      auto n = m.get_u64(option_id(metric, v));
      if (!n) continue;
      if (*n == 0) throw Error(option_id(metric, v) + " must be at least 1");
      if (*n > 100) throw Error(option_id(metric, v) + " cannot exceed 100");
      req[hub_key(metric, v)] = *n;
      any = true;
    }
  }
  for (const auto& metric : kMetrics) {
    auto w = m.get_u64(option_id(metric, kPct[0]));
    auto cr = m.get_u64(option_id(metric, kPct[1]));
    // The pair is compared when both values come on the same command line; a single one is not
    // measured against the stored policy. Equal values are refused, so warning 70 needs a critical
    // of at least 71.
    if (w && cr && *cr <= *w)
      throw Error(
          fmt::format("{} critical must be greater than {} warning", metric.label, metric.label));
  }
  for (const auto& metric : kMetrics) {
    for (const auto& v : kTime) {
      auto n = m.get_u64(option_id(metric, v));
      if (!n) continue;
      if (*n == 0) throw Error(option_id(metric, v) + " must be at least 1");
      req[hub_key(metric, v)] = *n;
      any = true;
    }
  }
  for (const auto& metric : kMetrics) {
    // Recovery times follow the same strict order as the percentages. The durations at entries 0
    // and 1 have no such rule, which fits their equal defaults of 60.
    auto w = m.get_u64(option_id(metric, kTime[2]));
    auto cr = m.get_u64(option_id(metric, kTime[3]));
    if (w && cr && *cr <= *w) {
      throw Error(fmt::format("{} critical recovery must be greater than {} warning recovery",
                              metric.label, metric.label));
    }
  }
  if (!any)
    throw Error("No policy values provided to update. Use --help to see available options.");
  json reply = hub_client_project::set_metric_policy(c, project, req);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, reply);
  print_line("Metrics policy updated successfully");
}

// Sends all six values for each of the four metrics, 24 keys in total, so no earlier setting
// survives among them. The values come from the same tables that get falls back on.
void reset(const HubClient& c, const std::string& project, const JsonOutputOptions& out) {
  std::map<std::string, uint64_t> req;
  for (const auto& metric : kMetrics) {
    for (const auto& v : kPct) req[hub_key(metric, v)] = v.reset;
    for (const auto& v : kTime) req[hub_key(metric, v)] = v.reset;
  }
  json reply = hub_client_project::set_metric_policy(c, project, req);
  if (out.json_mode()) return vavizeduzi::json_out::print(out, reply);
  std::cout << ts::paint("✓ Metrics policy reset to defaults", ts::colored(ts::Color::Green))
            << "\n";
}

// What a policy subcommand runs with: every one names its project, read
// before the token is checked.
struct Ctx {
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
  // Does more than return a value: it also checks the token. The entries below call it while
  // preparing the handler's arguments, so the check is done before the handler makes any hub
  // request.
  std::string project() const {
    std::string p = *m.get_one("project_uuid");
    require_token(c);
    return p;
  }
};

// The options of "set" are generated from the same tables that its handler loops over, so a new
// metric or value becomes an option and is read back without a change here.
const Subcommand<Ctx> kPolicySubcommands[] = {
    {"get", "Get current metrics policy for a project",
     [](CLI::App& s) { add(s, ca::arg_project_uuid()); },
     [](const Ctx& x) {
       get(x.c, x.project(), x.out);
       return 0;
     }},
    {"set", "Set metrics policy thresholds for a project",
     [](CLI::App& s) {
       add(s, ca::arg_project_uuid());
       // The percentages first (warning, critical per metric), then the times.
       for (const auto& m : kMetrics) {
         for (const auto& v : kPct) add_value_option(s, m, v);
       }
       for (const auto& m : kMetrics) {
         for (const auto& v : kTime) add_value_option(s, m, v);
       }
     },
     [](const Ctx& x) {
       set(x.c, x.m, x.project(), x.out);
       return 0;
     }},
    {"reset", "Reset metrics policy to defaults for a project",
     [](CLI::App& s) { add(s, ca::arg_project_uuid()); },
     [](const Ctx& x) {
       reset(x.c, x.project(), x.out);
       return 0;
     }},
};

}  // namespace

void build_policy_command(CLI::App& cmd) {
  cmd.description("Manage project metrics policy");
  add_subcommands(cmd, kPolicySubcommands);
}

// The fallback receives the arguments and the build function, and its result becomes the exit
// code, instead of a fixed one as in the node and placement-tag families.
int handle_policy_command(const Invocation& in) {
  return run_subcommand(
      in.args, kPolicySubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_policy_command); });
}

}  // namespace quarlohubctl
