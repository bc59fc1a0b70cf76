// The block server and shared storage settings derived from cluster.cfg, with
// their listen addresses and printed forms.

#include "quarloshared/storage_cfg.hpp"

#include <fmt/format.h>

#include "quarloshared/dir_util.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

using namespace vavizeduzi;

// Turns the storage sections of the cluster configuration into settings ready for use, and prints
// those settings in a debug form. derive_blockserver fills in defaults, checks the values and
// creates the data folders. derive_shared_storage has no side effects: it yields an empty setting,
// an NFS mount, or a QuarloFs mount that lists the storage nodes.
std::string BlockserverCfg::text() const {
  std::vector<std::string> addrs;
  for (auto& a : listen_addrs) addrs.push_back(sockaddr_text(a));
  return debug_struct("BlockserverCfg", {{"listen_addrs", debug_list(addrs)},
                                         {"engine", debug_str(engine)},
                                         {"path", debug_str(path)},
                                         {"meta_path", debug_opt_str(meta_path)}});
}

std::string SharedStorageCfg::text() const {
  if (auto* q = quarlofs()) {
    return "QuarloFs(" +
           debug_struct("QuarlofsCfg", {{"blockservers", debug_str_list(q->blockservers)},
                                        {"mount_point", debug_str(q->mount_point)}}) +
           ")";
  }
  if (auto* n = nfs()) {
    return "Nfs(" +
           debug_struct("NfsCfg", {{"server", debug_str(n->server)},
                                   {"options", std::to_string(n->options)},
                                   {"options_names", debug_str_list(n->options_names)},
                                   {"mount_point", debug_str(n->mount_point)}}) +
           ")";
  }
  return "None";
}

std::vector<SockAddr> node_listen_addrs(const ClusterNodeAddrs& node, std::string_view network,
                                        uint16_t port) {
  // Any name but "frontend" selects the backend addresses, so the caller must check the name
  // first, as derive_blockserver does.
  const auto& src = network == "frontend" ? node.frontend_ips : node.backend_ips;
  std::vector<SockAddr> out;
  for (auto& a : src) out.emplace_back(a.address(), port);
  return out;
}

// Network, engine and path are all checked before the first folder is created, so a section
// refused here leaves nothing on disk.
BlockserverCfg derive_blockserver(const IBlockserverFile& f, const ClusterNodeAddrs& node) {
  std::string network = f.network.value_or("backend");
  if (network != "frontend" && network != "backend") {
    throw Error(
        fmt::format("blockserver/network must be 'frontend' or 'backend', got: {}", network));
  }
  uint16_t port = f.port.value_or(kBlockserverPort);
  BlockserverCfg cfg;
  cfg.listen_addrs = node_listen_addrs(node, network, port);
  // The engine has no default: leaving it out is an error, as is any value other than rocksdb.
  if (!f.engine)
    throw Error("blockserver/engine is required and must be specified (e.g., 'rocksdb').");
  if (*f.engine != "rocksdb") {
    throw Error(
        fmt::format("blockserver/engine currently only supports 'rocksdb', got: {}", *f.engine));
  }
  if (!f.path) throw Error("blockserver/path is required.");
  create_dir_with_mode(*f.path);
  // The metadata path is optional and stays unset when absent; it is not replaced by the data
  // path.
  if (f.meta_path) create_dir_with_mode(*f.meta_path);
  cfg.engine = *f.engine;
  cfg.path = *f.path;
  cfg.meta_path = f.meta_path;
  return cfg;
}

SharedStorageCfg derive_shared_storage(const std::optional<ISharedStorageFile>& file,
                                       const std::vector<ClusterNodeAddrs>& nodes,
                                       const std::string& cluster_storage) {
  // Without a section the result is the default-constructed setting.
  if (!file) return {};
  if (file->type == ISharedStorageType::Nfs) {
    if (!file->server) throw Error("cluster/shared_storage/server is required when type = nfs");
    // Only the server is mandatory for NFS; missing options become 0 and an empty name list. The
    // mount point is the caller's cluster_storage, as for QuarloFs.
    return {NfsCfg{*file->server, file->options.value_or(0),
                   file->options_names.value_or(std::vector<std::string>{}), cluster_storage}};
  }
  QuarlofsCfg q;
  for (const auto& n : nodes) {
    // Only storage nodes become block servers. Each needs at least one backend address, because
    // the first one is used below.
    if (!n.is_storage_server) continue;
    // Node records are validated, so the UUID reads; the canonical text keeps
    // the mount's server names equal to the UUID each block server is given.
    auto u = parse_uuid(n.node_uuid);
    // Text that does not parse as a UUID is passed on as it stands.
    std::string uuid = u ? uuid_text(*u) : n.node_uuid;
    // quarlofuse reads the address part as ip:port or [ipv6]:port.
    const auto addr = n.backend_ips.front().address();
    // The brackets keep the colons of an IPv6 address apart from the one before the port: fd00::1
    // becomes [fd00::1].
    const std::string host =
        addr.is_v6() ? fmt::format("[{}]", addr.to_string()) : addr.to_string();
    q.blockservers.push_back(fmt::format("{}@{}:{}", uuid, host, kBlockserverPort));
  }
  q.mount_point = cluster_storage;
  return {std::move(q)};
}

}  // namespace quarloshared
