#pragma once
// The order that moves one virtual machine from one node to another.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quarloshared {

struct MigrateVirtualMachine {
  uint8_t from_node_idx = 0;
  uint8_t to_node_idx = 0;
  std::string target_host;  // an IP address without port
  uint64_t target_port = 0;

  nlohmann::json to_json() const;
  // Indices keep their low 8 bits. Throws vavizeduzi::Error
  // "MigrateVirtualMachine: {pointer} not found".
  static MigrateVirtualMachine from_json(const nlohmann::json& v);
  // The address the source migrates to: "tcp:{host}:{port}", an IPv6 host in brackets.
  std::string tcp_uri() const;
  bool operator==(const MigrateVirtualMachine&) const = default;
};

}  // namespace quarloshared
