#pragma once
// Typed hub calls: each wraps one method of the hub's user API, builds its
// body from typed arguments and reads the reply into what callers need. Every
// call uses the run's token and hub URL; `proj` is sent as "_project_uuid"
// when given (a few calls never send it). Hub errors pass through unchanged, so
// a refused token still reaches the entry and is cleared.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vavizeduzi/cluster_records.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_client.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/unit_records.hpp"

namespace quarlohubctl {

using vavizeduzi::HubClient;
using Proj = std::optional<std::string>;

namespace hub_client_auth {
struct AccessToken {
  std::string token;
  std::string name;
  std::string uuid;
};
// Login at `hub_url` (no saved token yet); `proj` is "-" for none.
AccessToken get_access_token(const std::string& hub_url, const std::string& email,
                             const std::string& passwd, const std::string& comment,
                             const std::string& proj);
}  // namespace hub_client_auth

namespace hub_client_lmp {
// Sends "config": null when `config` is none.
void set_workload_lmp_config(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                             const std::optional<vavizeduzi::WorkloadLmpConfig>& config);
// None when the hub holds no config; a reply without "config" fails.
std::optional<vavizeduzi::WorkloadLmpConfig> get_workload_lmp_config(
    const HubClient& c, const Proj& proj, const std::string& workload_uuid);
}  // namespace hub_client_lmp

namespace hub_client_tag {
// The reply with unnamed tags dropped from "version_tags".
nlohmann::json get_version_tags(const HubClient& c);
// The bit of the tag named exactly `name`; "Version tag not found: {}".
uint64_t get_version_tag_bit(const HubClient& c, const std::string& name);
void save_version_tag(const HubClient& c, const Proj& proj, uint64_t bit_value,
                      const std::string& name);
void delete_version_tag(const HubClient& c, const Proj& proj, uint64_t bit_value);
void create_scheduled_change(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                             uint64_t version, uint64_t bit_value, uint64_t schedule_tstamp);
nlohmann::json get_scheduled_changes(const HubClient& c, const Proj& proj,
                                     const std::string& unit_uuid, uint64_t version);
void delete_scheduled_change(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                             uint64_t version, uint64_t bit_value);
}  // namespace hub_client_tag

namespace hub_client_node {
nlohmann::json get_node_by_uuid(const HubClient& c, const Proj& proj, const std::string& node_uuid);
void set_node_ips(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                  const std::vector<std::string>& frontend_ips,
                  const std::vector<std::string>& backend_ips);
void set_node_descr(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                    const std::string& descr);
void set_storage_server(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                        bool enable);
nlohmann::json get_storage_server(const HubClient& c, const Proj& proj,
                                  const std::string& node_uuid);
nlohmann::json get_node_specs(const HubClient& c, const Proj& proj, const std::string& node_uuid);
// Decommissions the node, or with `decommission` false activates it again.
void set_node_lifecycle(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                        bool decommission);
// The instructions text; asked at the hub URL with a closing slash, no project.
std::string get_setup_instructions(const HubClient& c, const std::string& node_uuid,
                                   const std::string& cluster_uuid);
}  // namespace hub_client_node

namespace hub_client_unit {
nlohmann::json list_unit_versions(const HubClient& c, const std::string& unit_uuid);
// Whether the first (current) version's "frozen" is JSON true.
bool is_current_version_frozen(const HubClient& c, const std::string& unit_uuid);
// A reply without "units" fails.
std::vector<vavizeduzi::HubClientUnit> list_units(const HubClient& c);
nlohmann::json get_unit(const HubClient& c, const std::string& unit_uuid);
// The unit's record with the hub's own type number (also one this client does not know).
void update_unit(const HubClient& c, const vavizeduzi::HubClientUnit& unit,
                 const nlohmann::json& unit_type);
void set_version_tags(const HubClient& c, const std::string& unit_uuid, uint64_t version,
                      uint64_t version_tags);
nlohmann::json create_new_version(const HubClient& c, const Proj& proj,
                                  const std::string& unit_uuid);

// Environment changes sent with a type update: "KEY=VALUE" texts and names.
struct EnvChanges {
  std::vector<std::string> set;
  std::vector<std::string> unset;
};
struct VmImage {
  std::string image;
  uint64_t memory_gb;
  uint64_t vcpus;
  std::string sha256sum;
};
// The type updates return the new version.
uint64_t update_container(const HubClient& c, const std::string& unit_uuid,
                          const std::string& version_tag, int provision_mode,
                          const std::optional<std::string>& container_registry_uuid,
                          const EnvChanges& env);
uint64_t update_cmd(const HubClient& c, const std::string& unit_uuid, const std::string& cmd,
                    const EnvChanges& env);
uint64_t update_vm(const HubClient& c, const std::string& unit_uuid, const VmImage& vm,
                   const EnvChanges& env);

void set_env_variables(const HubClient& c, const std::string& unit_uuid,
                       const std::vector<std::pair<std::string, std::string>>& variables,
                       const std::optional<uint64_t>& unit_version);
void unset_env_variables(const HubClient& c, const std::string& unit_uuid,
                         const std::vector<std::string>& names,
                         const std::optional<uint64_t>& unit_version);
std::vector<vavizeduzi::HubUnitEnvVariables> list_env_variables(
    const HubClient& c, const std::string& unit_uuid, const std::optional<uint64_t>& unit_version);

// A new unit: type 1 command, 2 container, 3 VM, with that type's fields.
struct NewUnit {
  std::string name;
  std::string descr;
  int type = 0;
  std::string run_as;
  uint64_t node_cnt = 0;
  uint64_t cluster_cnt = 0;
  bool scale = false;
  std::optional<int> provision_mode;
  std::optional<std::string> cmd;
  std::optional<std::string> container_registry_uuid;
  std::optional<std::string> container_image;
  std::optional<VmImage> vm;
};
// The new unit's UUID.
std::string create_unit(const HubClient& c, const NewUnit& unit);
void assign_units(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                  const std::vector<std::string>& unit_uuids, bool assign);
void set_web_access(const HubClient& c, const std::string& unit_uuid,
                    const vavizeduzi::HubWebAccess& web_access);
// None for a unit without web access.
std::optional<vavizeduzi::HubWebAccess> get_web_access(const HubClient& c,
                                                       const std::string& unit_uuid);

struct PortRule {
  uint64_t internal_port;
  std::string protocol;
  uint64_t external_base_port;
  uint64_t stride;
};
nlohmann::json add_unit_port(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                             const std::optional<uint64_t>& unit_version, const PortRule& rule);
void delete_unit_port(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                      uint64_t rule_id);
nlohmann::json list_unit_ports(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                               const std::optional<uint64_t>& unit_version,
                               const std::optional<uint64_t>& replicas);
nlohmann::json preview_unit_ports(const HubClient& c, const Proj& proj,
                                  const std::string& unit_uuid,
                                  const std::optional<uint64_t>& unit_version,
                                  const std::optional<uint64_t>& replicas);
}  // namespace hub_client_unit

namespace hub_client_cluster {
nlohmann::json get_placement_tags(const HubClient& c, const Proj& proj);
vavizeduzi::HubClusterRebootSchedule get_reboot_schedule(const HubClient& c, const Proj& proj,
                                                         const std::string& cluster_uuid);
nlohmann::json get_quarlofs_config(const HubClient& c, const Proj& proj,
                                   const std::string& cluster_uuid);
void set_reboot_schedule(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                         const vavizeduzi::HubClusterRebootSchedule& schedule);
nlohmann::json check_cluster_name(const HubClient& c, const Proj& proj,
                                  const std::string& cluster_name,
                                  const std::optional<std::string>& exclude_cluster_uuid);
// metric: cpu, memory or load (any case); anything else fails before a call.
nlohmann::json get_node_metrics(const HubClient& c, const Proj& proj,
                                const std::vector<std::string>& node_uuids,
                                const std::string& metric,
                                const std::optional<std::string>& time_range);
// Sorted by name (byte order, stable); a reply without "clusters" fails.
std::vector<vavizeduzi::HubClientCluster> get_project_clusters(const HubClient& c,
                                                               const Proj& proj);
nlohmann::json create_cluster(const HubClient& c, const Proj& proj, const std::string& name,
                              const std::string& descr, uint64_t node_cnt, const std::string& tz);
void update_cluster(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                    const std::string& name, const std::string& descr, const std::string& tz);
// Field name to text: cluster_address, additional_notes, site_contact, site_id,
// site_phone_number, access_policy.
void set_cluster_note(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                      const std::map<std::string, std::string>& note);
nlohmann::json get_cluster_note(const HubClient& c, const Proj& proj,
                                const std::string& cluster_uuid);
void set_default_web_access(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                            const vavizeduzi::ClusterDefaultWebAccess& web_access);
nlohmann::json get_cluster_cfg(const HubClient& c, const Proj& proj,
                               const std::string& cluster_uuid);
// None clears the address.
nlohmann::json set_cluster_ip(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                              const std::optional<std::string>& cluster_ip);
void set_images_on_shared(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                          bool enable);
void set_quarlofs_config(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                         bool enable);
vavizeduzi::ClusterLmpOverride get_lmp_override(const HubClient& c, const Proj& proj,
                                                const std::string& cluster_uuid);
// None returns the cluster to the project's default.
vavizeduzi::ClusterLmpOverride set_lmp_override(const HubClient& c, const Proj& proj,
                                                const std::string& cluster_uuid,
                                                std::optional<bool> enabled);
vavizeduzi::HubClientCluster get_cluster_by_name(const HubClient& c, const Proj& proj,
                                                 const std::string& name);
// Decommissions the cluster, or with `decommission` false activates it again.
void set_cluster_lifecycle(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                           bool decommission);
}  // namespace hub_client_cluster

namespace hub_client_profile {
// In the hub's order; a reply without "profiles" fails.
std::vector<vavizeduzi::HubClientProfile> get_all(const HubClient& c, const Proj& proj);
nlohmann::json get_details(const HubClient& c, const Proj& proj, const std::string& profile_uuid);
nlohmann::json create(const HubClient& c, const Proj& proj, const std::string& name,
                      const std::optional<std::string>& descr);
void assign_to_cluster(const HubClient& c, const Proj& proj, const std::string& profile_uuid,
                       const std::string& cluster_uuid, uint64_t version_tag, uint64_t priority,
                       double cluster_scale, double node_scale);
void unassign_from_cluster(const HubClient& c, const Proj& proj, const std::string& profile_uuid,
                           const std::string& cluster_uuid);
}  // namespace hub_client_profile

namespace hub_client_settings {
vavizeduzi::MetricsRetentionConfig get_retention_config(const HubClient& c);
// The log part of the same configuration: days before logs are deleted.
uint64_t get_log_retention_days(const HubClient& c);
void set_retention_config(const HubClient& c, const vavizeduzi::MetricsRetentionConfig& config);
}  // namespace hub_client_settings

namespace hub_client_managed_device {
std::vector<vavizeduzi::HubClientManagedDevice> get_devices_by_cluster(
    const HubClient& c, const Proj& proj, const std::string& cluster_uuid);
// The first device with this UUID, clusters taken in name order.
vavizeduzi::HubClientManagedDevice find_device_by_uuid(const HubClient& c, const Proj& proj,
                                                       const std::string& device_uuid);
vavizeduzi::Error device_not_found_error(const std::string& name, const std::string& cluster);
// The new device's UUID.
std::string create_device(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                          const std::string& name, const std::string& type,
                          const std::string& mac_address);
void update_device(const HubClient& c, const Proj& proj, const std::string& device_uuid,
                   const std::string& name, const std::string& type,
                   const std::string& mac_address);
void remove_device(const HubClient& c, const Proj& proj, const std::string& device_uuid);
}  // namespace hub_client_managed_device

namespace hub_client_managed_workload {
std::vector<vavizeduzi::HubClientManagedWorkload> get_managed_workloads(const HubClient& c,
                                                                        const Proj& proj);
}  // namespace hub_client_managed_workload

namespace hub_client_workload {
// In the hub's order; a reply without "workloads" fails.
std::vector<vavizeduzi::HubClientWorkload> get_workloads(const HubClient& c, const Proj& proj);
// The new workload's UUID.
std::string create_workload(const HubClient& c, const Proj& proj, const std::string& name,
                            const std::string& descr, uint64_t workload_type);
void assign_to_profile(const HubClient& c, const Proj& proj, const std::string& profile_uuid,
                       const std::vector<std::string>& workload_uuids, bool assign);
nlohmann::json get_assigned_units(const HubClient& c, const Proj& proj,
                                  const std::string& workload_uuid);
}  // namespace hub_client_workload

namespace hub_client_project {
// In the hub's order; a reply without "projects" fails.
std::vector<vavizeduzi::HubClientProject> get_all_projects(const HubClient& c, const Proj& proj);
// The projects the hub lists for `proj` itself.
nlohmann::json get_projects(const HubClient& c, const Proj& proj);
vavizeduzi::HubClientProject create_project(const HubClient& c, const Proj& proj,
                                            const std::string& name, const std::string& color,
                                            const std::optional<std::string>& descr);
void update_project(const HubClient& c, const Proj& proj, const std::string& project_uuid,
                    const std::optional<std::string>& name, const std::optional<std::string>& descr,
                    const std::optional<std::string>& color);
nlohmann::json set_default_project(const HubClient& c, const Proj& proj,
                                   const std::string& project_uuid);
bool get_lmp_default(const HubClient& c, const Proj& proj, const std::string& project_uuid);
bool set_lmp_default(const HubClient& c, const Proj& proj, const std::string& project_uuid,
                     bool enabled);
nlohmann::json get_metric_policy(const HubClient& c, const Proj& proj);
// Hub key to value; the reply is returned as it came.
nlohmann::json set_metric_policy(const HubClient& c, const Proj& proj,
                                 const std::map<std::string, uint64_t>& policy);
}  // namespace hub_client_project

namespace hub_client_registry {
// In the hub's order; a reply without "container_registries" fails.
std::vector<vavizeduzi::HubClientContainerRegistry> list(const HubClient& c, const Proj& proj);
struct RegistryLogin {
  std::string name;
  std::string method;
  std::string url;
  std::string user;
  std::string passwd;
};
nlohmann::json create(const HubClient& c, const Proj& proj, const RegistryLogin& login);
nlohmann::json update(const HubClient& c, const Proj& proj, const std::string& registry_uuid,
                      const RegistryLogin& login);
}  // namespace hub_client_registry

namespace hub_client_placement {
void set_tag_name(const HubClient& c, const Proj& proj, uint64_t bit_value,
                  const std::string& name);
void delete_tag(const HubClient& c, const Proj& proj, uint64_t bit_value);
uint64_t get_node_mask(const HubClient& c, const Proj& proj, const std::string& node_uuid);
void set_node_mask(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                   uint64_t mask);
void set_unit_tags(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                   uint64_t required, uint64_t desired);
}  // namespace hub_client_placement

}  // namespace quarlohubctl
