#pragma once
// The hub's workload, profile, project, container-registry, managed-device and
// managed-workload objects as the operator client reads and prints them.
// Readers never print; the commands print what they decide to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

struct HubClientWorkload {
  std::string workload_uuid;
  std::string workload_name;
  std::string workload_descr;
  std::vector<std::pair<std::string, std::string>> units;  // (name, UUID)

  // "units" missing or not an array gives no units; an element that is not a
  // [name, UUID] pair of texts fails with "Unable to parse /units".
  static HubClientWorkload from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

struct HubClientProfileCluster {
  std::string cluster_uuid;
  std::string cluster_name;
  uint64_t version_tag = 0;
  uint64_t priority = 0;
  double cluster_scale = 0;
  double node_scale = 0;
};

struct HubClientProfileWorkload {
  std::string workload_uuid;
  std::string workload_name;
};

struct HubClientProfile {
  std::string profile_name;
  std::string profile_uuid;
  std::optional<std::string> profile_descr;
  std::vector<HubClientProfileCluster> clusters;
  std::vector<HubClientProfileWorkload> workloads;

  // Errors carry `context`; "clusters" and "workloads" must be arrays.
  static HubClientProfile from_json(const nlohmann::json& v, std::string_view context);
  nlohmann::json to_json() const;
};

struct HubClientProject {
  std::string project_uuid;
  std::string project_name;
  std::optional<std::string> project_descr;
  std::string entity_name;
  std::string entity_uuid;
  std::string project_color = "#9E9E9E";

  static HubClientProject from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

struct HubClientContainerRegistry {
  std::string container_registry_name;
  std::string container_registry_uuid;
  std::string url;
  std::string user;
  std::string passwd;
  std::string method;

  static HubClientContainerRegistry from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

// Read leniently: a missing or mistyped member gives "" or 0.
struct HubClientManagedDevice {
  std::string uuid;
  std::string name;
  std::string managed_device_type;
  std::string mac_address;
  std::string cluster_uuid;
  uint64_t updated_tstamp = 0;

  static HubClientManagedDevice from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

// Read leniently, like the device.
struct HubClientManagedWorkload {
  std::string workload_type;
  std::string id;
  std::string name;
  std::string uuid;

  static HubClientManagedWorkload from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

}  // namespace vavizeduzi
