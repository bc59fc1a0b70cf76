#pragma once
// The hub's cluster, node and default web-access objects as the operator client
// reads and prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

struct HubClientNode {
  std::string node_uuid;
  std::string node_name;
  std::string node_descr;
  std::vector<std::string> frontend_ips;
  std::vector<std::string> backend_ips;
  std::optional<uint8_t> node_index;

  static HubClientNode from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
  bool operator==(const HubClientNode&) const = default;
};

struct HubClientCluster {
  std::string cluster_name;
  std::string cluster_descr;
  std::string cluster_uuid;
  std::string cluster_tz;
  // Nodes without an index first, then by index; the hub's order among equals.
  std::vector<HubClientNode> nodes;
  bool images_on_shared = false;

  static HubClientCluster from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

struct ClusterDefaultWebAccess {
  bool allow_http = false;
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  uint16_t http_client_max = 0;
  uint16_t https_client_max = 0;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::optional<std::string> default_tgt_ip;
  std::optional<uint16_t> default_tgt_port;
  std::optional<uint8_t> default_tgt_is_ssl;

  // nullopt for JSON null.
  static std::optional<ClusterDefaultWebAccess> from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

}  // namespace vavizeduzi
