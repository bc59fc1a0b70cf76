#pragma once
// One validated node of the cluster with the socket addresses of its node API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quarloshared/cluster_cfg_file.hpp"

namespace quarloshared {

using SockAddr = boost::asio::ip::tcp::endpoint;

// "1.2.3.4:12000", "[::1]:12000".
std::string sockaddr_text(const SockAddr& a);

inline constexpr uint16_t kNodeApiPort = 12000;
// The ports an incoming migration listens on. The nodes' packet filters keep
// them closed but to a waiting listener's source, so no configured service of
// a node may sit among them.
inline constexpr uint16_t kFirstMigrationPort = 12010;
inline constexpr uint16_t kLastMigrationPort = 12109;

struct ClusterNodeAddrs {
  std::string node_uuid;  // as written in cluster.cfg
  std::vector<SockAddr> frontend_ips;
  std::vector<SockAddr> backend_ips;  // at most 255, so backend_idx always reaches each
  std::vector<std::string> placement_tag_names;
  uint64_t placement_tag_mask = 0;
  bool is_storage_server = false;
  uint8_t index = 0;
  uint8_t node_state = 0;
  uint8_t backend_idx = 0;  // the backend address that node requests use next

  // "{index}/{uuid} tags=0x{mask hex} [\"name\", ...]"
  std::string text() const;
  bool operator==(const ClusterNodeAddrs&) const = default;
};

// Validates one [nodeN] table and appends its record; an absent table appends
// nothing. Throws vavizeduzi::Error with the first failing check's message.
void parse_node_section(bool dev_mode, const std::optional<INodeFile>& table, uint8_t number,
                        std::vector<ClusterNodeAddrs>& nodes);

// The node API tells nodes apart by their addresses: no address may be
// unspecified, and outside development mode (where the nodes of one host
// share its addresses and differ in port) no two nodes may share one.
// Throws vavizeduzi::Error naming the first offending node and address.
void check_node_addresses(const std::vector<ClusterNodeAddrs>& nodes, bool dev_mode);

}  // namespace quarloshared
