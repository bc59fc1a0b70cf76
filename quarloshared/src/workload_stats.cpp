// One workload's statistics to and from JSON: a peer's entry missing a required
// field is logged and left out, an unreadable migration report is dropped.

#include <fmt/format.h>

#include "quarloshared/logger.hpp"
#include "quarloshared/node_stats.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;

// Carries one workload's statistics between the struct and JSON, and renders them as debug text or
// a short label. to_json writes the type and status as numbers, and from_json maps them back to
// enum values. from_json first gathers the required fields, then either gives up with nullopt or
// fills the struct, using fallbacks for the rest. The node index travels outside the JSON: the
// caller of from_json supplies it.
std::string opt_num(const std::optional<uint64_t>& n) {
  return n ? vavizeduzi::some(std::to_string(*n)) : std::string(vavizeduzi::kNone);
}

}  // namespace

json WorkloadStats::to_json() const {
  // Unset optionals are written as null rather than omitted, so the object has the same keys each
  // time.
  return json{{"unit_uuid", unit_uuid},
              {"unit_name", unit_name},
              {"version", unit_version},
              {"unit_type", static_cast<uint64_t>(unit_type)},
              {"instance", instance},
              {"per_cluster_cnt", per_cluster_cnt},
              {"per_node_cnt", per_node_cnt},
              {"status", static_cast<uint64_t>(status)},
              {"scheduled_at", scheduled_at},
              {"migrate_status", migrate_status ? migrate_status->to_json() : json(nullptr)},
              {"description", description ? json(*description) : json(nullptr)}};
}

std::optional<WorkloadStats> WorkloadStats::from_json(uint8_t node_index, const json& v) {
  auto uuid = vavizeduzi::json_get_opt_string(v, "/unit_uuid");
  auto instance = vavizeduzi::json_get_opt_u64(v, "/instance");
  auto version = vavizeduzi::json_get_opt_u64(v, "/version");
  auto status = vavizeduzi::json_get_opt_u64(v, "/status");
  auto scheduled_at = vavizeduzi::json_get_opt_u64(v, "/scheduled_at");
  // These tests ask whether a value was found, not whether it is zero: instance 0 or version 0
  // passes.
  if (!uuid || !instance || !version || !status || !scheduled_at) {
    QLOG("Invalid entry for node stats workloads{}@{} {} : {} | {}",
         vavizeduzi::debug_opt_str(uuid), opt_num(instance), opt_num(version), opt_num(status),
         opt_num(scheduled_at));
    return std::nullopt;
  }
  WorkloadStats w;
  w.node_index = node_index;
  w.unit_uuid = std::move(*uuid);
  w.instance = *instance;
  w.unit_version = *version;
  // An unknown number does not cost the entry: a status of 12 is kept as Unknown.
  w.status = unit_status_from_number(*status);
  w.scheduled_at = *scheduled_at;
  if (v.is_object()) {
    // Anything but an object, such as the null that to_json writes, leaves migrate_status unset
    // without raising an exception.
    if (auto it = v.find("migrate_status"); it != v.end() && it->is_object()) {
      try {
        w.migrate_status = UnitMigrateStatus::from_json(*it);
      } catch (const std::exception&) {
        // A peer's unreadable progress report only hides that progress.
      }
    }
  }
  w.unit_name = vavizeduzi::json_get_opt_string(v, "/unit_name").value_or("");
  // A missing type counts as 0, which lies outside 1 to 3 and so becomes None.
  w.unit_type = unit_type_from_number(vavizeduzi::json_get_opt_u64(v, "/unit_type").value_or(0));
  w.per_cluster_cnt = vavizeduzi::json_get_opt_u64(v, "/per_cluster_cnt").value_or(0);
  w.per_node_cnt = vavizeduzi::json_get_opt_u64(v, "/per_node_cnt").value_or(0);
  // Stays optional, so a missing description remains distinct from an empty one, unlike unit_name
  // above, where both end as an empty string.
  w.description = vavizeduzi::json_get_opt_string(v, "/description");
  return w;
}

std::string WorkloadStats::text() const {
  return vavizeduzi::debug_struct(
      "WorkloadStats", {{"node_index", std::to_string(node_index)},
                        {"unit_uuid", vavizeduzi::debug_str(unit_uuid)},
                        {"unit_name", vavizeduzi::debug_str(unit_name)},
                        {"unit_version", std::to_string(unit_version)},
                        {"unit_type", std::string(unit_type_name(unit_type))},
                        {"instance", std::to_string(instance)},
                        {"per_cluster_cnt", std::to_string(per_cluster_cnt)},
                        {"per_node_cnt", std::to_string(per_node_cnt)},
                        {"status", std::string(unit_status_name(status))},
                        {"scheduled_at", std::to_string(scheduled_at)},
                        {"migrate_status", migrate_status ? vavizeduzi::some(migrate_status->text())
                                                          : std::string(vavizeduzi::kNone)},
                        {"description", vavizeduzi::debug_opt_str(description)}});
}

// Instance 2 at version 17 gives the unit's UUID followed by "/2@17".
std::string workload_label(const WorkloadStats& w) {
  return fmt::format("{}/{}@{}", w.unit_uuid, w.instance, w.unit_version);
}

}  // namespace quarloshared
