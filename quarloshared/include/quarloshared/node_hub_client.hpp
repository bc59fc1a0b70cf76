#pragma once
// The node's side of the hub call: the common call run on the blocking pool,
// and calls that carry the node's and the cluster's identity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg.hpp"
#include "vavizeduzi/hub_call.hpp"

namespace quarloshared {

// vavizeduzi::hub_call with the production limits, off the worker threads.
// Throws what it throws.
boost::asio::awaitable<nlohmann::json> node_hub_call(std::string base_url, std::string method,
                                                     nlohmann::json params);

// `params` with "_node" (canonical node UUID) and "_cluster" (as written in
// cluster.cfg) set when it is an object; any other JSON value unchanged.
nlohmann::json with_node_auth(const ClusterCfg& cfg, nlohmann::json params);

// node_hub_call to the configuration's hub with with_node_auth(params).
boost::asio::awaitable<nlohmann::json> hub_call_with_node_auth(
    std::shared_ptr<const ClusterCfg> cfg, std::string method, nlohmann::json params);

// The node's uploads to the hub.
struct HubClientLogUpload {
  // h_upload_node_specs with the inventory object.
  static boost::asio::awaitable<nlohmann::json> upload_specs(std::shared_ptr<const ClusterCfg> cfg,
                                                             nlohmann::json specs);
  // h_upload_node_log_chunk with `bytes` at `offset` of the log file `filename`;
  // returns the hub's "new_known_length". Throws the hub call's error, or
  // "HubClientLogUpload::send_chunk: /new_known_length not found".
  static boost::asio::awaitable<uint64_t> send_chunk(std::shared_ptr<const ClusterCfg> cfg,
                                                     std::string filename, uint64_t offset,
                                                     std::string bytes);
};

// `bytes` in standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace quarloshared
