#pragma once
// Cluster-wide records the hub gives the leader: the mesh's default web
// access (shared with the operator client), the container settings, and the
// managed devices.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vavizeduzi/cluster_records.hpp"

namespace quarloshared {

using vavizeduzi::ClusterDefaultWebAccess;

struct ClusterContainerCfg {
  bool images_on_shared = false;
  // Throws "ClusterContainerCfg::from_json: /images_on_shared not found".
  static ClusterContainerCfg from_json(const nlohmann::json& v);
  bool operator==(const ClusterContainerCfg&) const = default;
};

// What the leader fetches once per leadership period with c_get_cluster_cfg.
struct ClusterRuntimeConfig {
  ClusterDefaultWebAccess default_web_access;
  ClusterContainerCfg container_cfg;
  bool operator==(const ClusterRuntimeConfig&) const = default;
};

struct ManagedDevice {
  std::string managed_device_uuid;
  std::string managed_device_name;
  std::string managed_device_type;
  std::string mac_address;
  std::string cluster_uuid;

  // An object with the five string members (others ignored) or an array of
  // exactly five strings in field order. Throws vavizeduzi::Error otherwise.
  static ManagedDevice deserialize(const nlohmann::json& v);
  bool operator==(const ManagedDevice&) const = default;
};

}  // namespace quarloshared
