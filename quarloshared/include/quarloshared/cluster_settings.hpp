#pragma once
// Cluster-wide records the hub gives the leader: the mesh's default web
// access, the container settings, and the managed devices.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quarloshared {

struct ClusterDefaultWebAccess {
  bool allow_http = false;
  std::optional<uint16_t> http_port;
  uint16_t https_port = 0;
  uint64_t http_client_max = 0;
  uint64_t https_client_max = 0;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::optional<std::string> default_tgt_ip;
  std::optional<uint16_t> default_tgt_port;
  bool default_tgt_is_ssl = false;

  // Throws vavizeduzi::Error; "No Port Defined in ClusterDefaultWebAccess" and
  // its HTTP variant for missing ports.
  static ClusterDefaultWebAccess from_json(const nlohmann::json& v);
  // Debug form with the private key left out.
  std::string text() const;
  bool operator==(const ClusterDefaultWebAccess&) const = default;
};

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
