// The node API server: the envelope's checks of size, JSON and caller identity,
// the dispatch to the command table, and the accepting loop with its limit on
// outside clients.

#include "quarlod/node_api/node_api.hpp"

#include "vavizeduzi/json_limits.hpp"

#include <atomic>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "quarlod/node_api/command_table.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/node_request.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

NodeApiResponse reply_with(unsigned version, std::string body) {
  NodeApiResponse res{http::status::ok, version};
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

NodeApiResponse error_response(unsigned version, std::string_view message) {
  return reply_with(version, node_api_error_reply(message));
}

// "line: L, column: C" of byte offset `byte` (1-based, as the parser counts it).
std::string position_of(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < text.size() && i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line: {}, column: {}", line, column);
}

// The handler's outcome: the reply object, or the error's message.
struct HandlerOutcome {
  json value;
  std::optional<std::string> error;
};

asio::awaitable<HandlerOutcome> run_handler(const NodeCommand* handler, const std::string& command,
                                            const json& body, uint8_t caller, CfgRef cfg,
                                            const NodeApiDeps& deps) {
  HandlerOutcome out;
  if (handler == nullptr) {
    out.error = fmt::format("Not Yet Implemented: {}", command);
    co_return out;
  }
  try {
    out.value = co_await handler->answer(body, caller, cfg, deps);
  } catch (const vavizeduzi::Error& e) {
    out.error = e.text();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace

std::string node_api_path_command(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return std::string(target);
}

std::string node_api_error_reply(std::string_view message) {
  return fmt::format("{{\n    \"error\": \"{}\"\n}}\n", message);
}

namespace {

// The caller's identifiers are logged before anything is known of it: escaped, so
// that a line break cannot forge a log line, and cut, so that a body cannot fill the log.
constexpr size_t kLoggedIdBytes = 200;

// Whether a request naming `node_uuid` may come from `peer`: an address
// configured for that node, or loopback for this node itself. The UUIDs alone
// travel in clear on the back-end network and prove nothing. The address
// tells hosts apart only: that the sender is the daemon (root) on that host,
// and no other local user, container or guest, is the port guard's part.
bool sender_matches(const quarloshared::ClusterCfg& cfg, const std::string& node_uuid,
                    const asio::ip::address& peer) {
  const asio::ip::address ip = quarloshared::plain_address(peer);
  if (ip.is_unspecified()) return false;
  if (ip.is_loopback() && node_uuid == cfg.local_node.node_uuid) return true;
  for (const auto& n : cfg.nodes) {
    if (n.node_uuid == node_uuid && quarloshared::node_has_address(n, ip)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<NodeApiResponse> node_api_router(const NodeApiRequest& req, CfgRef cfg,
                                                 const asio::ip::address& peer,
                                                 const NodeApiDeps& deps) {
  const unsigned version = req.version();
  const std::string uri(req.target());
  if (req.method() != http::verb::post) {
    QLOG("Request to {} with method {} rejected.", uri, std::string(req.method_string()));
    co_return error_response(version, "Invalid Request");
  }
  const std::string command = node_api_path_command(uri);

  json body;
  // Nesting is bounded while parsing: a deep body would otherwise exhaust the stack when freed.
  struct TooDeep {};
  auto bounded = [](int depth, json::parse_event_t ev, json&) {
    if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= vavizeduzi::kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    body = json::parse(req.body(), bounded);
  } catch (const TooDeep&) {
    QLOG("Could not parse body {}",
         vavizeduzi::err(fmt::format("Error(\"JSON nested deeper than {} levels\")",
                                     vavizeduzi::kMaxJsonDepth)));
    co_return error_response(version, "JSON Parse Error");
  } catch (const json::parse_error& e) {
    // The position only: bodies carry keys and passwords, which stay out of the log.
    QLOG("Could not parse body {}", vavizeduzi::err(fmt::format("Error(\"invalid JSON\", {})",
                                                                position_of(req.body(), e.byte))));
    co_return error_response(version, "JSON Parse Error");
  }

  auto node_uuid = vavizeduzi::json_get_opt_string(body, "/node_uuid");
  auto cluster_uuid = vavizeduzi::json_get_opt_string(body, "/cluster_uuid");
  if (!node_uuid || !cluster_uuid) {
    QLOG("Required node_uuid or cluster_uuid not provided");
    co_return error_response(version, "JSON Auth Error");
  }
  if (*cluster_uuid != cfg->cluster_uuid) {
    QLOG("Wrong Cluster UUID '{}'", vavizeduzi::printable(*cluster_uuid, kLoggedIdBytes));
    co_return error_response(version, "JSON Auth Error");
  }
  std::optional<uint8_t> caller;
  for (const auto& n : cfg->nodes) {
    if (n.node_uuid == *node_uuid) caller = n.index;
  }
  if (!caller || *caller >= cfg->nodes.size()) {
    QLOG("No such node uuid '{}'", vavizeduzi::printable(*node_uuid, kLoggedIdBytes));
    co_return error_response(version, "JSON Auth Error");
  }
  if (!sender_matches(*cfg, *node_uuid, peer)) {
    QLOG("Node request from {} does not match node {}",
         quarloshared::plain_address(peer).to_string(), *caller);
    co_return error_response(version, "JSON Auth Error");
  }

  const NodeCommand* handler = find_node_command(command);
  HandlerOutcome out = co_await run_handler(handler, command, body, *caller, cfg, deps);
  if (out.error) {
    QLOG("resp: {}", *out.error);
    co_return error_response(version, "Invalid Request");
  }
  json& value = out.value;
  if (value.is_object()) {
    value["_status"] = "OK";
    if (auto id = vavizeduzi::json_get_opt_string(body, "/_id")) value["_id"] = *id;
  }
  std::string text;
  try {
    text = value.dump(2) + "\n";
  } catch (const json::exception& e) {
    QLOG("Created invalid reply json {}", e.what());
    co_return error_response(version, "Invalid Request");
  }
  co_return reply_with(version, std::move(text));
}

namespace {

using Permit = quarloshared::AsyncSemaphore::Permit;

// A connection from outside the nodes, counted while it lives.
class OutsideShare {
 public:
  OutsideShare() = default;
  explicit OutsideShare(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {
    ++*count_;
  }
  OutsideShare(OutsideShare&& o) noexcept : count_(std::move(o.count_)) {}
  OutsideShare& operator=(OutsideShare&& o) noexcept {
    if (this != &o) {
      if (count_) --*count_;
      count_ = std::move(o.count_);
    }
    return *this;
  }
  ~OutsideShare() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Whether `peer` is one of the nodes' addresses (or this host's loopback).
bool from_a_node(const quarloshared::ClusterCfg& cfg, const asio::ip::address& peer) {
  const asio::ip::address ip = quarloshared::plain_address(peer);
  if (ip.is_loopback()) return true;
  for (const auto& n : cfg.nodes) {
    if (quarloshared::node_has_address(n, ip)) return true;
  }
  return false;
}

void report_connection_error(const beast::error_code& ec) {
  quarloshared::log_write_stdout(fmt::format("Failed to serve connection: {}\n", ec.message()));
}

asio::awaitable<void> serve_node_api_connection(tcp::socket sock, CfgRef cfg,
                                                std::shared_ptr<const NodeApiDeps> deps,
                                                std::shared_ptr<quarloshared::AsyncSemaphore> slots,
                                                Permit permit, OutsideShare share,
                                                NodeApiServerOptions opts) {
  // A local, so it is given back before the parameters (and with them the last owner of the
  // semaphore) go when a frame is destroyed at shutdown.
  Permit held = std::move(permit);
  OutsideShare counted = std::move(share);
  beast::error_code peer_ec;
  // Unknown (the peer left already): matches no node, so every request is refused.
  const asio::ip::address peer = sock.remote_endpoint(peer_ec).address();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    stream.expires_after(opts.idle_limit);
    co_await http::async_read_header(stream, buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A peer that closes or stays silent between requests ends the connection cleanly.
      const bool idle =
          buf.size() == 0 && (ec == http::error::end_of_stream || ec == beast::error::timeout);
      if (!idle) report_connection_error(ec);
      break;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    const std::string uri(head.target());
    NodeApiResponse res;
    // A body left unread makes the rest of the stream unusable for further requests.
    bool close_after = false;
    if (head.method() != http::verb::post) {
      NodeApiRequest bare;
      bare.method(head.method());
      bare.method_string(head.method_string());
      bare.target(head.target());
      bare.version(version);
      res = co_await node_api_router(bare, cfg, peer, *deps);
      close_after = !parser.is_done();
    } else {
      const std::uint64_t announced = parser.is_done() ? 0
                                      : parser.content_length()
                                          ? *parser.content_length()
                                          : std::numeric_limits<std::uint64_t>::max();
      if (!parser.is_done() && announced > kNodeApiMaxBody) {
        QLOG("Request to {} with body {} >= 64K.", uri, announced);
        res = error_response(version, "Incomplete Request");
        close_after = true;
      } else {
        if (!parser.is_done()) {
          stream.expires_after(opts.idle_limit);
          co_await http::async_read(stream, buf, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
          QLOG("Could not read body {}",
               vavizeduzi::err("Error(" + vavizeduzi::debug_str(ec.message()) + ")"));
          res = error_response(version, "Parse Error");
          close_after = true;
        } else {
          // Handlers may wait on locks and other nodes: no limit while they run.
          stream.expires_never();
          res = co_await node_api_router(parser.get(), cfg, peer, *deps);
        }
      }
    }
    const bool keep = head.keep_alive() && !close_after;
    res.keep_alive(keep);
    stream.expires_after(opts.idle_limit);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      report_connection_error(ec);
      break;
    }
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  held.release();
  (void)slots;
}

}  // namespace

asio::awaitable<void> serve_node_api(tcp::acceptor& acceptor, CfgRef cfg,
                                     std::shared_ptr<const NodeApiDeps> deps,
                                     NodeApiServerOptions opts) {
  auto slots = std::make_shared<quarloshared::AsyncSemaphore>(kNodeApiConnections);
  auto outside = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    beast::error_code ec;
    // Each connection runs on a strand of its own: its stream's time-out
    // handler closes the socket and must not run beside the connection's own
    // steps on another of the runtime's threads, which could close the
    // descriptor twice.
    asio::any_io_executor strand =
        asio::make_strand(quarloshared::base_executor(acceptor.get_executor()));
    tcp::socket sock =
        co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      QLOG("Unable to accept connection: {}",
           vavizeduzi::err(vavizeduzi::os_error_debug(ec.value())));
      co_await quarloshared::sleep_for(opts.accept_pause);
      continue;
    }
    // The sender is known only once the request is read; its address is known now.
    beast::error_code peer_ec;
    const asio::ip::address peer = sock.remote_endpoint(peer_ec).address();
    OutsideShare share;
    if (peer_ec || !from_a_node(*cfg, peer)) {
      if (outside->load() >= kNodeApiOutsideConnections) {
        beast::error_code ignored;
        sock.close(ignored);
        continue;
      }
      share = OutsideShare(outside);
    }
    Permit permit = co_await slots->acquire();
    auto handle = quarloshared::spawn_scoped(
        strand, "client",
        serve_node_api_connection(std::move(sock), cfg, deps, slots, std::move(permit),
                                  std::move(share), opts));
    (void)handle;
  }
}

}  // namespace quarlod
