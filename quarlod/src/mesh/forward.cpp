// One attempt of a request at a target, and the framing of the request and the
// answer across the hop.

#include "quarlod/mesh/forward.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>

#include "quarlod/logs/mesh_json_log.hpp"
#include "quarlod/mesh/limits.hpp"
#include "quarlod/mesh/tls.hpp"
#include "tls_session.hpp"
#include "wire_io.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) {
  return std::min(a, b);
}

// Sends what is left of the request over an open stream, all of it unless
// `sent`, and reads the answer whole.
template <class Stream>
asio::awaitable<Attempt> exchange(Stream& s, WireMessage& wire, bool sent, bool head_request,
                                  Clock::time_point deadline) {
  Attempt out;
  beast::error_code ec;
  beast::get_lowest_layer(s).expires_at(deadline);
  if (!sent)
    co_await asio::async_write(s, wire.rest(), asio::redirect_error(asio::use_awaitable, ec));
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
      if (!ec && !p.is_done())
        co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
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

}  // namespace

MeshForwardRequest frame_request(MeshRequestHead&& head, std::string&& body) {
  MeshForwardRequest req;
  req.base() = std::move(head);
  strip_hop_by_hop(req.base());
  // The mesh never reuses a connection to a target, and says so: the target
  // then closes first and is the side that keeps the closed connection's
  // TIME-WAIT state, not this node, which opens one connection per request.
  req.set(http::field::connection, "close");
  const bool had_length = req.find(http::field::content_length) != req.end();
  req.body() = std::move(body);
  if (!req.body().empty() || had_length) {
    req.content_length(req.body().size());
  }
  return req;
}

asio::awaitable<Attempt> forward_to_target(const MeshForwardRequest& req, const MeshTarget& t,
                                           const std::string& host,
                                           const asio::ip::address& client_ip,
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
    WireMessage wire(req);
    const bool sent = wire.send_ready(s.socket().native_handle(), ec);
    // Nothing taken: the connection is not made yet.
    if (!sent && !ec && !wire.started()) ec = co_await finish_connect(s.socket(), connect_by);
    if (ec) {
      out.error = ec.message();
    } else {
      out = co_await exchange(s, wire, sent, head_request, deadline);
    }
    s.socket().close(ec);
  } else {
    if (!is_ip_literal(host) && !valid_server_name(host)) {
      out.error = fmt::format("invalid server name '{}'", host);
      co_return out;
    }
    beast::ssl_stream<beast::tcp_stream> s(ex, target_tls_context());
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    beast::get_lowest_layer(s).expires_at(connect_by);
    co_await beast::get_lowest_layer(s).async_connect(
        t.addr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    // The handshake's last flight and the request are separate small writes.
    beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true), ec);
    beast::get_lowest_layer(s).expires_at(
        earliest(Clock::now() + scaled_limit(kMeshConnectLimit), deadline));
    co_await s.async_handshake(ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    WireMessage wire(req);
    out = co_await exchange(s, wire, false, head_request, deadline);
    if (out.response) co_await send_close_notify(s);
    beast::get_lowest_layer(s).socket().close(ec);
  }
  // The connection to the target ended in an error once it was open.
  if (!out.response && Clock::now() < deadline) {
    std::string what = fmt::format(
        "{} {}", t.is_ssl ? "Mesh SSL Backend failed:" : "Mesh Http Backend failed:", out.error);
    std::optional<std::string> src = mesh_ip_text(client_ip), tip = mesh_ip_text(t.addr.address()),
                               h = host;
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

}  // namespace quarlod
