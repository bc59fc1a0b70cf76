#pragma once
// The small settings the hub keeps per workload, cluster and entity: the Local
// Management Page (LMP), a cluster's rolling-reboot schedule and the log and
// metrics retention periods, with the lines the commands print for them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

struct WorkloadLmpConfig {
  std::string url;        // as read, not empty when trimmed
  uint64_t priority = 0;  // at most 9999

  static WorkloadLmpConfig from_json(const nlohmann::json& v);
};

struct ClusterLmpOverride {
  std::string cluster_uuid;
  std::optional<bool> lmp_enabled_override;  // nullopt: the project's default
  bool effective_lmp_enabled = false;

  static ClusterLmpOverride from_json(const nlohmann::json& v);
};

enum class HubClusterRebootScheduleAnchor : uint8_t { Daily = 1, Weekly = 2, Monthly = 3 };

struct HubClusterRebootSchedule {
  bool active = false;  // the hub's schedule_mode: 1 inactive, anything else active
  uint64_t minutes_after_midnight = 0;
  HubClusterRebootScheduleAnchor anchor = HubClusterRebootScheduleAnchor::Daily;
  uint64_t days_after_anchor = 0;  // weekday (1 Monday .. 6 Saturday, else Sunday) or day of month

  static HubClusterRebootSchedule from_json(const nlohmann::json& v);
};

std::string_view schedule_anchor_name(HubClusterRebootScheduleAnchor anchor);
// "Day N", a weekday name, or "" for a daily schedule.
std::string schedule_day_label(HubClusterRebootScheduleAnchor anchor, uint64_t days_after_anchor);
// The inverse for command-line input: a weekly "mon".."sat" (else Sunday, 0),
// a monthly decimal number, 0 for daily. Throws Error for a bad monthly number.
uint64_t parse_schedule_day(HubClusterRebootScheduleAnchor anchor, std::string_view text);

struct LogRetentionConfig {
  // The reply's delete_logs_after_days.
  static uint64_t from_json(const nlohmann::json& v);
};

struct MetricsRetentionConfig {
  uint64_t phase1_days = 0;
  uint64_t phase2_days = 0;
  uint64_t delete_logs_after_days = 0;
  uint64_t delete_metrics_after_days = 0;

  static MetricsRetentionConfig from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
  bool operator==(const MetricsRetentionConfig&) const = default;
};

// The print helpers write to `out` (standard output in the commands).
void print_enabled_line(std::string_view label, bool enabled, std::ostream& out);
void print_workload_lmp_config(std::string_view workload,
                               const std::optional<WorkloadLmpConfig>& config, std::ostream& out);
void print_lmp_override(const ClusterLmpOverride& o, std::ostream& out);

}  // namespace vavizeduzi
