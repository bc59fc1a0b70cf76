// The node API client: each of the target's addresses tried in turn, the reply
// read, and which node a request's source address belongs to.

#include "quarloshared/node_request.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
asio::awaitable<std::optional<nlohmann::json>> attempt_steps(
    const SockAddr& addr, std::optional<asio::ip::address> source, const std::string& target,
    const std::string& payload, const NodeRequestLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  if (source) {
    // The peer accepts this node's requests only from its own addresses.
    beast::error_code ec;
    stream.socket().open(addr.protocol(), ec);
    if (!ec) stream.socket().bind(SockAddr(*source, 0), ec);
    if (ec) {
      // Not bindable (the address is not up here): leave the choice to the kernel.
      beast::error_code ignored;
      stream.socket().close(ignored);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.total);
  const auto connect_by = std::min(
      deadline,
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.connect));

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
asio::awaitable<std::optional<nlohmann::json>> attempt(const SockAddr& addr,
                                                       std::optional<asio::ip::address> source,
                                                       const std::string& target,
                                                       const std::string& payload,
                                                       const NodeRequestLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(base_executor(ex));
  auto steps = attempt_steps(addr, source, target, payload, limits);
  co_return co_await asio::co_spawn(strand, std::move(steps), asio::use_awaitable);
}

}  // namespace

asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool node_has_address(const ClusterNodeAddrs& node, const asio::ip::address& ip) {
  const asio::ip::address want = plain_address(ip);
  for (const auto* list : {&node.backend_ips, &node.frontend_ips}) {
    for (const auto& a : *list) {
      if (plain_address(a.address()) == want) return true;
    }
  }
  return false;
}

std::optional<asio::ip::address> node_request_source(const ClusterNodeAddrs& from,
                                                     const SockAddr& peer) {
  // The kernel's pick: connecting a datagram socket sends nothing.
  int fd = ::socket(peer.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    SockAddr picked;
    socklen_t len = static_cast<socklen_t>(picked.capacity());
    const bool got = ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0 &&
                     ::getsockname(fd, picked.data(), &len) == 0;
    ::close(fd);
    if (got) {
      picked.resize(len);
      if (node_has_address(from, picked.address())) return std::nullopt;
    }
  }
  for (const auto* list : {&from.backend_ips, &from.frontend_ips}) {
    for (const auto& a : *list) {
      if (a.address().is_v4() == peer.address().is_v4()) return a.address();
    }
  }
  return std::nullopt;
}

asio::awaitable<nlohmann::json> send_node_request(const ClusterNodeAddrs& from,
                                                  ClusterNodeAddrs& node, std::string command,
                                                  const nlohmann::json& body,
                                                  NodeRequestLimits limits) {
  const auto payload = body.dump();
  const auto target = "/" + command;
  // The count takes part in the modulo as one byte, as backend_idx is one.
  const auto n = static_cast<uint8_t>(node.backend_ips.size());
  for (unsigned i = 0; i < n; ++i) {
    const auto idx = static_cast<size_t>(node.backend_idx) % n;
    const SockAddr addr = node.backend_ips[idx];
    const std::optional<asio::ip::address> source = node_request_source(from, addr);
    auto reply = co_await attempt(addr, source, target, payload, limits);
    if (reply) co_return std::move(*reply);
    node.backend_idx = static_cast<uint8_t>((node.backend_idx + 1) % n);
  }
  throw vavizeduzi::Error(fmt::format("Could not connect to node: {}", node.index));
}

}  // namespace quarloshared
