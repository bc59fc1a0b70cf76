#pragma once
// The ports of the nodes' own services: every node's API, the block servers
// and the migrations' listeners. Whoever reaches one of them from a node's
// address speaks as that node.

#include <cstdint>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

// Inclusive ranges (a lone port is a range of one).
using NodePorts = std::set<std::pair<uint16_t, uint16_t>>;

// What is guarded before a configuration is known: the default node API port
// (every one a node index gives in development mode), the block servers' port
// and the migration range.
NodePorts default_node_ports(bool dev_mode);

// The default node API port and every node's listed ports (in development
// mode every port a node index can give), the block servers' port and this
// node's own block-server ports, and the migration range.
NodePorts node_port_ranges(const quarloshared::ClusterCfg& cfg);
bool is_node_port(const quarloshared::ClusterCfg& cfg, uint16_t port);

// Loopback or unspecified (which reaches this host too), also in the IPv6
// form of an IPv4 address.
bool is_this_host_only(const boost::asio::ip::address& a);

}  // namespace quarlod
