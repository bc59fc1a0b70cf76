#pragma once
// The leader's two hub requests: the cluster's runtime configuration, and its
// units together with the managed devices and the reboot request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/node_stats.hpp"

namespace quarloshared {

struct HubUnitAdditionalInfo {
  std::optional<std::vector<ManagedDevice>> devices;
  uint64_t device_list_tstamp = 0;
  bool should_reboot = false;
};

struct ClusterUnits {
  std::vector<HubUnit> units;  // in reply order
  HubUnitAdditionalInfo info;
};

// "{unit_uuid}/{version}".
std::string unit_key(const HubUnit& u);

// The c_get_cluster_units request: the workloads every answering node
// reported (node by node, each in its own order), the known units' keys and
// the device-list time stamp.
nlohmann::json cluster_units_request(const ClusterCfg& cfg,
                                     const std::vector<std::optional<NodeStats>>& stats,
                                     const std::vector<HubUnit>& known_units,
                                     uint64_t device_list_tstamp);

// Reads a c_get_cluster_units reply. Units whose key was not among those
// sent are appended to `known_units`. Throws vavizeduzi::Error for a reply
// without a units array and for a unit, a device or /should_reboot that
// cannot be read; `known_units` is then left as it was.
ClusterUnits read_cluster_units(const nlohmann::json& reply, std::vector<HubUnit>& known_units,
                                uint64_t device_list_tstamp_sent);

// c_get_cluster_cfg read into the runtime configuration; nothing (after
// logging why) when the call fails or the reply cannot be read.
boost::asio::awaitable<std::optional<ClusterRuntimeConfig>> fetch_cluster_runtime_config(
    std::shared_ptr<const ClusterCfg> cfg);

// c_get_cluster_units with the pass's statistics; throws vavizeduzi::Error.
boost::asio::awaitable<ClusterUnits> fetch_cluster_units(
    std::shared_ptr<const ClusterCfg> cfg, const std::vector<std::optional<NodeStats>>& stats,
    std::vector<HubUnit>& known_units, uint64_t device_list_tstamp);

}  // namespace quarloshared
