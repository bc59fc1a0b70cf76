#pragma once
// One attempt at a target: a connection of its own (TLS towards another
// node's HTTPS listener), the request sent and the answer read whole. And the
// framing both ways: what a target gets of the client's request and what the
// client gets of a target's answer, each without the hop's own headers and
// with its body framed by its length.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "quarlod/mesh/state.hpp"

namespace quarlod {

namespace http = boost::beast::http;

using MeshRequestHead = http::request_header<>;
using MeshResponse = http::response<http::string_body>;
using MeshForwardRequest = http::request<http::string_body>;

struct Attempt {
  std::optional<MeshResponse> response;
  std::string error;
  bool answered = false;  // a response head arrived
};

// The request a target gets for the client's `head` and `body`: its hop's
// own headers dropped, a close of the connection asked for, and its length
// set when it has a body or its head gave one.
MeshForwardRequest frame_request(MeshRequestHead&& head, std::string&& body);

// Sends `req` to `t` and reads its answer whole, by `deadline` at the latest;
// `host` is the TLS server name. An attempt that ends in an error once its
// connection is open, before the deadline, is recorded for the client at
// `client_ip`.
boost::asio::awaitable<Attempt> forward_to_target(const MeshForwardRequest& req,
                                                  const MeshTarget& t, const std::string& host,
                                                  const boost::asio::ip::address& client_ip,
                                                  std::chrono::steady_clock::time_point deadline);

// What the mesh sends the client of a target's answer: the hop's own headers
// dropped and the body framed by its length.
void frame_answer(MeshResponse& res, bool head_request);

}  // namespace quarlod
