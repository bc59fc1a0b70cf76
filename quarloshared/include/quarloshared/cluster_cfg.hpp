#pragma once
// The validated daemon configuration, built once at start-up from cluster.cfg,
// the hub configuration directory and node.cfg, and shared read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/storage_cfg.hpp"

namespace quarloshared {

inline constexpr uint64_t kDefaultLogMaxUploadSize = 10485760;

struct PortRange {
  uint16_t min_port = 0;
  uint16_t max_port = 0;
  bool operator==(const PortRange&) const = default;
};

struct ClusterCfg {
  std::string instance;
  std::string cluster_uuid;     // as written in cluster.cfg
  std::string hub;              // always ends in "/"
  ClusterNodeAddrs local_node;  // node_uuid in canonical lower-case text
  std::string hostname;
  std::vector<ClusterNodeAddrs> nodes;  // index 0, 1, ... without a gap
  std::string cluster_storage;
  std::string log_dir;
  std::string version;
  std::optional<std::vector<std::string>> lmp;
  std::optional<BlockserverCfg> blockserver;
  SharedStorageCfg shared_storage;
  std::optional<IClusterNotesFile> cluster_notes;
  uint64_t log_max_upload_size = kDefaultLogMaxUploadSize;
  uint64_t start_tstamp = 0;
  bool images_on_shared = false;
  std::optional<boost::asio::ip::address> cluster_ip;
  // Development mode: the port manager's range for this node.
  std::optional<PortRange> dev_port_range;

  // The one-line form the daemon logs after loading.
  std::string text() const;
};

// True when QUARLO_DEV holds exactly "1".
bool dev_mode_enabled();

// The text of the instance's cluster.cfg. Throws vavizeduzi::Error
// "Failed to read cluster config {path}: {os error}".
std::string read_cluster_cfg_text(std::string_view instance);

// Reads and validates the instance's configuration; the first failing check
// ends the load. Throws vavizeduzi::Error carrying one message. Touches no
// shared state.
ClusterCfg read_cluster_config(std::string_view instance,
                               std::optional<uint8_t> node_index_override);

// read_cluster_config, then in development mode narrows the process-wide port
// manager to the node's range.
boost::asio::awaitable<ClusterCfg> load_cluster_config(std::string instance,
                                                       std::optional<uint8_t> node_index_override);

}  // namespace quarloshared
