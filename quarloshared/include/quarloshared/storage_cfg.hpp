#pragma once
// The block server of this node and the cluster's shared storage, derived from
// cluster.cfg at load.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/cluster_node.hpp"

namespace quarloshared {

inline constexpr uint16_t kBlockserverPort = 14990;

struct BlockserverCfg {
  std::vector<SockAddr> listen_addrs;
  std::string engine;  // always "rocksdb"
  std::string path;
  std::optional<std::string> meta_path;

  std::string text() const;  // BlockserverCfg { listen_addrs: [..], ... }
  bool operator==(const BlockserverCfg&) const = default;
};

struct QuarlofsCfg {
  // "{uuid}@{first backend ip}:14990" per storage node, in index order; the
  // UUID in canonical lower-case text, as the block server is given it.
  std::vector<std::string> blockservers;
  std::string mount_point;
  bool operator==(const QuarlofsCfg&) const = default;
};

struct NfsCfg {
  std::string server;
  uint64_t options = 0;
  std::vector<std::string> options_names;
  std::string mount_point;
  bool operator==(const NfsCfg&) const = default;
};

// monostate: no shared storage.
struct SharedStorageCfg {
  std::variant<std::monostate, QuarlofsCfg, NfsCfg> value;

  bool is_none() const { return std::holds_alternative<std::monostate>(value); }
  const QuarlofsCfg* quarlofs() const { return std::get_if<QuarlofsCfg>(&value); }
  const NfsCfg* nfs() const { return std::get_if<NfsCfg>(&value); }
  std::string text() const;  // None | QuarloFs(QuarlofsCfg { .. }) | Nfs(NfsCfg { .. })
  bool operator==(const SharedStorageCfg&) const = default;
};

// The node's addresses of `network` ("frontend", anything else: backend) with `port`.
std::vector<SockAddr> node_listen_addrs(const ClusterNodeAddrs& node, std::string_view network,
                                        uint16_t port);

// Checks [blockserver] and creates its directories. Throws vavizeduzi::Error.
BlockserverCfg derive_blockserver(const IBlockserverFile& file, const ClusterNodeAddrs& node);

// Throws vavizeduzi::Error for NFS without a server.
SharedStorageCfg derive_shared_storage(const std::optional<ISharedStorageFile>& file,
                                       const std::vector<ClusterNodeAddrs>& nodes,
                                       const std::string& cluster_storage);

}  // namespace quarloshared
