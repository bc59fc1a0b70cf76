// Which ports are the nodes' own services, and which addresses are this host alone.

#include "quarlod/guard/node_ports.hpp"

#include "quarlod/guard/port_guard.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/storage_cfg.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;

// Collects inclusive port ranges, starting from fixed defaults and adding what the configuration
// lists, and tests ports against them. Ranges may overlap, as the single API port and the
// development range do, so users of the set must not take them as disjoint. The address test
// stands apart and uses no configuration.
NodePorts default_node_ports(bool dev_mode) {
  NodePorts out{{quarloshared::kNodeApiPort, quarloshared::kNodeApiPort},
                {quarloshared::kBlockserverPort, quarloshared::kBlockserverPort},
                {kFirstMigrationPort, kLastMigrationPort}};
  if (dev_mode) {
    // Development mode: 12000 plus the index, also of a node added later.
    out.insert({quarloshared::kNodeApiPort,
                static_cast<uint16_t>(quarloshared::kNodeApiPort + quarloshared::kMaxNodes - 1)});
  }
  return out;
}

NodePorts node_port_ranges(const ClusterCfg& cfg) {
  // The defaults stay in even when the configuration lists other ports.
  NodePorts out = default_node_ports(cfg.dev_port_range.has_value());
  for (const auto& n : cfg.nodes) {
    for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
      for (const auto& ep : *list) out.insert({ep.port(), ep.port()});
    }
  }
  if (cfg.blockserver) {
    for (const auto& a : cfg.blockserver->listen_addrs) out.insert({a.port(), a.port()});
  }
  return out;
}

bool is_node_port(const ClusterCfg& cfg, uint16_t port) {
  for (const auto& [lo, hi] : node_port_ranges(cfg)) {
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

bool is_this_host_only(const asio::ip::address& a) {
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return is_this_host_only(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  return a.is_loopback() || a.is_unspecified();
}

}  // namespace quarlod
