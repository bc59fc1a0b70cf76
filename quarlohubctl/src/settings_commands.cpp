// The settings family: how long the hub keeps node metrics and logs. Text
// output only.
#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::MetricsRetentionConfig;

namespace {

// Shows all four periods, both for the stored configuration and after a change.
void print_retention(const MetricsRetentionConfig& r) {
  print_line(fmt::format("  Phase 1: {} days", r.phase1_days));
  print_line(fmt::format("  Phase 2: {} days", r.phase2_days));
  print_line(fmt::format("  Delete logs after: {} days", r.delete_logs_after_days));
  print_line(fmt::format("  Delete metrics after: {} days", r.delete_metrics_after_days));
}

// Reads the current configuration, overlays the options that were given and writes the whole
// record back, so an omitted option keeps its stored value. All checks come before the write.
void set_metrics(const HubClient& c, const Matches& m) {
  MetricsRetentionConfig r = hub_client_settings::get_retention_config(c);
  // Ties an option's id, used for the lookup, to its dashed name for messages and to the member it
  // sets, so one loop can handle all of them.
  struct Field {
    const char* id;
    const char* name;
    uint64_t MetricsRetentionConfig::*field;
  };
  const Field fields[] = {
      {"phase1_days", "phase1-days", &MetricsRetentionConfig::phase1_days},
      {"phase2_days", "phase2-days", &MetricsRetentionConfig::phase2_days},
      {"delete_logs_after_days", "delete-logs-after-days",
       &MetricsRetentionConfig::delete_logs_after_days},
      {"delete_metrics_after_days", "delete-metrics-after-days",
       &MetricsRetentionConfig::delete_metrics_after_days},
  };
  for (const auto& f : fields) {
    auto v = m.get_u64(f.id);
    if (!v) continue;
    // Tests only options that were given; a stored value is not examined for zero.
    if (*v == 0) throw Error(fmt::format("{} must be greater than 0", f.name));
    r.*f.field = *v;
  }
  // Compares the merged values, so a single option can clash with a stored one: with phase 2
  // stored as 30, giving only 30 for phase 1 fails. 7, 30 and 90 days for phase 1, phase 2 and
  // metrics deletion pass, as each is strictly below the next. The log period takes no part in
  // this order.
  if (r.phase1_days >= r.phase2_days) {
    throw Error(fmt::format("phase1-days ({}) must be less than phase2-days ({})", r.phase1_days,
                            r.phase2_days));
  }
  if (r.phase2_days >= r.delete_metrics_after_days) {
    throw Error(fmt::format("phase2-days ({}) must be less than delete-metrics-after-days ({})",
                            r.phase2_days, r.delete_metrics_after_days));
  }
  hub_client_settings::set_retention_config(c, r);
  print_line("Metrics retention configuration updated:");
  // Prints the merged record that was sent; it is not read again from the hub.
  print_retention(r);
}

// The setter takes the complete record, so the stored one is fetched first and only the log period
// replaced. Writing a fresh record would lose the metrics periods. Zero is refused before the
// fetch.
void set_logs(const HubClient& c, const Matches& m) {
  uint64_t days = *m.get_u64("delete_after_days");
  if (days == 0) throw Error("delete-after-days must be greater than 0");
  MetricsRetentionConfig r = hub_client_settings::get_retention_config(c);
  r.delete_logs_after_days = days;
  hub_client_settings::set_retention_config(c, r);
  print_line(fmt::format("Log retention updated: delete after {} days", days));
}

void get_metrics(const HubClient& c) {
  MetricsRetentionConfig r = hub_client_settings::get_retention_config(c);
  print_line("Metrics Retention Configuration:");
  print_retention(r);
}

// Uses its own hub call that yields just the number of days, not the full record.
void get_logs(const HubClient& c) {
  uint64_t days = hub_client_settings::get_log_retention_days(c);
  print_line("Log Retention Configuration:");
  print_line(fmt::format("  Delete after: {} days", days));
}

// What a settings subcommand runs with.
struct Ctx {
  // No output options are carried, since these handlers print text only.
  const Matches& m;
  const HubClient& c;
};

// Every settings subcommand needs the run's token first.
const Subcommand<Ctx> kSettingsSubcommands[] = {
    {"get-metrics-retention", "Get the metrics retention configuration", [](CLI::App&) {},
     [](const Ctx& x) {
       // The token check sits in the rows, as the functions they call do not make it; a new row
       // has to repeat it ahead of its hub call.
       require_token(x.c);
       get_metrics(x.c);
       return 0;
     }},
    {"set-metrics-retention", "Set the metrics retention configuration",
     [](CLI::App& s) {
       add(s, ca::arg_phase1_days());
       add(s, ca::arg_phase2_days());
       add(s, ca::arg_delete_logs_after_days());
       add(s, ca::arg_delete_metrics_after_days());
     },
     [](const Ctx& x) {
       require_token(x.c);
       set_metrics(x.c, x.m);
       return 0;
     }},
    {"get-log-retention", "Get the log retention configuration", [](CLI::App&) {},
     [](const Ctx& x) {
       require_token(x.c);
       get_logs(x.c);
       return 0;
     }},
    {"set-log-retention", "Set the log retention configuration",
     [](CLI::App& s) { add(s, ca::arg_delete_after_days()); },
     [](const Ctx& x) {
       require_token(x.c);
       set_logs(x.c, x.m);
       return 0;
     }},
};

}  // namespace

void build_settings_command(CLI::App& cmd) {
  // The root adds each family with an empty description, so the text is set here.
  cmd.description("Manage instance settings");
  add_subcommands(cmd, kSettingsSubcommands);
}

// The run's JSON options are not passed on to the handlers.
int handle_settings_command(const Invocation& in) {
  return run_subcommand(
      in.args, kSettingsSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client};
      },
      [&] { return handle_family_help(in.args, build_settings_command); });
}

}  // namespace quarlohubctl
