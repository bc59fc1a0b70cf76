#pragma once
// The start-up refresh of cluster.cfg from the hub.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quarlod {

inline constexpr int kRefreshAttempts = 10;

// Asks the hub for the node's current configuration (up to 10 attempts, 6 s
// apart) and writes a new hub file and cluster.cfg, both 0600. Never fails:
// on giving up the files on disk stay as they were.
boost::asio::awaitable<void> refresh_cluster_config_from_hub(std::string instance);

// One attempt; throws vavizeduzi::Error with the reason it failed.
boost::asio::awaitable<void> refresh_attempt(std::string instance);

// The text of cluster.cfg for the reply's `cfg`, checked to read back as a
// cluster configuration. Throws vavizeduzi::Error; nothing is written then.
std::string checked_cluster_cfg_text(const nlohmann::json& reply);

}  // namespace quarlod
