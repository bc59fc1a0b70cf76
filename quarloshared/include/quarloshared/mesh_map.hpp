#pragma once
// The leader's routing table for the mesh: listener settings and, per unit
// with web access, its host names, certificate and instance count per node.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/planned_instance.hpp"

namespace quarloshared {

struct MeshMapEntry {
  std::string id;  // join_with_slash of the unit
  std::string hostname;
  std::optional<std::string> hostname_exclude;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  bool node_balancing = false;
  bool allow_http = false;
  std::string description;
  std::vector<uint64_t> instances_per_node;  // one count per configured node

  bool operator==(const MeshMapEntry&) const = default;
};

// The listener settings are the cluster's default web access; without one
// they are no HTTP, 80, 443, 10 and 10, the target's TLS flag 0.
struct MeshMap : ClusterDefaultWebAccess {
  MeshMap() : ClusterDefaultWebAccess{false, 80, 443, 10, 10, {}, {}, {}, {}, 0} {}

  std::vector<MeshMapEntry> entries;

  // One entry per unit with web access, in order of first occurrence, with
  // its instances counted per node; instances on a node index outside the
  // configuration are not counted. Without a default web access the
  // listener fields keep their defaults.
  static MeshMap build(size_t node_count, const std::vector<PlannedInstance>& units,
                       const std::optional<ClusterDefaultWebAccess>& default_web_access);
  static MeshMap build(const ClusterCfg& cfg, const std::vector<PlannedInstance>& units,
                       const std::optional<ClusterDefaultWebAccess>& default_web_access) {
    return build(cfg.nodes.size(), units, default_web_access);
  }

  nlohmann::json to_json() const;
  // Throws vavizeduzi::Error with the first problem ("MeshMap::from_json:
  // /https_port not found", "missing id", ...).
  static MeshMap from_json(const nlohmann::json& v);
  // Debug form without private keys.
  std::string text() const;
  bool operator==(const MeshMap&) const = default;
};

}  // namespace quarloshared
