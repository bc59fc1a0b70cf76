#include "quarloshared/node_hub_client.hpp"

#include "quarloshared/runtime.hpp"

namespace quarloshared {

boost::asio::awaitable<nlohmann::json> node_hub_call(std::string base_url, std::string method,
                                                     nlohmann::json params) {
  // libcurl blocks: the call runs on the pool and its outcome comes back here.
  // The job captures references into this frame, which outlives it: g++ 12
  // destroys a closure made inside the co_await expression twice when it owns
  // a string.
  auto reply = co_await run_blocking([&base_url, &method, &params]() {
    return vavizeduzi::hub_call(base_url, method, std::move(params));
  });
  co_return reply;
}

nlohmann::json with_node_auth(const ClusterCfg& cfg, nlohmann::json params) {
  if (params.is_object()) {
    params["_node"] = cfg.local_node.node_uuid;
    params["_cluster"] = cfg.cluster_uuid;
  }
  return params;
}

boost::asio::awaitable<nlohmann::json> hub_call_with_node_auth(std::shared_ptr<const ClusterCfg> cfg,
                                                               std::string method, nlohmann::json params) {
  auto body = with_node_auth(*cfg, std::move(params));
  auto reply = co_await node_hub_call(cfg->hub, std::move(method), std::move(body));
  co_return reply;
}

boost::asio::awaitable<nlohmann::json> HubClientLogUpload::upload_specs(std::shared_ptr<const ClusterCfg> cfg,
                                                                        nlohmann::json specs) {
  auto reply = co_await hub_call_with_node_auth(std::move(cfg), "h_upload_node_specs", std::move(specs));
  co_return reply;
}

}  // namespace quarloshared
