// Fetches cluster.cfg from the hub at start-up and keeps it only when it reads
// back as a cluster configuration.

#include "quarlod/config_refresh.hpp"

#include <fmt/format.h>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/hub_cfg.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/network_util.hpp"
#include "quarloshared/node_cfg.hpp"
#include "quarloshared/node_hub_client.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/file_util.hpp"

namespace quarlod {

using vavizeduzi::Error;

namespace {

// The node UUID and cluster UUID these files trust: never world-readable.
constexpr mode_t kPrivateFile = 0600;

struct AttemptInputs {
  std::string cluster_uuid;
  std::string node_uuid;
  std::string hub_url;
  std::vector<std::string> ips;
};

AttemptInputs gather_inputs(const std::string& instance) {
  AttemptInputs in;
  std::string text = quarloshared::read_cluster_cfg_text(instance);
  in.cluster_uuid = quarloshared::parse_cluster_uuid(text);
  in.node_uuid = quarloshared::uuid_text(quarloshared::load_node_cfg(instance));
  in.hub_url = quarloshared::load_hub_cfg(instance);
  if (in.hub_url.empty() || in.hub_url.back() != '/') in.hub_url += '/';
  in.ips = quarloshared::local_ip_addresses();
  return in;
}

}  // namespace

// Returns the text to store, not the parsed form. A reply that is no object, or has no "cfg", is
// passed on as JSON null, so the converter decides what becomes of it.
std::string checked_cluster_cfg_text(const nlohmann::json& reply) {
  const nlohmann::json* cfg = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("cfg");
    if (it != reply.end()) cfg = &*it;
  }
  static const nlohmann::json null_value;
  std::string text = quarloshared::cluster_cfg_text_from_json(cfg ? *cfg : null_value);
  // The last good file stays unless the new one reads back as a cluster
  // configuration with a proper cluster UUID.
  try {
    auto file = quarloshared::parse_cluster_cfg(text);
    // Thrown inside the try on purpose: the handler below puts the same prefix before this message
    // as before a parse error.
    if (!quarloshared::parse_uuid_v4(file.cluster.uuid)) {
      throw Error(fmt::format("cluster/uuid must be a valid uuid v4: {}", file.cluster.uuid));
    }
  } catch (const Error& e) {
    throw Error(fmt::format("The hub's cluster config is not valid: {}", e.text()));
  }
  return text;
}

// One attempt: read the local identity, ask the hub, check the answer, then write. `instance` is
// taken by value so that it lives in the coroutine frame across the suspensions.
boost::asio::awaitable<void> refresh_attempt(std::string instance) {
  // Jobs capture references into this frame: g++ 12 destroys a closure made
  // inside the co_await expression twice when it owns a string.
  auto in = co_await quarloshared::run_blocking([&instance] { return gather_inputs(instance); });
  nlohmann::json body = {{"_node", in.node_uuid}, {"_cluster", in.cluster_uuid}, {"ips", in.ips}};
  auto reply = co_await quarloshared::node_hub_call(in.hub_url, "h_get_current_node_config_files",
                                                    std::move(body));
  // Throws before anything is written, so a bad reply leaves both files untouched.
  std::string cluster_text = checked_cluster_cfg_text(reply);
  // The name is the current Unix second, so a later refresh adds a file beside the earlier ones
  // instead of replacing them.
  std::string hub_path = fmt::format("{}/{}.cfg", quarloshared::hub_cfg_dir(instance),
                                     vavizeduzi::time_util::unix_now_secs());
  std::string hub_text = quarloshared::hub_cfg_text(in.hub_url);
  std::string cluster_path = quarloshared::cluster_cfg_path(instance);
  co_await quarloshared::run_blocking([&hub_path, &hub_text, &cluster_path, &cluster_text] {
    // Each write is atomic by itself, but the two are not one step: if the second fails, the new
    // hub file stays beside the old cluster.cfg, and the retry writes both again.
    vavizeduzi::write_file_atomic(hub_path, hub_text, kPrivateFile);
    vavizeduzi::write_file_atomic(cluster_path, cluster_text, kPrivateFile);
  });
}

boost::asio::awaitable<void> refresh_cluster_config_from_hub(std::string instance) {
  for (int attempt = 1;; ++attempt) {
    // Carries the error text out of the handler, since co_await is not allowed inside a catch
    // block.
    std::optional<std::string> failure;
    try {
      co_await refresh_attempt(instance);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) {
      QLOG("Cluster config refreshed from hub.");
      co_return;
    }
    QLOG("Cluster config refresh failed, retrying in 6s, retries remaining {}, due to: {}",
         kRefreshAttempts - attempt, *failure);
    // The pause also follows the last failure: with three attempts the log counts 2, 1, 0
    // remaining and start-up waits three times.
    co_await quarloshared::daemon_wait(std::chrono::seconds(6));
    if (attempt >= kRefreshAttempts) {
      QLOG("Reached {} retries when trying to fetch cluster.cfg. Continuing with previous version",
           kRefreshAttempts);
      // Giving up returns normally, just as success does, so the caller cannot tell the two apart.
      co_return;
    }
  }
}

}  // namespace quarlod
