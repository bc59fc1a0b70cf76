#pragma once
// The node API: an HTTP/1 server through which the other nodes and control
// clients talk to this node. Every request is a POST of one JSON object to
// "/{command}"; the envelope checks size, JSON and the cluster and node
// identity, runs the command's handler (command_table.hpp) and writes one JSON
// object back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/node_api/node_api_deps.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

namespace http = boost::beast::http;

inline constexpr std::size_t kNodeApiConnections = 10;
// Peers at none of the nodes' addresses (clients asking _ver, or anyone who
// can reach the port) hold at most half the slots; a connection beyond that
// is closed at accept, so the nodes always find room.
inline constexpr std::size_t kNodeApiOutsideConnections = kNodeApiConnections / 2;
inline constexpr std::uint64_t kNodeApiMaxBody = 65535;
// A connection that sends nothing for this long (before or within a request)
// is closed, so a dead peer or an idle keep-alive client gives its slot back.
inline constexpr std::chrono::seconds kNodeApiIdleLimit{5};
// Pause after a failed accept (out of descriptors), so the loop does not spin.
inline constexpr std::chrono::milliseconds kNodeApiAcceptPause{100};

// The request path without its query and without one leading "/".
std::string node_api_path_command(std::string_view target);

// The error reply body: "{\n    \"error\": \"<message>\"\n}\n".
std::string node_api_error_reply(std::string_view message);

using NodeApiRequest = http::request<http::string_body>;
using NodeApiResponse = http::response<http::string_body>;

// The checks after the body has been read (JSON, identity, and that `peer`,
// the connection's source address, is one configured for the node the
// request names, or loopback when it names this node), the dispatch and the
// reply. Never throws.
boost::asio::awaitable<NodeApiResponse> node_api_router(const NodeApiRequest& req, CfgRef cfg,
                                                        const boost::asio::ip::address& peer,
                                                        const NodeApiDeps& deps);

struct NodeApiServerOptions {
  std::chrono::nanoseconds idle_limit = kNodeApiIdleLimit;
  std::chrono::nanoseconds accept_pause = kNodeApiAcceptPause;
};

// Serves connections accepted on `acceptor` until it fails to accept for
// good (closed). Each connection holds one of the 10 slots, and `deps` for
// its handlers.
boost::asio::awaitable<void> serve_node_api(boost::asio::ip::tcp::acceptor& acceptor, CfgRef cfg,
                                            std::shared_ptr<const NodeApiDeps> deps,
                                            NodeApiServerOptions opts);

}  // namespace quarlod
