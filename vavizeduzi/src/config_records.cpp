// The hub's small settings read from JSON, with the lines printed for them.

#include "vavizeduzi/config_records.hpp"

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"

namespace vavizeduzi {

using nlohmann::json;

// Turns small JSON settings objects into plain records and prints some of them as indented console
// lines. The from_json functions read fields by JSON pointer and hand the readers a context
// string, and values outside the checked ranges throw Error before a record is returned. The
// reboot schedule functions share one day convention: weekly days count from Sunday as 0, so the
// numbers the parser returns must stay aligned with the label table. The printers write to the
// stream they are given and keep no state.
WorkloadLmpConfig WorkloadLmpConfig::from_json(const json& v) {
  constexpr const char* ctx = "WorkloadLmpConfig::from_json";
  WorkloadLmpConfig c;
  c.url = json_get_string(v, "/url", ctx);
  c.priority = json_get_u64(v, "/priority", ctx);
  // The test runs on the trimmed text, so a URL of nothing but whitespace is refused as well.
  if (trim_ws(c.url).empty()) throw Error("WorkloadLmpConfig: url must not be empty");
  // The value is read as unsigned, so the upper bound alone is enough: 9999 passes and 10000
  // throws.
  if (c.priority > 9999) throw Error("WorkloadLmpConfig: priority must be between 0 and 9999");
  return c;
}

ClusterLmpOverride ClusterLmpOverride::from_json(const json& v) {
  constexpr const char* ctx = "ClusterLmpOverride::from_json";
  ClusterLmpOverride o;
  o.cluster_uuid = json_get_string(v, "/cluster_uuid", ctx);
  // An absent key and an explicit null both leave the override unset, a third state besides true
  // and false. The contains test must come before the lookup, because operator[] on a const json
  // must not be given a missing key.
  if (v.is_object() && v.contains("lmp_enabled_override") && !v["lmp_enabled_override"].is_null()) {
    const json& f = v["lmp_enabled_override"];
    if (f.is_boolean()) {
      o.lmp_enabled_override = f.get<bool>();
    } else if (auto n = json_get_opt_u64(v, "/lmp_enabled_override")) {
      // Numbers are accepted too: 0 means false and any other value true.
      o.lmp_enabled_override = *n != 0;
    } else {
      throw Error("ClusterLmpOverride: invalid lmp_enabled_override value");
    }
  }
  // The effective flag comes from its own member and is not derived from the override above.
  o.effective_lmp_enabled = read_flexible_bool(v, "effective_lmp_enabled", ctx);
  return o;
}

HubClusterRebootSchedule HubClusterRebootSchedule::from_json(const json& v) {
  constexpr const char* ctx = "HubClusterRebootSchedule";
  HubClusterRebootSchedule s;
  // Only mode 1 makes the schedule inactive; 0 or 2, for example, gives an active one.
  s.active = json_get_u64(v, "/schedule_mode", ctx) != 1;
  s.minutes_after_midnight = json_get_u64(v, "/minutes_after_midnight", ctx);
  uint64_t anchor = json_get_u64(v, "/anchor", ctx);
  // The cast below checks nothing, so the range must be tested first: 0 and 4 throw, 1 to 3 pass.
  // A new anchor needs this bound raised as well as new cases in the switches below.
  if (anchor < 1 || anchor > 3)
    throw Error(fmt::format("No HubClusterRebootScheduleAnchor found for {}", anchor));
  s.anchor = static_cast<HubClusterRebootScheduleAnchor>(anchor);
  s.days_after_anchor = json_get_u64(v, "/days_after_anchor", ctx);
  return s;
}

std::string_view schedule_anchor_name(HubClusterRebootScheduleAnchor anchor) {
  switch (anchor) {
    case HubClusterRebootScheduleAnchor::Daily:
      return "Daily";
    case HubClusterRebootScheduleAnchor::Weekly:
      return "Weekly";
    case HubClusterRebootScheduleAnchor::Monthly:
      return "Monthly";
  }
  // Reached only by a value that matches no enumerator, which a cast from an integer can produce.
  return "Daily";
}

// The meaning of days depends on the anchor: a monthly 15 gives "Day 15", a weekly 2 gives
// "Tuesday", and a daily schedule has no day, so its label is empty.
std::string schedule_day_label(HubClusterRebootScheduleAnchor anchor, uint64_t days) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  switch (anchor) {
    case HubClusterRebootScheduleAnchor::Monthly:
      return fmt::format("Day {}", days);
    case HubClusterRebootScheduleAnchor::Weekly:
      // The guard keeps the index inside the seven names: 6 is Saturday, while 7 falls back to
      // Sunday.
      return kDays[days <= 6 ? days : 0];
    case HubClusterRebootScheduleAnchor::Daily:
      break;
  }
  return {};
}

uint64_t parse_schedule_day(HubClusterRebootScheduleAnchor anchor, std::string_view text) {
  switch (anchor) {
    case HubClusterRebootScheduleAnchor::Weekly: {
      static const char* const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat"};
      for (uint64_t i = 0; i < 6; ++i) {
        // The match is exact and lowercase. The table starts at Monday, so i + 1 restores the
        // Sunday-based number: "mon" at index 0 gives 1 and "sat" at index 5 gives 6. "sun" is not
        // listed and gets its 0 from the return after the loop.
        if (text == kDays[i]) return i + 1;
      }
      return 0;
    }
    case HubClusterRebootScheduleAnchor::Monthly: {
      auto n = parse_u64(text);
      // parse_u64 reports failure in its result, so it is turned into a thrown Error here before
      // value() is read.
      if (!n.ok()) throw Error(n.error());
      return n.value();
    }
    case HubClusterRebootScheduleAnchor::Daily:
      break;
  }
  return 0;
}

uint64_t LogRetentionConfig::from_json(const json& v) {
  return json_get_u64(v, "/delete_logs_after_days", "LogRetentionConfig::from_json");
}

MetricsRetentionConfig MetricsRetentionConfig::from_json(const json& v) {
  constexpr const char* ctx = "MetricsRetentionConfig::from_json";
  MetricsRetentionConfig c;
  c.phase1_days = json_get_u64(v, "/phase1_days", ctx);
  c.phase2_days = json_get_u64(v, "/phase2_days", ctx);
  c.delete_logs_after_days = json_get_u64(v, "/delete_logs_after_days", ctx);
  c.delete_metrics_after_days = json_get_u64(v, "/delete_metrics_after_days", ctx);
  return c;
}

json MetricsRetentionConfig::to_json() const {
  // A braced list of string and value pairs becomes a JSON object, not an array. The keys match
  // those in from_json, so the output can be read back.
  return {{"phase1_days", phase1_days},
          {"phase2_days", phase2_days},
          {"delete_logs_after_days", delete_logs_after_days},
          {"delete_metrics_after_days", delete_metrics_after_days}};
}

void print_enabled_line(std::string_view label, bool enabled, std::ostream& out) {
  out << "    " << label << ": " << (enabled ? "Enabled" : "Disabled") << "\n";
}

void print_workload_lmp_config(std::string_view workload,
                               const std::optional<WorkloadLmpConfig>& config, std::ostream& out) {
  out << "* Workload " << workload << "\n";
  if (!config) {
    out << "    LMP: Not configured\n";
    return;
  }
  out << "    URL:      " << config->url << "\n";
  out << "    Priority: " << config->priority << "\n";
}

void print_lmp_override(const ClusterLmpOverride& o, std::ostream& out) {
  // Presence is tested before the value, so an override holding false shows "Force Disabled" and
  // not the project default.
  const char* mode = !o.lmp_enabled_override   ? "Use Project Default"
                     : *o.lmp_enabled_override ? "Force Enabled"
                                               : "Force Disabled";
  out << "    Override:  " << mode << "\n";
  print_enabled_line("Effective", o.effective_lmp_enabled, out);
}

}  // namespace vavizeduzi
