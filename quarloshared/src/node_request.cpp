#include "quarloshared/node_request.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarloshared {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

// One attempt against one address; nothing about a failure is kept.
asio::awaitable<std::optional<nlohmann::json>> attempt_steps(const SockAddr& addr, const std::string& target,
                                                             const std::string& payload,
                                                             const NodeRequestLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.total);
  const auto connect_by =
      std::min(deadline, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.connect));

  beast::error_code ec;
  stream.expires_at(connect_by);
  co_await stream.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, sockaddr_text(addr));
  req.set(http::field::content_type, "application/json");
  req.body() = payload;
  req.prepare_payload();

  stream.expires_at(deadline);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body);
  co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (ec) co_return std::nullopt;

  const auto& res = parser.get();
  const unsigned status = res.result_int();
  if (status < 200 || status > 299) co_return std::nullopt;
  // Malformed or too deeply nested JSON counts as a failed attempt.
  auto reply = vavizeduzi::parse_outside_json_or_discarded(res.body());
  if (reply.is_discarded()) co_return std::nullopt;
  auto st = vavizeduzi::json_get_opt_string(reply, "/_status");
  if (!st || *st != "OK") co_return std::nullopt;
  co_return reply;
}

// The stream's time-out handler closes its socket: on a strand of the
// attempt's own it never runs beside the attempt's steps on another of the
// runtime's threads, which could close the descriptor twice.
asio::awaitable<std::optional<nlohmann::json>> attempt(const SockAddr& addr, const std::string& target,
                                                       const std::string& payload,
                                                       const NodeRequestLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(base_executor(ex));
  auto steps = attempt_steps(addr, target, payload, limits);
  co_return co_await asio::co_spawn(strand, std::move(steps), asio::use_awaitable);
}

}  // namespace

asio::awaitable<nlohmann::json> send_node_request(ClusterNodeAddrs& node, std::string command,
                                                  const nlohmann::json& body, NodeRequestLimits limits) {
  const auto payload = body.dump();
  const auto target = "/" + command;
  // The count takes part in the modulo as one byte, as backend_idx is one.
  const auto n = static_cast<uint8_t>(node.backend_ips.size());
  for (unsigned i = 0; i < n; ++i) {
    const auto idx = static_cast<size_t>(node.backend_idx) % n;
    const SockAddr addr = node.backend_ips[idx];
    auto reply = co_await attempt(addr, target, payload, limits);
    if (reply) co_return std::move(*reply);
    node.backend_idx = static_cast<uint8_t>((node.backend_idx + 1) % n);
  }
  throw vavizeduzi::Error(fmt::format("Could not connect to node: {}", node.index));
}

}  // namespace quarloshared
