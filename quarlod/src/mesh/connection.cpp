// One accepted mesh connection, plain or TLS: the handshake, the request read,
// the answer sent and a gentle close, with failures recorded in the mesh log.

#include "connection.hpp"

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <array>
#include <cctype>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quarlod/logs/mesh_json_log.hpp"
#include "quarlod/mesh/limits.hpp"
#include "quarlod/mesh/router.hpp"
#include "tls_session.hpp"
#include "wire_io.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Permit = quarloshared::AsyncSemaphore::Permit;

namespace {

// How long a closing connection waits for the client to stop sending.
constexpr std::chrono::seconds kLingerLimit{1};

using RequestParser = http::request_parser<http::string_body>;

// "Mon, 14 Dec 2026 04:30:00 GMT", made once a second on each thread:
// gmtime_r takes the process's one time zone lock.
const std::string& http_date_now() {
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != made_for) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    made_for = t;
  }
  return text;
}

asio::awaitable<void> record(std::string error, std::optional<std::string> source_ip) {
  const std::optional<std::string> none;
  co_await log_mesh_json(std::move(error), std::move(source_ip), none, none);
}

bool is_expect_continue(const MeshRequestHead& head) {
  auto it = head.find(http::field::expect);
  if (it == head.end()) return false;
  std::string v(it->value());
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

// Closes the connection after its one response, letting what the client
// still sends drain first so the response is not lost to a reset.
template <class Stream>
asio::awaitable<void> close_gently(Stream& s, Unjoined& fd) {
  auto& tcp_layer = beast::get_lowest_layer(fd.join(s));
  beast::error_code ec;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp_layer.expires_after(kLingerLimit);
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (!ec && drained < (64u << 10)) {
    drained += co_await tcp_layer.async_read_some(asio::buffer(sink),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp_layer.socket().close(ec);
}

using tcp_cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

// Where plain and TLS connections differ. A plain socket is read and written
// directly while it is ready, without joining the loop's reactor; a TLS
// session's bytes go through the session, which does the same below it.

// Reads the request's header as far as the socket holds it now.
beast::error_code read_header_now(beast::tcp_stream& s, Unjoined& fd, beast::flat_buffer& buf,
                                  RequestParser& parser, bool& drained) {
  return read_ready_header(fd.native(s), buf, parser, drained);
}
beast::error_code read_header_now(TlsSession&, Unjoined&, beast::flat_buffer&, RequestParser&,
                                  bool&) {
  return {};
}

// Sends what the socket takes of the response now; true when all of it went.
// The last part is held back for the close's FIN.
bool send_now(beast::tcp_stream& s, Unjoined& fd, WireMessage& wire, beast::error_code& ec) {
  return wire.send_ready(fd.native(s), ec, true);
}
bool send_now(TlsSession&, Unjoined&, WireMessage&, beast::error_code&) {
  return false;
}

// Bytes the TLS layer has already taken from the socket but not handed on.
size_t tls_pending(beast::tcp_stream&) {
  return 0;
}
size_t tls_pending(TlsSession& s) {
  return s.pending();
}

// The session to end with its close_notify once the response is out; none for plain HTTP.
TlsSession* tls_session(beast::tcp_stream&) {
  return nullptr;
}
TlsSession* tls_session(TlsSession& s) {
  return &s;
}

// Serves the connection's one request. Returns whether the connection may be
// closed at once: the client announced it sends nothing more and nothing of
// it is left unread, so there is nothing to drain.
template <class Stream>
asio::awaitable<bool> serve_one_request(Stream& s, Unjoined& fd, tcp::endpoint peer,
                                        const CfgRef& cfg, bool is_https,
                                        Clock::time_point header_deadline) {
  // The client's address as records write it, made only for a record.
  auto src = [&peer]() -> std::optional<std::string> { return mesh_ip_text(peer.address()); };
  beast::flat_buffer buf;
  RequestParser parser;
  // The body's own limit is checked when it is read, after the routing.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(64 << 10);
  // Whether the socket held nothing more after the request's last read.
  bool drained = false;
  beast::error_code ec = read_header_now(s, fd, buf, parser, drained);
  if (!ec && !parser.is_header_done()) {
    drained = false;
    beast::get_lowest_layer(s).expires_at(header_deadline);
    co_await http::async_read_header(fd.join(s), buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // A client that goes away before sending anything is no failure.
    if (!(ec == http::error::end_of_stream && buf.size() == 0)) {
      std::string what = fmt::format("Failed to serve connection: {}", ec.message());
      std::optional<std::string> from = src();
      co_await record(std::move(what), std::move(from));
    }
    co_return false;
  }
  beast::get_lowest_layer(s).expires_never();
  const bool client_closes = !parser.get().keep_alive();

  MeshRequestContext ctx;
  // The body is read into the parser's message; its head is not read again.
  const bool expects_continue = is_expect_continue(parser.get().base());
  ctx.head = std::move(parser.get().base());
  ctx.client = peer;
  ctx.cfg = cfg;
  ctx.is_https = is_https;
  ctx.limit = scaled_limit(kMeshRequestLimit);
  // A request whose head says it has no body is complete. Otherwise its
  // body is read once, when the routing asks for it.
  if (!parser.is_done()) {
    ctx.read_body = [&](Clock::time_point deadline) -> asio::awaitable<MeshBody> {
      MeshBody out;
      if (parser.content_length() && *parser.content_length() > kMeshMaxRequestBody) {
        out.too_large = true;
        co_return out;
      }
      if (expects_continue) {
        http::response<http::empty_body> interim{http::status::continue_, 11};
        beast::error_code wec;
        beast::get_lowest_layer(s).expires_at(deadline);
        co_await http::async_write(fd.join(s), interim,
                                   asio::redirect_error(asio::use_awaitable, wec));
      }
      parser.body_limit(kMeshMaxRequestBody);
      drained = false;
      const auto idle = scaled_limit(kMeshBodyIdleLimit);
      while (!parser.is_done()) {
        beast::error_code rec;
        beast::get_lowest_layer(s).expires_at(std::min(Clock::now() + idle, deadline));
        co_await http::async_read_some(fd.join(s), buf, parser,
                                       asio::redirect_error(asio::use_awaitable, rec));
        if (rec == http::error::body_limit) {
          out.too_large = true;
          co_return out;
        }
        if (rec) {
          out.error = rec.message();
          co_return out;
        }
      }
      beast::get_lowest_layer(s).expires_never();
      out.data = std::move(parser.get().body());
      co_return out;
    };
  }
  MeshResponse res = co_await mesh_request_with_timeout(std::move(ctx));
  // One request per connection.
  res.keep_alive(false);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, http_date_now());
  // The connection ends after this response. Held back until the close, its
  // last segment leaves with the FIN: a client that reads the response before
  // the FIN arrives closes first and keeps the connection's TIME-WAIT state,
  // one of its local ports, for a minute.
  WireMessage wire(res);
  const bool sent = send_now(s, fd, wire, ec);
  if (!sent && !ec) {
    beast::error_code cec;
    beast::get_lowest_layer(fd.join(s)).socket().set_option(tcp_cork(true), cec);
    beast::get_lowest_layer(s).expires_after(scaled_limit(kMeshRequestLimit));
    co_await asio::async_write(s, wire.rest(), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    std::string what = fmt::format("Failed to serve connection: {}", ec.message());
    std::optional<std::string> from = src();
    co_await record(std::move(what), std::move(from));
    co_return false;
  }
  if (TlsSession* session = tls_session(s)) co_await send_close_notify(*session);
  if (!client_closes || !parser.is_done() || buf.size() != 0 || tls_pending(s) != 0)
    co_return false;
  // A client that announced the close and whose request ended a read that
  // emptied the socket has nothing more on its way.
  if (drained) co_return true;
  int unread = 0;
  co_return ::ioctl(fd.native(s), FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

asio::awaitable<void> mesh_serve_connection(Unjoined fd, asio::any_io_executor io,
                                            tcp::endpoint peer, std::shared_ptr<ssl::context> tls,
                                            CfgRef cfg, Permit permit, AddressShares::Hold hold,
                                            LoopShare share) {
  // Given back after the permit, so the address counts until its place is free.
  AddressShares::Hold address_held = std::move(hold);
  Permit held = std::move(permit);
  LoopShare counted = std::move(share);
  const auto header_deadline = Clock::now() + scaled_limit(kMeshHeaderLimit);
  if (!tls) {
    // No delay is needed here: the response is held back and leaves whole with the close.
    beast::tcp_stream s(io);
    if (co_await serve_one_request(s, fd, peer, cfg, false, header_deadline)) {
      fd.close(s);
    } else {
      co_await close_gently(s, fd);
    }
    co_return;
  }
  // The TLS handshake's last flight and the response go out as separate
  // small writes: held back until the client acknowledges the first, the
  // response would wait for the client's delayed acknowledgement.
  beast::error_code ec;
  TlsSession s(io, tls->native_handle());
  beast::get_lowest_layer(fd.join(s)).socket().set_option(tcp::no_delay(true), ec);
  beast::get_lowest_layer(s).expires_at(header_deadline);
  co_await s.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The TLS layer may report the expiry under another error: the clock decides.
    const bool late = ec == beast::error::timeout || Clock::now() >= header_deadline;
    std::string what = late ? std::string("Timeout on accepting connection")
                            : fmt::format("Unable to accept a connection: {}", ec.message());
    std::optional<std::string> from = mesh_ip_text(peer.address());
    co_await record(std::move(what), std::move(from));
    fd.close(s);
    co_return;
  }
  if (co_await serve_one_request(s, fd, peer, cfg, true, header_deadline)) {
    fd.close(s);
  } else {
    co_await close_gently(s, fd);
  }
}

}  // namespace quarlod
