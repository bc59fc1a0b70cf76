#pragma once
// The mesh's request path: the probe, CONNECT, the local management pages,
// the lookup of targets by host name, the redirect of plain HTTP to HTTPS,
// and the request tried on its targets one after another (each attempt in
// forward.hpp) until one gives an acceptable answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quarlod/mesh/forward.hpp"
#include "quarlod/mesh/limits.hpp"
#include "quarlod/mesh/state.hpp"
#include "quarlod/tasks/task_set.hpp"

namespace quarlod {

// Marks a request that one node's mesh forwarded to another's: the receiving
// node tries only its own instances for it, so a unit failing on two nodes
// cannot bounce between them.
inline constexpr const char* kMeshHopHeader = "Quarlo-Mesh-Hop";

// Reads the rest of the request body; its outcome is the body, or an error
// text, or "too large" when it passes kMeshMaxRequestBody.
struct MeshBody {
  std::string data;
  std::optional<std::string> error;
  bool too_large = false;
};
using MeshBodyReader =
    std::function<boost::asio::awaitable<MeshBody>(std::chrono::steady_clock::time_point deadline)>;

struct MeshRequestContext {
  MeshRequestHead head;
  // None when the request has no body.
  MeshBodyReader read_body;
  boost::asio::ip::tcp::endpoint client;
  CfgRef cfg;
  bool is_https = false;
  // Every step ends by then; tests shorten it.
  std::chrono::steady_clock::duration limit = kMeshRequestLimit;
};

// The reply to the request, never an error: a passed time limit is 504, an
// internal error 500, each with its record.
boost::asio::awaitable<MeshResponse> mesh_request_with_timeout(MeshRequestContext ctx);

// The probe's reply, when the request is the probe.
std::optional<MeshResponse> probe_reply(const MeshRequestHead& head);
// The routing key of the request.
std::string request_host(const MeshRequestHead& head);
// The request target's path, without query ("/" when empty).
std::string request_path(std::string_view target);
// Whether the target answers this status to the client (rather than the
// request moving on to the next target).
bool mesh_passes_through(unsigned status, bool idempotent_method);
// "503 Service Unavailable", "599 <unknown status code>".
std::string mesh_status_text(unsigned status);

}  // namespace quarlod
