// Loading the daemon configuration: cluster.cfg, the hub configuration and node.cfg
// read and checked into one ClusterCfg, and its printed form.

#include "quarloshared/cluster_cfg.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config_io.hpp"
#include "quarloshared/hub_cfg.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_cfg.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"
#include "vavizeduzi/url_redact.hpp"

namespace quarloshared {

using vavizeduzi::Error;

// Credentials in the hub URL are masked before they reach the text; optional parts that are not
// set print as kNone.
std::string ClusterCfg::text() const {
  std::vector<std::string> node_texts;
  for (auto& n : nodes) node_texts.push_back(n.text());
  std::string lmp_text =
      lmp ? vavizeduzi::some(vavizeduzi::debug_str_list(*lmp)) : std::string(vavizeduzi::kNone);
  std::string bs_text =
      blockserver ? vavizeduzi::some(blockserver->text()) : std::string(vavizeduzi::kNone);
  return fmt::format(
      "Cluster instance={} {} hub={}, nodes={}, lmp={}, cluster-storage={}), shared_storage={}, "
      "log_max_upload_size={}, log_dir={}, start_tstamp={}, blockserver={}",
      instance, cluster_uuid, vavizeduzi::redact_url_credentials(hub),
      vavizeduzi::debug_list(node_texts), lmp_text, cluster_storage, shared_storage.text(),
      log_max_upload_size, log_dir, start_tstamp, bs_text);
}

// Only the exact value "1" turns it on; "true", "yes" or an empty value leave it off.
bool dev_mode_enabled() {
  const char* v = std::getenv("QUARLO_DEV");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Rethrows with the path added, so the message tells which instance's file could not be read.
std::string read_cluster_cfg_text(std::string_view instance) {
  std::string path = cluster_cfg_path(instance);
  try {
    return config_io::read_text_file(path);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to read cluster config {}: {}", path, e.text()));
  }
}

namespace {

// A node's API or block server inside the migration ports would be refused by
// the packet filter's migration rule, which comes before its own rules.
void check_service_ports(const ClusterCfg& cfg, const std::optional<IBlockserverFile>& bs) {
  // Both ends belong to the range, so a port equal to the first or the last migration port is
  // refused too.
  auto inside = [](uint16_t p) { return p >= kFirstMigrationPort && p <= kLastMigrationPort; };
  for (const auto& n : cfg.nodes) {
    for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
      for (const auto& ep : *list) {
        if (inside(ep.port())) {
          throw Error(
              fmt::format("[node{}] node API port {} is inside the migration ports {} to {}",
                          n.index, ep.port(), kFirstMigrationPort, kLastMigrationPort));
        }
      }
    }
  }
  // Checks only a port written in the file; an absent one passes here.
  if (bs && bs->port && inside(*bs->port)) {
    throw Error(fmt::format("blockserver/port {} is inside the migration ports {} to {}", *bs->port,
                            kFirstMigrationPort, kLastMigrationPort));
  }
}

}  // namespace

// Reads and checks in order of dependence: the cluster section and hub first, then the nodes, then
// which of them is this machine, and last the settings derived from both. The first failed check
// throws, so a caller does not see a partly filled ClusterCfg. Nothing is applied to the running
// process here; load_cluster_config() does that.
ClusterCfg read_cluster_config(std::string_view instance, std::optional<uint8_t> override_index) {
  bool dev = dev_mode_enabled();
  std::string text = read_cluster_cfg_text(instance);
  IClusterCfgFile file = parse_cluster_cfg(text);

  ClusterCfg cfg;
  cfg.instance = std::string(instance);
  // Other UUID versions are refused. The text is then kept as the file spells it, not rewritten in
  // canonical form.
  if (!parse_uuid_v4(file.cluster.uuid)) {
    throw Error(fmt::format("cluster/uuid must be a valid uuid v4: {}", file.cluster.uuid));
  }
  cfg.cluster_uuid = file.cluster.uuid;

  std::string hub = load_hub_cfg(instance);
  if (!config_io::is_https_url(hub))
    throw Error(fmt::format("hub/url must be a valid https url: {}",
                            vavizeduzi::redact_url_credentials(hub)));
  // Comes after the URL check, since back() needs a non-empty string. The stored hub ends in a
  // slash whether or not the file had one.
  if (hub.back() != '/') hub += '/';
  cfg.hub = std::move(hub);

  if (file.cluster.cluster_ip) {
    auto ip = config_io::parse_ip(*file.cluster.cluster_ip);
    if (!ip) {
      throw Error(fmt::format("cluster/cluster_ip must be a valid IP address: {}",
                              *file.cluster.cluster_ip));
    }
    cfg.cluster_ip = *ip;
  }
  // An absent size takes the default, while an explicit 0 is an error and not a way to ask for the
  // default.
  cfg.log_max_upload_size = file.cluster.log_max_upload_size.value_or(kDefaultLogMaxUploadSize);
  if (cfg.log_max_upload_size == 0) throw Error("cluster/log_max_upload_size must be > 0");
  cfg.log_dir = file.cluster.log_dir.value_or(default_log_dir(instance));
  cfg.start_tstamp = vavizeduzi::time_util::unix_now_secs();
  cfg.cluster_notes = file.cluster.cluster_notes;

  for (size_t i = 0; i < kMaxNodes; ++i) {
    parse_node_section(dev, file.nodes[i], static_cast<uint8_t>(i), cfg.nodes);
  }
  if (cfg.nodes.empty()) throw Error("Cluster section does not list any nodes.");
  // The gap check below compares each index with its position, so the nodes have to be in index
  // order first.
  std::stable_sort(cfg.nodes.begin(), cfg.nodes.end(),
                   [](auto& a, auto& b) { return a.index < b.index; });
  // Gaps and duplicates both fail here: indexes 0, 2 stop at k = 1 with "node1 is missing", and so
  // do 0, 0. From here on, cfg.nodes[i] is the node with index i, which the lookups below rely on.
  for (size_t k = 0; k < cfg.nodes.size(); ++k) {
    if (cfg.nodes[k].index != k) throw Error(fmt::format("cluster/node{} is missing.", k));
  }
  check_node_addresses(cfg.nodes, dev);

  uint8_t index = file.local_node.index;
  // The file's own index must be valid even when an override replaces it afterwards.
  if (index >= cfg.nodes.size()) {
    throw Error(fmt::format("node/index must be 0 - {}: {}", cfg.nodes.size(), index));
  }
  if (override_index) {
    logger_log(fmt::format("[quarloshared/src/cluster_cfg:503]: Overriding node index to {}",
                           *override_index));
    // Checked before it is used as a subscript: with 3 nodes, 0 to 2 are accepted and 3 is
    // refused.
    if (*override_index >= cfg.nodes.size()) {
      throw Error(
          fmt::format("Node index override {} has no node record: cluster config lists {} nodes",
                      *override_index, cfg.nodes.size()));
    }
    index = *override_index;
  }
  const ClusterNodeAddrs& record = cfg.nodes[index];
  Uuid record_uuid = *parse_uuid(record.node_uuid);  // validated by parse_node_section
  // In dev mode node.cfg is not read and the record's own UUID is used, so the comparison below
  // holds trivially. Otherwise it catches a machine started with another node's index or
  // configuration.
  Uuid node_uuid = dev ? record_uuid : load_node_cfg(instance);
  if (node_uuid != record_uuid) {
    throw Error(
        fmt::format("Node UUID mismatch: {} has {}, but cluster config expects {} for node{}",
                    node_cfg_path(instance), uuid_text(node_uuid), uuid_text(record_uuid), index));
  }
  cfg.local_node = record;
  // local_node is a copy, so it gets the canonical spelling of the UUID while the entry in
  // cfg.nodes keeps its own.
  cfg.local_node.node_uuid = uuid_text(node_uuid);

  if (dev) {
    // Nodes sharing one machine get blocks 1000 apart: index 0 gives 20000 to 21000, index 2 gives
    // 22000 to 23000.
    auto min_port = static_cast<uint16_t>(20000 + 1000 * index);
    auto max_port = static_cast<uint16_t>(21000 + 1000 * index);
    if (max_port <= min_port) {
      throw Error(
          fmt::format("max_port ({}) must be greater than min_port ({})", max_port, min_port));
    }
    if (max_port - min_port < 1000) {
      throw Error(fmt::format("Port range too small: {} ports available, need at least 1000",
                              max_port - min_port));
    }
    cfg.dev_port_range = PortRange{min_port, max_port};
  }

  // Set before derive_shared_storage() is called below, which takes this directory as an argument.
  cfg.cluster_storage = cluster_storage_dir(instance);
  cfg.hostname = config_io::machine_hostname();
  if (file.localmanagementpages) cfg.lmp = file.localmanagementpages->urls;
  // Runs once the node list is complete, because it goes through the API ports of all nodes, not
  // just the local one.
  check_service_ports(cfg, file.blockserver);
  if (file.blockserver) cfg.blockserver = derive_blockserver(*file.blockserver, cfg.nodes[index]);
  cfg.shared_storage =
      derive_shared_storage(file.cluster.shared_storage, cfg.nodes, cfg.cluster_storage);
  cfg.images_on_shared = file.cluster.images_on_shared.value_or(false);
  cfg.version = QUARLO_VERSION;
  return cfg;
}

// The instance name is taken by value so that the coroutine owns it across suspension. The port
// range exists only in dev mode, and setting it is awaited before returning, so the caller gets
// the configuration with the range already handed to PortMgr.
boost::asio::awaitable<ClusterCfg> load_cluster_config(std::string instance,
                                                       std::optional<uint8_t> override_index) {
  ClusterCfg cfg = read_cluster_config(instance, override_index);
  if (cfg.dev_port_range) {
    co_await PortMgr::instance().set_range(cfg.dev_port_range->min_port,
                                           cfg.dev_port_range->max_port);
  }
  co_return cfg;
}

}  // namespace quarloshared
