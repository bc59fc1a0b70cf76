// Hub calls made by the node: the common call on the blocking pool, the node's and
// cluster's identity added to the body, and base64.

#include "quarloshared/node_hub_client.hpp"

#include <openssl/evp.h>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/json_util.hpp"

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

boost::asio::awaitable<nlohmann::json> hub_call_with_node_auth(
    std::shared_ptr<const ClusterCfg> cfg, std::string method, nlohmann::json params) {
  auto body = with_node_auth(*cfg, std::move(params));
  auto reply = co_await node_hub_call(cfg->hub, std::move(method), std::move(body));
  co_return reply;
}

boost::asio::awaitable<nlohmann::json> HubClientLogUpload::upload_specs(
    std::shared_ptr<const ClusterCfg> cfg, nlohmann::json specs) {
  auto reply =
      co_await hub_call_with_node_auth(std::move(cfg), "h_upload_node_specs", std::move(specs));
  co_return reply;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that are a multiple of 3.
  constexpr size_t kSlice = 3 << 20;
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

boost::asio::awaitable<uint64_t> HubClientLogUpload::send_chunk(
    std::shared_ptr<const ClusterCfg> cfg, std::string filename, uint64_t offset,
    std::string bytes) {
  nlohmann::json body = {{"filename", std::move(filename)}, {"offset", offset}, {"log_type", 0}};
  body["data"] = base64_encode(bytes);
  bytes = std::string();  // the text replaces the bytes: one copy less held during the call
  auto reply =
      co_await hub_call_with_node_auth(std::move(cfg), "h_upload_node_log_chunk", std::move(body));
  co_return vavizeduzi::json_get_u64(reply, "/new_known_length", "HubClientLogUpload::send_chunk");
}

}  // namespace quarloshared
