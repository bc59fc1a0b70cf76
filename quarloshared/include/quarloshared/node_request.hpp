#pragma once
// The client of the node API: every node-to-node request of the daemon is a
// POST of a JSON body to "http://{address}/{command}" on one of the target's
// back-end addresses, tried in turn until one answers with success.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_node.hpp"
#include "quarloshared/daemon_wait.hpp"

namespace quarloshared {

// In test time (see daemon_wait) the limits shrink with the daemon's waits,
// but never below what a statistics reply (200 ms of measuring) needs.
struct NodeRequestLimits {
  std::chrono::nanoseconds connect = std::max<std::chrono::nanoseconds>(
      scaled_duration(std::chrono::seconds(2)), std::chrono::milliseconds(400));
  // From the start of an attempt until the reply body has been read.
  std::chrono::nanoseconds total = std::max<std::chrono::nanoseconds>(
      scaled_duration(std::chrono::seconds(3)), std::chrono::seconds(1));
  // A peer's reply is outside input: a larger body fails the attempt.
  std::size_t max_body = 16 * 1024 * 1024;
};

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) as IPv4; others as they are.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a);
// Whether `ip` is one of the node's configured back-end or front-end addresses.
bool node_has_address(const ClusterNodeAddrs& node, const boost::asio::ip::address& ip);

// The address a request from node `from` to `peer` is to leave from, when the
// one the kernel would pick is not configured for `from` (a receiving node
// accepts a request only from an address of the node it names): its first
// back-end address of the peer's family, else its first such front-end one.
// Nothing when the kernel's pick will do or nothing configured fits.
std::optional<boost::asio::ip::address> node_request_source(const ClusterNodeAddrs& from,
                                                            const SockAddr& peer);

// Sends `command` with `body` from node `from` (this node's own record) to
// `node`, the request's own copy of the target's record: one attempt per
// back-end address starting at backend_idx, which advances (modulo the count)
// after every failed attempt. Success is a 2xx reply whose JSON object has
// "_status": "OK"; the whole reply is returned. After every address failed
// throws vavizeduzi::Error "Could not connect to node: {index}".
boost::asio::awaitable<nlohmann::json> send_node_request(const ClusterNodeAddrs& from,
                                                         ClusterNodeAddrs& node,
                                                         std::string command,
                                                         const nlohmann::json& body,
                                                         NodeRequestLimits limits = {});

}  // namespace quarloshared
