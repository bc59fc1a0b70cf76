#include "quarlod/mesh_request.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <type_traits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "quarlod/mesh/tls.hpp"
#include "quarlod/mesh/tls_session.hpp"
#include "quarlod/mesh/wire_io.hpp"
#include "quarlod/mesh_json_log.hpp"
#include "quarlod/mesh_pages.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The request's time limit has passed: the request is abandoned.
struct TimedOut {};

MeshResponse own_reply(http::status status, std::string body) {
  MeshResponse r{status, 11};
  r.body() = std::move(body);
  r.content_length(r.body().size());
  return r;
}

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The authority of an absolute-form ("http://a:1/p") or authority-form
// ("a:1") request target, if it has one.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  return target;
}

// Connection, the headers it names, Keep-Alive, TE, Transfer-Encoding and
// Upgrade concern one hop only and never travel through the mesh. Erased as
// the fields are walked: a lookup by name costs a search of the field set.
template <bool isRequest>
void strip_hop_by_hop(http::header<isRequest>& h) {
  boost::container::small_vector<std::string_view, 4> named;
  auto hop_by_hop = [&named](const auto& f) {
    switch (f.name()) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::te:
      case http::field::transfer_encoding:
      case http::field::upgrade:
        return true;
      default:
        break;
    }
    return std::any_of(named.begin(), named.end(),
                       [&f](std::string_view n) { return beast::iequals(n, f.name_string()); });
  };
  std::string connection;
  for (const auto& f : h) {
    if (f.name() != http::field::connection) continue;
    if (!connection.empty()) connection.push_back(',');
    connection.append(f.value());
  }
  std::string_view v = connection;
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view token = trim(v.substr(0, comma));
    if (!token.empty()) named.push_back(token);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  for (auto it = h.begin(); it != h.end();) {
    if (hop_by_hop(*it)) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
}

bool idempotent(http::verb m) {
  switch (m) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

// A name a TLS client may send as server name: letters, digits, hyphens and
// underscores in dot-separated labels.
bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0 || host.back() == '.';
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  asio::ip::make_address(h, ec);
  return !ec;
}

enum class TargetKind { Local, Node, Default };

struct Candidate {
  MeshTarget target;
  TargetKind kind;
};

struct Attempt {
  std::optional<MeshResponse> response;
  std::string error;
  bool answered = false;  // a response head arrived
};

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// Sends the request over an open stream and reads the answer whole. A plain
// stream may still be connecting, until `connect_by`.
template <class Stream>
asio::awaitable<Attempt> exchange(Stream& s, const http::request<http::string_body>& req, bool head_request,
                                  Clock::time_point deadline, Clock::time_point connect_by) {
  Attempt out;
  beast::error_code ec;
  WireMessage wire(req);
  bool sent = false;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    sent = wire.send_ready(s.socket().native_handle(), ec);
    // Nothing taken: the connection is not made yet.
    if (!sent && !ec && !wire.started()) ec = co_await finish_connect(s.socket(), connect_by);
  }
  beast::get_lowest_layer(s).expires_at(deadline);
  if (!sent && !ec) co_await asio::async_write(s, wire.rest(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  beast::flat_buffer buf;
  for (;;) {
    http::response_parser<http::string_body> p;
    p.body_limit(kMeshMaxResponseBody);
    if (head_request) p.skip(true);
    co_await http::async_read_header(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    const unsigned status = p.get().result_int();
    // Interim answers (100 Continue, 102, 103) come before the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    out.answered = true;
    if (status != 101) {
      // A small answer comes whole with its head: the rest is read only if it has not.
      parse_buffered_body(p, buf, ec);
      if (!ec && !p.is_done()) co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
      out.error = fmt::format("answer body larger than {} bytes", kMeshMaxResponseBody);
      co_return out;
    }
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    out.response = p.release();
    co_return out;
  }
}

asio::awaitable<Attempt> forward_to_target(const http::request<http::string_body>& req, const MeshTarget& t,
                                           const std::string& host, const asio::ip::address& client_ip,
                                           Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  const bool head_request = req.method() == http::verb::head;
  const auto connect_by = earliest(Clock::now() + scaled_limit(kMeshConnectLimit), deadline);
  beast::error_code ec;
  Attempt out;
  if (!t.is_ssl) {
    // A connect to a target near by is mostly done when the call returns: the
    // request then goes at once, without waiting for the loop's next turn.
    beast::tcp_stream s(ex);
    ec = start_connect(s.socket(), t.addr);
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    out = co_await exchange(s, req, head_request, deadline, connect_by);
    s.socket().close(ec);
  } else {
    if (!is_ip_literal(host) && !valid_server_name(host)) {
      out.error = fmt::format("invalid server name '{}'", host);
      co_return out;
    }
    beast::ssl_stream<beast::tcp_stream> s(ex, target_tls_context());
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    beast::get_lowest_layer(s).expires_at(connect_by);
    co_await beast::get_lowest_layer(s).async_connect(t.addr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    // The handshake's last flight and the request are separate small writes.
    beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true), ec);
    beast::get_lowest_layer(s).expires_at(
        earliest(Clock::now() + scaled_limit(kMeshConnectLimit), deadline));
    co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    out = co_await exchange(s, req, head_request, deadline, deadline);
    if (out.response) co_await send_close_notify(s);
    beast::get_lowest_layer(s).socket().close(ec);
  }
  // The connection to the target ended in an error once it was open.
  if (!out.response && Clock::now() < deadline) {
    std::string what = fmt::format("{} {}", t.is_ssl ? "Mesh SSL Backend failed:" : "Mesh Http Backend failed:",
                                   out.error);
    std::optional<std::string> src = mesh_ip_text(client_ip), tip = mesh_ip_text(t.addr.address()), h = host;
    co_await log_mesh_json(std::move(what), std::move(src), std::move(tip), std::move(h));
  }
  co_return out;
}

// What the mesh sends the client of a target's answer: the hop's own headers
// dropped and the body framed by its length.
void frame_answer(MeshResponse& res, bool head_request) {
  strip_hop_by_hop(res.base());
  const unsigned status = res.result_int();
  if ((status >= 100 && status < 200) || status == 204) {
    res.erase(http::field::content_length);
    res.body().clear();
  } else if (head_request || status == 304) {
    // No body follows; the length the target gave describes the resource.
    res.body().clear();
  } else {
    res.content_length(res.body().size());
  }
}

struct Lookup {
  std::vector<Candidate> targets;
  bool allow_http = true;
  uint16_t https_port = 443;
};

Lookup lookup(const std::string& host, bool from_node, bool hop) {
  Lookup out;
  const MeshRuntimeMap* map = MeshState::instance().current_on_this_thread();
  if (map == nullptr) return out;
  out.https_port = map->https_port;
  for (const auto& e : map->entries) {
    if (!e.matches(host)) continue;
    // An outside client goes to the other nodes that run the unit, or to
    // this node's own instances when no other node runs it.
    if (from_node || (e.pref.empty() && e.alt.empty())) {
      for (const auto& t : e.local) out.targets.push_back({t, TargetKind::Local});
    }
    if (!hop) {
      for (const auto& t : e.pref) out.targets.push_back({t, TargetKind::Node});
      for (const auto& t : e.alt) out.targets.push_back({t, TargetKind::Node});
    }
    if (!out.targets.empty()) {
      out.allow_http = e.allow_http;
      return out;
    }
  }
  if (map->default_tgt && !hop) out.targets.push_back({*map->default_tgt, TargetKind::Default});
  return out;
}

asio::awaitable<MeshResponse> mesh_request(MeshRequestContext& ctx, Clock::time_point deadline) {
  const MeshRequestHead& head = ctx.head;
  if (auto probe = probe_reply(head)) co_return std::move(*probe);
  const std::string host = request_host(head);
  // The client's address as records write it, made only for a record.
  const auto client_ip = ctx.client.address();
  auto src = [&client_ip]() -> std::optional<std::string> { return mesh_ip_text(client_ip); };
  const std::optional<std::string> no_target;
  if (head.method() == http::verb::connect) {
    std::optional<std::string> from = src();
    co_await log_mesh_json("Request method CONNECT is not supported", std::move(from), no_target, host);
    co_return own_reply(http::status::method_not_allowed, "Not Allowed");
  }
  const bool from_node = is_cluster_node_address(ctx.cfg->nodes, client_ip);
  // Read only while the head is still in ctx.
  const std::string_view target = head.target();
  if (host == kLocalMgmtHost) {
    std::optional<PageResponse> page =
        co_await mesh_page_reply(ctx.cfg, host, target, head.version(), client_ip, from_node);
    if (page) co_return std::move(*page);
  }
  // Only another node's mesh marks a request; its own instances are all it may try.
  const bool hop = from_node && head.find(kMeshHopHeader) != head.end();
  Lookup found = lookup(host, from_node, hop);
  if (found.targets.empty()) {
    std::string what = fmt::format("Unknown Target for '{}' and no default tgt", host);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    // The forwarding node counts a failure and moves on; a 404 it would pass through.
    if (hop) co_return own_reply(http::status::bad_gateway, "All backend servers failed");
    co_return own_reply(http::status::not_found, "Not Found");
  }
  if (!ctx.is_https && !found.allow_http) {
    MeshResponse r = own_reply(http::status::permanent_redirect, "Permanent Redirect");
    r.set(http::field::location, fmt::format("https://{}:{}{}", host, found.https_port, request_path(target)));
    co_return r;
  }

  MeshBody body;
  if (ctx.read_body) body = co_await ctx.read_body(deadline);
  if (body.error && Clock::now() >= deadline) throw TimedOut{};
  if (body.too_large) {
    std::string what = fmt::format("Request body larger than {} bytes", kMeshMaxRequestBody);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    co_return own_reply(http::status::payload_too_large, "Payload Too Large");
  }
  if (body.error) {
    std::string what = fmt::format("Failed to collect the request body due to: {}", *body.error);
    std::optional<std::string> from = src();
    co_await log_mesh_json(std::move(what), std::move(from), no_target, host);
    co_return own_reply(http::status::bad_request, "Error reading request body");
  }

  const bool may_repeat = idempotent(head.method());
  const bool head_request = head.method() == http::verb::head;
  http::request<http::string_body> req;
  // The head is not read again.
  req.base() = std::move(ctx.head);
  strip_hop_by_hop(req.base());
  // The mesh never reuses a connection to a target, and says so: the target
  // then closes first and is the side that keeps the closed connection's
  // TIME-WAIT state, not this node, which opens one connection per request.
  req.set(http::field::connection, "close");
  const bool had_length = req.find(http::field::content_length) != req.end();
  req.body() = std::move(body.data);
  if (!req.body().empty() || had_length) {
    req.content_length(req.body().size());
  }
  for (const auto& c : found.targets) {
    if (c.kind == TargetKind::Node) {
      req.set(kMeshHopHeader, "1");
    } else {
      req.erase(kMeshHopHeader);
    }
    Attempt a = co_await forward_to_target(req, c.target, host, client_ip, deadline);
    if (a.response) {
      const unsigned status = a.response->result_int();
      if (mesh_passes_through(status, may_repeat)) {
        MeshResponse res = std::move(*a.response);
        frame_answer(res, head_request);
        co_return res;
      }
      std::string what = fmt::format("Trying next target server. Received Status Code: {}", mesh_status_text(status));
      std::optional<std::string> from = src(), tip = mesh_ip_text(c.target.addr.address());
      co_await log_mesh_json(std::move(what), std::move(from), std::move(tip), host);
      continue;
    }
    if (Clock::now() >= deadline) throw TimedOut{};
    std::string what = fmt::format("Trying next target server. Received an error: {}", a.error);
    std::optional<std::string> from = src(), tip = mesh_ip_text(c.target.addr.address());
    co_await log_mesh_json(std::move(what), std::move(from), std::move(tip), host);
    // The target has the request and began to answer: it is not sent again.
    if (a.answered && !may_repeat) break;
  }
  std::optional<std::string> from = src();
  co_await log_mesh_json("All mesh targets failed", std::move(from), no_target, host);
  co_return own_reply(http::status::bad_gateway, "All backend servers failed");
}

}  // namespace

std::optional<MeshResponse> probe_reply(const MeshRequestHead& head) {
  if (head.method() != http::verb::get) return std::nullopt;
  auto it = head.find("quarlo_reply");
  if (it == head.end()) return std::nullopt;
  std::string_view v = it->value();
  if (!visible_ascii_or_tab(v) || v != "1") return std::nullopt;
  return own_reply(http::status::ok, "Hello Cloudflare!");
}

std::string request_host(const MeshRequestHead& head) {
  if (auto auth = target_authority(head.target())) {
    std::string_view a = *auth;
    auto at = a.rfind('@');
    if (at != std::string_view::npos) a = a.substr(at + 1);
    if (!a.empty() && a.front() == '[') {
      auto close = a.find(']');
      return std::string(close == std::string_view::npos ? a : a.substr(0, close + 1));
    }
    return std::string(a.substr(0, a.find(':')));
  }
  auto it = head.find(http::field::host);
  if (it != head.end() && visible_ascii_or_tab(it->value())) {
    std::string_view v = it->value();
    return std::string(v.substr(0, v.find(':')));
  }
  return "localhost";
}

std::string request_path(std::string_view target) {
  if (auto auth = target_authority(target)) {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";
    target = target.substr(scheme_end + 3 + auth->size());
  }
  target = target.substr(0, target.find_first_of("?#"));
  return target.empty() ? "/" : std::string(target);
}

bool mesh_passes_through(unsigned status, bool idempotent_method) {
  if (status < 200) return false;
  if (status < 500) return true;
  // After a server error only a request that may be repeated goes on.
  return !idempotent_method;
}

std::string mesh_status_text(unsigned status) {
  if (status == 418) return "418 I'm a teapot";
  // Codes some servers use that are not registered have no standard phrase.
  if (status == 444 || status == 499 || status == 598 || status == 599) {
    return fmt::format("{} <unknown status code>", status);
  }
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (http::int_to_status(status) == http::status::unknown || reason.empty() || reason == "<unknown-status>") {
    return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

asio::awaitable<MeshResponse> mesh_request_with_timeout(MeshRequestContext ctx) {
  const auto deadline = Clock::now() + ctx.limit;
  const auto client_ip = ctx.client.address();
  const std::optional<std::string> none;
  bool timed_out = false;
  std::optional<std::string> failure;
  try {
    MeshResponse res = co_await mesh_request(ctx, deadline);
    co_return res;
  } catch (const TimedOut&) {
    timed_out = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (timed_out) {
    std::optional<std::string> src = mesh_ip_text(client_ip);
    co_await log_mesh_json("Mesh request timed-out", std::move(src), none, none);
    co_return own_reply(http::status::gateway_timeout, "Gateway Timeout");
  }
  std::string what = fmt::format("Mesh request failed due to an error: {}", failure.value_or("unknown error"));
  std::optional<std::string> src = mesh_ip_text(client_ip);
  co_await log_mesh_json(std::move(what), std::move(src), none, none);
  co_return own_reply(http::status::internal_server_error, "Internal Server Error");
}

}  // namespace quarlod
