// The typed hub calls: bodies built from typed arguments, and replies read into
// records or lists, with a missing array reported as an error.

#include "quarlohubctl/hub_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/unit_records.hpp"

namespace quarlohubctl {

using nlohmann::json;
using vavizeduzi::Error;

namespace {

// The array member a command cannot go on without.
const json& needed_array(const json& reply, const char* key, const std::string& message) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_array()) throw Error(message);
  return reply[key];
}

}  // namespace

namespace hub_client_lmp {
void set_workload_lmp_config(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                             const std::optional<vavizeduzi::WorkloadLmpConfig>& config) {
  json cfg = config ? json{{"url", config->url}, {"priority", config->priority}} : json(nullptr);
  c.call("w_set_workload_lmp_config", {{"workload_uuid", workload_uuid}, {"config", std::move(cfg)}}, proj);
}
}  // namespace hub_client_lmp

namespace hub_client_tag {
json get_version_tags(const HubClient& c) {
  return vavizeduzi::retain_named_version_tags(c.call("w_get_version_tags", json::object(), std::nullopt));
}

uint64_t get_version_tag_bit(const HubClient& c, const std::string& name) {
  json reply = get_version_tags(c);
  if (reply.contains("version_tags") && reply["version_tags"].is_array()) {
    for (const auto& t : reply["version_tags"]) {
      if (vavizeduzi::json_get_opt_string(t, "/version_tag_name") != name) continue;
      if (auto bit = vavizeduzi::json_get_opt_u64(t, "/bit_value")) return *bit;
      break;
    }
  }
  throw Error("Version tag not found: " + name);
}
}  // namespace hub_client_tag

namespace hub_client_node {
json get_node_by_uuid(const HubClient& c, const Proj& proj, const std::string& node_uuid) {
  return c.call("w_get_node_by_uuid", {{"node_uuid", node_uuid}}, proj);
}

void set_node_ips(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                  const std::vector<std::string>& frontend_ips, const std::vector<std::string>& backend_ips) {
  c.call("w_set_node_ips",
       {{"node_uuid", node_uuid}, {"frontend_ips", frontend_ips}, {"backend_ips", backend_ips}}, proj);
}
}  // namespace hub_client_node

namespace hub_client_unit {
json list_unit_versions(const HubClient& c, const std::string& unit_uuid) {
  return c.call("w_list_unit_versions", {{"unit_uuid", unit_uuid}}, std::nullopt);
}

bool is_current_version_frozen(const HubClient& c, const std::string& unit_uuid) {
  json reply = list_unit_versions(c, unit_uuid);
  if (!reply.contains("versions") || !reply["versions"].is_array() || reply["versions"].empty()) return false;
  const json& first = reply["versions"][0];
  return first.is_object() && first.contains("frozen") && first["frozen"] == json(true);
}
}  // namespace hub_client_unit

namespace hub_client_cluster {
json get_placement_tags(const HubClient& c, const Proj& proj) {
  return c.call("w_get_placement_tags", json::object(), proj);
}

vavizeduzi::HubClusterRebootSchedule get_reboot_schedule(const HubClient& c, const Proj& proj,
                                                         const std::string& cluster_uuid) {
  return vavizeduzi::HubClusterRebootSchedule::from_json(
      c.call("w_get_cluster_reboot_schedule", {{"cluster_uuid", cluster_uuid}}, proj));
}

json get_quarlofs_config(const HubClient& c, const Proj& proj, const std::string& cluster_uuid) {
  return c.call("w_get_quarlofs_config", {{"cluster_uuid", cluster_uuid}}, proj);
}

void set_reboot_schedule(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                         const vavizeduzi::HubClusterRebootSchedule& s) {
  c.call("w_set_cluster_reboot_schedule",
       {{"cluster_uuid", cluster_uuid},
        {"minutes_after_midnight", s.minutes_after_midnight},
        {"anchor", static_cast<uint64_t>(s.anchor)},
        {"days_after_anchor", s.days_after_anchor},
        {"schedule_mode", s.active ? 2 : 1}}, proj);
}

json check_cluster_name(const HubClient& c, const Proj& proj, const std::string& cluster_name,
                        const std::optional<std::string>& exclude_cluster_uuid) {
  json body{{"cluster_name", cluster_name}};
  if (exclude_cluster_uuid) body["exclude_cluster_uuid"] = *exclude_cluster_uuid;
  return c.call("w_check_cluster_name_if_existing", std::move(body), proj);
}

json get_node_metrics(const HubClient& c, const Proj& proj, const std::vector<std::string>& node_uuids,
                      const std::string& metric, const std::optional<std::string>& time_range) {
  json body{{"node_uuids", node_uuids}};
  if (time_range) body["time_range"] = *time_range;
  std::string m = vavizeduzi::unicode_lower(metric);
  std::string method;
  if (m == "cpu") method = "w_get_cluster_node_cpu_metrics";
  else if (m == "memory" || m == "load") method = "w_get_cluster_node_memory_metrics";
  else throw Error(fmt::format("Unsupported metric type: {}. Supported types: memory, cpu, load", metric));
  return c.call(method, std::move(body), proj);
}

std::vector<vavizeduzi::HubClientCluster> get_project_clusters(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_project_clusters", json::object(), proj);
  std::vector<vavizeduzi::HubClientCluster> out;
  for (const auto& e : needed_array(reply, "clusters", "Invalid response: missing clusters array")) {
    out.push_back(vavizeduzi::HubClientCluster::from_json(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cluster_name < b.cluster_name; });
  return out;
}
}  // namespace hub_client_cluster

namespace hub_client_profile {
std::vector<vavizeduzi::HubClientProfile> get_all(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_profiles", json::object(), proj);
  std::vector<vavizeduzi::HubClientProfile> out;
  for (const auto& e : needed_array(reply, "profiles", "Invalid response: missing profiles array")) {
    out.push_back(vavizeduzi::HubClientProfile::from_json(e, "HubClientProfile::get_all"));
  }
  return out;
}
}  // namespace hub_client_profile

namespace hub_client_settings {
vavizeduzi::MetricsRetentionConfig get_retention_config(const HubClient& c) {
  return vavizeduzi::MetricsRetentionConfig::from_json(
      c.call("w_get_entity_metrics_logs_retention_config", json::object(), std::nullopt));
}
}  // namespace hub_client_settings

namespace hub_client_managed_device {
std::vector<vavizeduzi::HubClientManagedDevice> get_devices_by_cluster(const HubClient& c, const Proj& proj,
                                                                       const std::string& cluster_uuid) {
  json reply = c.call("w_get_devices_by_cluster", {{"cluster_uuid", cluster_uuid}}, proj);
  std::vector<vavizeduzi::HubClientManagedDevice> out;
  for (const auto& e : needed_array(reply, "devices", "Invalid response: missing devices array")) {
    out.push_back(vavizeduzi::HubClientManagedDevice::from_json(e));
  }
  return out;
}

vavizeduzi::HubClientManagedDevice find_device_by_uuid(const HubClient& c, const Proj& proj,
                                                       const std::string& device_uuid) {
  for (const auto& cluster : hub_client_cluster::get_project_clusters(c, proj)) {
    for (auto& d : get_devices_by_cluster(c, proj, cluster.cluster_uuid)) {
      if (d.uuid == device_uuid) return d;
    }
  }
  throw Error("Managed device not found: " + device_uuid);
}

Error device_not_found_error(const std::string& name, const std::string& cluster) {
  return Error(fmt::format("Managed device not found with name: {} in cluster: {}", name, cluster));
}
}  // namespace hub_client_managed_device

namespace hub_client_managed_workload {
std::vector<vavizeduzi::HubClientManagedWorkload> get_managed_workloads(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_managed_workloads", json::object(), proj);
  std::vector<vavizeduzi::HubClientManagedWorkload> out;
  for (const auto& e : needed_array(reply, "managed_workloads", "Invalid response: missing managed_workloads array")) {
    out.push_back(vavizeduzi::HubClientManagedWorkload::from_json(e));
  }
  return out;
}
}  // namespace hub_client_managed_workload

}  // namespace quarlohubctl
