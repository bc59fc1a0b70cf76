// The leader's two hub requests and the reading of their replies.

#include "quarloshared/hub_client_hubtask.hpp"

#include <set>

#include <fmt/format.h>

#include "quarloshared/logger.hpp"
#include "quarloshared/node_hub_client.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarloshared {

namespace asio = boost::asio;
using nlohmann::json;
using vavizeduzi::Error;

// Asks the hub for the cluster's units and for its runtime configuration, and turns the JSON
// replies into typed values. fetch_cluster_units() builds a request from node statistics and the
// units already known, sends it, and lets read_cluster_units() parse the reply and extend the
// known list. The uuid/version key ties both halves together, so a new version of a known unit
// counts as a new unit. The unit request reports failure by throwing, while
// fetch_cluster_runtime_config() turns an Error into nullopt.
std::string unit_key(const HubUnit& u) {
  return fmt::format("{}/{}", u.unit_uuid, u.version);
}

json cluster_units_request(const ClusterCfg& cfg,
                           const std::vector<std::optional<NodeStats>>& stats,
                           const std::vector<HubUnit>& known_units, uint64_t device_list_tstamp) {
  // Created as an array so that a cluster without workloads sends an empty list and not null.
  json units = json::array();
  for (const auto& entry : stats) {
    // A node without statistics contributes no workloads to the report.
    if (!entry) continue;
    for (const auto& w : entry->workloads) {
      units.push_back({{"unit_uuid", w.unit_uuid},
                       {"unit_version", w.unit_version},
                       {"node_index", entry->node_index}});
    }
  }
  json known = json::array();
  for (const auto& u : known_units) known.push_back(unit_key(u));
  return {{"_node", cfg.local_node.node_uuid},
          {"_cluster", cfg.cluster_uuid},
          {"units", std::move(units)},
          {"known_units", std::move(known)},
          {"device_list_tstamp", device_list_tstamp}};
}

ClusterUnits read_cluster_units(const json& reply, std::vector<HubUnit>& known_units,
                                uint64_t device_list_tstamp_sent) {
  ClusterUnits out;
  auto units = reply.is_object() ? reply.find("units") : reply.end();
  if (!reply.is_object() || units == reply.end() || !units->is_array()) {
    throw Error("Invalid response: missing units array");
  }
  std::set<std::string, std::less<>> sent;
  // The keys are taken before any reply unit is looked at, so they match the known_units list that
  // went out with the request.
  for (const auto& u : known_units) sent.insert(unit_key(u));
  std::vector<HubUnit> newly_known;
  for (const auto& v : *units) {
    HubUnit u = HubUnit::from_json(v);
    // The copy must come before the move on the next line, which empties u. Known units still go
    // into out.units.
    if (!sent.contains(unit_key(u))) newly_known.push_back(u);
    out.units.push_back(std::move(u));
  }
  auto devices = reply.find("devices");
  if (devices != reply.end() && devices->is_array()) {
    std::vector<ManagedDevice> list;
    for (const auto& d : *devices) list.push_back(ManagedDevice::deserialize(d));
    out.info.devices = std::move(list);
  }
  out.info.should_reboot =
      vavizeduzi::json_get_bool(reply, "/should_reboot", "HubUnitAdditionalInfo");
  // Without a stamp in the reply the one sent stays in force: 120 sent and none returned gives
  // 120.
  out.info.device_list_tstamp =
      vavizeduzi::json_get_opt_u64(reply, "/device_list_tstamp").value_or(device_list_tstamp_sent);
  // Only a reply read in full changes what the leader knows.
  known_units.insert(known_units.end(), newly_known.begin(), newly_known.end());
  return out;
}

asio::awaitable<std::optional<ClusterRuntimeConfig>> fetch_cluster_runtime_config(
    std::shared_ptr<const ClusterCfg> cfg) {
  json reply;
  try {
    reply = co_await hub_call_with_node_auth(cfg, "c_get_cluster_cfg", json::object());
  } catch (const Error&) {
    co_return std::nullopt;
  }
  auto dwa = reply.is_object() ? reply.find("default_web_access") : reply.end();
  if (!reply.is_object() || dwa == reply.end() || dwa->is_null()) {
    QLOG("No default_web_access configuration found in cluster config");
    co_return std::nullopt;
  }
  ClusterRuntimeConfig rc;
  try {
    rc.default_web_access = ClusterDefaultWebAccess::from_json(*dwa);
  } catch (const Error& e) {
    QLOG("Error loading ClusterDefaultWebAccess: {}", e.text());
    co_return std::nullopt;
  }
  auto cc = reply.find("container_cfg");
  try {
    // An absent container_cfg is handed over as null, leaving from_json() to decide what that
    // means. If it throws, the web access settings already read are dropped too.
    rc.container_cfg = ClusterContainerCfg::from_json(cc == reply.end() ? json(nullptr) : *cc);
  } catch (const Error& e) {
    QLOG("Error loading ClusterContainerCfg: {}", e.text());
    co_return std::nullopt;
  }
  co_return rc;
}

// The caller must keep stats and known_units alive until the coroutine ends, and known_units
// unchanged while it waits: the list is sent before the suspension and compared with the reply
// after it.
asio::awaitable<ClusterUnits> fetch_cluster_units(
    std::shared_ptr<const ClusterCfg> cfg, const std::vector<std::optional<NodeStats>>& stats,
    std::vector<HubUnit>& known_units, uint64_t device_list_tstamp) {
  json request = cluster_units_request(*cfg, stats, known_units, device_list_tstamp);
  auto reply = co_await node_hub_call(cfg->hub, "c_get_cluster_units", std::move(request));
  co_return read_cluster_units(reply, known_units, device_list_tstamp);
}

}  // namespace quarloshared
