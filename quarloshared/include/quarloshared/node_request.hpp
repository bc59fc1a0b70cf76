#pragma once
// The client of the node API: every node-to-node request of the daemon is a
// POST of a JSON body to "http://{address}/{command}" on one of the target's
// back-end addresses, tried in turn until one answers with success.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_node.hpp"
#include "quarloshared/daemon_wait.hpp"

namespace quarloshared {

// In test time (see daemon_wait) the limits shrink with the daemon's waits,
// but never below what a statistics reply (200 ms of measuring) needs.
struct NodeRequestLimits {
  std::chrono::nanoseconds connect =
      std::max<std::chrono::nanoseconds>(scaled_duration(std::chrono::seconds(2)), std::chrono::milliseconds(400));
  // From the start of an attempt until the reply body has been read.
  std::chrono::nanoseconds total =
      std::max<std::chrono::nanoseconds>(scaled_duration(std::chrono::seconds(3)), std::chrono::seconds(1));
  // A peer's reply is outside input: a larger body fails the attempt.
  std::size_t max_body = 16 * 1024 * 1024;
};

// Sends `command` with `body` to `node`, the request's own copy of the
// target's record: one attempt per back-end address starting at backend_idx,
// which advances (modulo the count) after every failed attempt. Success is a
// 2xx reply whose JSON object has "_status": "OK"; the whole reply is
// returned. After every address failed throws vavizeduzi::Error
// "Could not connect to node: {index}".
boost::asio::awaitable<nlohmann::json> send_node_request(ClusterNodeAddrs& node, std::string command,
                                                         const nlohmann::json& body,
                                                         NodeRequestLimits limits = {});

}  // namespace quarloshared
