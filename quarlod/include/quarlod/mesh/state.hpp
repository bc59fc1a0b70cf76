#pragma once
// The node's working form of the last mesh map it accepted: host-name
// expressions compiled, certificates parsed, and per unit the places a request
// can go (this node's own instances, the other nodes that run the unit). The
// process-wide MeshState holds it behind one asynchronous lock; push_mesh_map
// fills it, the mesh listeners read it when they start and the request path
// reads it for every request.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/mesh/tls.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/mesh_map.hpp"

namespace re2 {
class RE2;
}

namespace quarlod {

// One place a request can be forwarded to.
struct MeshTarget {
  boost::asio::ip::tcp::endpoint addr;
  bool is_ssl = false;
  bool operator==(const MeshTarget&) const = default;
};

// A compiled host-name expression (matches anywhere in a name unless anchored).
using HostRegex = std::shared_ptr<const re2::RE2>;
bool host_regex_matches(const HostRegex& re, std::string_view name);
const std::string& host_regex_pattern(const HostRegex& re);

struct MeshRuntimeEntry {
  HostRegex host;
  HostRegex host_exclude;  // null when the entry has no (non-empty) exclusion
  std::string hostname;
  std::optional<std::string> hostname_exclude;
  std::vector<MeshTarget> local;  // this node's instances, plain HTTP on 127.0.0.1
  std::vector<MeshTarget> pref;   // other nodes running the unit (node balancing)
  std::vector<MeshTarget> alt;    // other nodes running the unit (no node balancing)
  bool allow_http = false;        // the entry's and the map's allow_http
  std::string description;
  std::string unit_id;
  std::string unit_name;
  std::vector<uint64_t> instances;
  CertifiedKeyRef ssl;  // null when absent

  // `host` matches and `host_exclude`, if any, does not.
  bool matches(std::string_view name) const;
};

struct MeshRuntimeMap {
  std::vector<MeshRuntimeEntry> entries;
  CertifiedKeyRef ssl;  // the default certificate, null when absent
  std::optional<MeshTarget> default_tgt;
  uint64_t http_client_max = 0;
  uint64_t https_client_max = 0;
  std::optional<uint16_t> http_port;
  uint16_t https_port = 0;
};

// Builds the runtime form of `map` for this node. Throws vavizeduzi::Error for
// an unreadable certificate, key or default target; entries whose expressions
// do not compile are left out with a log line.
MeshRuntimeMap build_runtime_mesh_map(const quarloshared::ClusterCfg& cfg,
                                      quarloshared::MeshMap map,
                                      std::vector<WorkloadSnapshot> workloads);

// True when `ip` is a backend address of a configured node with node_state 1.
bool is_cluster_node_address(const std::vector<quarloshared::ClusterNodeAddrs>& nodes,
                             const boost::asio::ip::address& ip);

// "10.0.0.1:443 (SSL)", "[::1]:80 (unencrypted)".
std::vector<std::string> mesh_target_labels(const std::vector<MeshTarget>& targets);

// The reply of c_get_mesh_runtime_map (without the node API's envelope).
nlohmann::json ctl_mesh_runtime_map_json(const std::optional<MeshRuntimeMap>& map);

class MeshState {
 public:
  // The process-wide state, empty until the first successful store.
  static MeshState& instance();

  // Builds the runtime map from a copy of the workload table and replaces the
  // stored one. Throws the build's error, leaving the stored map unchanged.
  boost::asio::awaitable<void> store(CfgRef cfg, quarloshared::MeshMap map);
  // Replaces the stored map with one already built.
  boost::asio::awaitable<void> replace(MeshRuntimeMap map);
  // A copy of the stored map (expressions and keys shared).
  boost::asio::awaitable<std::optional<MeshRuntimeMap>> snapshot();

  // For readers that look at the map in place: hold the guard only for
  // short, non-blocking work; `map()` is valid while it is held.
  boost::asio::awaitable<quarloshared::AsyncMutex::Guard> lock() { return mu_.lock(); }
  const std::optional<MeshRuntimeMap>& map() const { return map_; }
  // The stored map, read without waiting for the lock: for the request path,
  // which reads it for every request on every event loop. Null until the
  // first store; a store is seen by every read that starts after it. Each
  // thread keeps the map it last took and takes it again only after a store,
  // so the loops neither lock nor count references on one shared object for
  // every request. Valid until this thread's next call.
  const MeshRuntimeMap* current_on_this_thread() const;

 private:
  quarloshared::AsyncMutex mu_;
  std::optional<MeshRuntimeMap> map_;
  std::atomic<std::shared_ptr<const MeshRuntimeMap>> current_;
  // Counts the stores, each made after its map is in current_.
  std::atomic<uint64_t> stores_{0};
};

boost::asio::awaitable<std::optional<MeshRuntimeMap>> mesh_map_snapshot();

// The node API's c_get_mesh_runtime_map: the stored map, shown.
boost::asio::awaitable<nlohmann::json> cmd_c_get_mesh_runtime_map(const nlohmann::json& body,
                                                                  uint8_t caller, CfgRef cfg);

}  // namespace quarlod
