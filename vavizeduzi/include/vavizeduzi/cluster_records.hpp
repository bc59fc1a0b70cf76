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

// The cluster's default web access: the mesh's listeners and where a request
// for no unit goes. The node and the operator client share this record. The
// node reads the reply to the leader's c_get_cluster_cfg, where the target's
// TLS flag is a boolean; the operator client reads and writes the web calls'
// form, where it is a number and the HTTP port and client limits fit 16 bits.
struct ClusterDefaultWebAccess {
  bool allow_http = false;
  std::optional<uint16_t> http_port;  // always set by the client's reader
  uint16_t https_port = 0;
  uint64_t http_client_max = 0;
  uint64_t https_client_max = 0;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::optional<std::string> default_tgt_ip;
  std::optional<uint16_t> default_tgt_port;
  // 0 or 1 on the node; the client keeps the number given, or none.
  std::optional<uint8_t> default_tgt_is_ssl;

  bool tgt_is_ssl() const { return default_tgt_is_ssl.value_or(0) != 0; }

  // The node's reader: a flag that is not a boolean is false. Throws Error;
  // "No Port Defined in ClusterDefaultWebAccess" and its HTTP variant for
  // missing ports.
  static ClusterDefaultWebAccess from_json(const nlohmann::json& v);
  // The operator client's reader: nullopt for JSON null. Throws Error
  // "ClusterDefaultWebAccess::from_json: {pointer} not found".
  static std::optional<ClusterDefaultWebAccess> client_from_json(const nlohmann::json& v);
  // The operator client's form.
  nlohmann::json to_json() const;
  // Debug form with the private key left out.
  std::string text() const;
  bool operator==(const ClusterDefaultWebAccess&) const = default;
};

}  // namespace vavizeduzi
