#pragma once
// Typed hub calls: each wraps one method of the hub's user API, builds its
// body from typed arguments and reads the reply into what callers need. Every
// call uses the run's token and hub URL; `proj` is sent as "_project_uuid"
// when given (a few calls never send it). Hub errors pass through unchanged, so
// a refused token still reaches the entry and is cleared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vavizeduzi/cluster_records.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_client.hpp"
#include "vavizeduzi/project_records.hpp"

namespace quarlohubctl {

using vavizeduzi::HubClient;
using Proj = std::optional<std::string>;

namespace hub_client_lmp {
// Sends "config": null when `config` is none.
void set_workload_lmp_config(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                             const std::optional<vavizeduzi::WorkloadLmpConfig>& config);
}  // namespace hub_client_lmp

namespace hub_client_tag {
// The reply with unnamed tags dropped from "version_tags".
nlohmann::json get_version_tags(const HubClient& c);
// The bit of the tag named exactly `name`; "Version tag not found: {}".
uint64_t get_version_tag_bit(const HubClient& c, const std::string& name);
}  // namespace hub_client_tag

namespace hub_client_node {
nlohmann::json get_node_by_uuid(const HubClient& c, const Proj& proj, const std::string& node_uuid);
void set_node_ips(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                  const std::vector<std::string>& frontend_ips, const std::vector<std::string>& backend_ips);
}  // namespace hub_client_node

namespace hub_client_unit {
nlohmann::json list_unit_versions(const HubClient& c, const std::string& unit_uuid);
// Whether the first (current) version's "frozen" is JSON true.
bool is_current_version_frozen(const HubClient& c, const std::string& unit_uuid);
}  // namespace hub_client_unit

namespace hub_client_cluster {
nlohmann::json get_placement_tags(const HubClient& c, const Proj& proj);
vavizeduzi::HubClusterRebootSchedule get_reboot_schedule(const HubClient& c, const Proj& proj,
                                                         const std::string& cluster_uuid);
nlohmann::json get_quarlofs_config(const HubClient& c, const Proj& proj, const std::string& cluster_uuid);
void set_reboot_schedule(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                         const vavizeduzi::HubClusterRebootSchedule& schedule);
nlohmann::json check_cluster_name(const HubClient& c, const Proj& proj, const std::string& cluster_name,
                                  const std::optional<std::string>& exclude_cluster_uuid);
// metric: cpu, memory or load (any case); anything else fails before a call.
nlohmann::json get_node_metrics(const HubClient& c, const Proj& proj, const std::vector<std::string>& node_uuids,
                                const std::string& metric, const std::optional<std::string>& time_range);
// Sorted by name (byte order, stable); a reply without "clusters" fails.
std::vector<vavizeduzi::HubClientCluster> get_project_clusters(const HubClient& c, const Proj& proj);
}  // namespace hub_client_cluster

namespace hub_client_profile {
// In the hub's order; a reply without "profiles" fails.
std::vector<vavizeduzi::HubClientProfile> get_all(const HubClient& c, const Proj& proj);
}  // namespace hub_client_profile

namespace hub_client_settings {
vavizeduzi::MetricsRetentionConfig get_retention_config(const HubClient& c);
}  // namespace hub_client_settings

namespace hub_client_managed_device {
std::vector<vavizeduzi::HubClientManagedDevice> get_devices_by_cluster(const HubClient& c, const Proj& proj,
                                                                       const std::string& cluster_uuid);
// The first device with this UUID, clusters taken in name order.
vavizeduzi::HubClientManagedDevice find_device_by_uuid(const HubClient& c, const Proj& proj,
                                                       const std::string& device_uuid);
vavizeduzi::Error device_not_found_error(const std::string& name, const std::string& cluster);
}  // namespace hub_client_managed_device

namespace hub_client_managed_workload {
std::vector<vavizeduzi::HubClientManagedWorkload> get_managed_workloads(const HubClient& c, const Proj& proj);
}  // namespace hub_client_managed_workload

}  // namespace quarlohubctl
