// The mesh's two entrances: an HTTP and an HTTPS listener on all IPv4
// interfaces, opened once the node has its first mesh map, each serving at
// most its client limit of connections at once, one request per connection.
//
// The listeners accept on loops of their own and place each connection on a
// serving loop (serving_loops.hpp). On four processors or more, two loops
// accept from the HTTP listener: one accepting thread, taking its turns
// among all the others, falls behind at tens of thousands of connections a
// second, and connections then wait in the listener's queue. TLS handshakes
// keep the HTTPS listener's rate far below that, and a second loop would
// only be woken for nothing there.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/logs/mesh_json_log.hpp"
#include "quarlod/mesh/listener.hpp"
#include "quarlod/mesh/state.hpp"
#include "quarlod/mesh/tls.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/task.hpp"
#include "serving_loops.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Permit = quarloshared::AsyncSemaphore::Permit;
using Limiter = std::shared_ptr<quarloshared::AsyncSemaphore>;

namespace {

// The largest client limit a listener takes; a limit of 0 would serve nobody.
constexpr uint64_t kMaxClientLimit = (uint64_t{1} << 61) - 1;
// Pause after a failed accept (out of descriptors), so the loop neither spins
// nor floods the access log.
constexpr std::chrono::milliseconds kAcceptPause{100};

uint64_t client_places(uint64_t limit) {
  return std::clamp<uint64_t>(limit, 1, kMaxClientLimit);
}

Limiter make_limiter(uint64_t limit) {
  return std::make_shared<quarloshared::AsyncSemaphore>(client_places(limit));
}

// Takes the connections waiting on the listener one after the other, and
// waits for more only once none is left. `home` is the accepting loop this
// runs on. Each connection is placed once the next accept shows whether
// another was waiting behind it.
asio::awaitable<void> mesh_accept_loop(tcp::acceptor& acceptor, EventLoop& home, Limiter limiter,
                                       std::shared_ptr<const Entrance> entrance) {
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  std::shared_ptr<Offer> last;  // accepted, not yet placed
  size_t in_a_row = 0;
  for (;;) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (last) place(home, *entrance, std::move(last), true);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        in_a_row = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      if (!acceptor.is_open()) co_return;
      std::string what =
          fmt::format("Unable to accept a connection: {}", std::system_category().message(err));
      const std::optional<std::string> none;
      co_await log_mesh_json(std::move(what), none, none, none);
      co_await quarloshared::sleep_for(kAcceptPause);
      continue;
    }
    peer.resize(len);
    // An address beyond its share is closed before it waits for a place.
    // The cluster's nodes pass theirs on for many clients and are not counted.
    std::optional<AddressShares::Hold> hold =
        is_cluster_node_address(entrance->cfg->nodes, peer.address())
            ? std::optional<AddressShares::Hold>(std::in_place)
            : entrance->shares->take(peer.address());
    if (!hold) {
      ::close(fd);
    } else {
      Unjoined conn(fd);
      // Placed before the wait for a permit, which only a served connection can return.
      if (last) place(home, *entrance, std::move(last), false);
      Permit permit = co_await limiter->acquire();
      last = std::make_shared<Offer>(
          Incoming{std::move(conn), peer, std::move(permit), std::move(*hold), entrance});
    }
    // The other listener on this loop gets its turn now and then.
    if (++in_a_row == 64) {
      in_a_row = 0;
      if (last) place(home, *entrance, std::move(last), false);
      auto ex = acceptor.get_executor();
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

// Accepts from a duplicate of a listener's descriptor on another accepting loop.
asio::awaitable<void> accept_from_duplicate(int fd, EventLoop& home, Limiter limiter,
                                            std::shared_ptr<const Entrance> entrance) {
  tcp::acceptor acceptor(home.executor());
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  co_await mesh_accept_loop(acceptor, home, std::move(limiter), std::move(entrance));
}

// Accepts from the listener on this loop and, for plain HTTP, on each other
// accepting loop through a duplicate of its descriptor: the kernel gives each
// waiting connection to one of them, and wakes each that sleeps.
asio::awaitable<void> accept_from_listener(tcp::acceptor& acceptor, Limiter limiter,
                                           uint64_t places,
                                           std::vector<std::shared_ptr<ssl::context>> tls,
                                           CfgRef cfg) {
  auto& loops = MeshLoops::instance();
  std::string scope_prefix = quarloshared::scoped_name(tls.empty() ? "http-" : "https-");
  auto shares = std::make_shared<AddressShares>(places);
  const auto entrance = std::make_shared<const Entrance>(
      Entrance{std::move(tls), std::move(cfg), std::move(shares), std::move(scope_prefix)});
  const size_t accepting = entrance->tls.empty() ? loops.acceptors() : 1;
  for (size_t i = 1; i < accepting; ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // the first loop accepts alone
    quarloshared::spawn_borrowed(loops.acceptor(i).executor(), quarloshared::scoped_name("accept"),
                                 accept_from_duplicate(fd, loops.acceptor(i), limiter, entrance));
  }
  co_await mesh_accept_loop(acceptor, loops.acceptor(), std::move(limiter), entrance);
}

bool open_listener(tcp::acceptor& acceptor, uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::any(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

Task mesh_http_listener(CfgRef cfg) {
  auto& state = MeshState::instance();
  std::optional<uint16_t> port;
  uint16_t https_port = 0;
  {
    auto g = co_await state.lock();
    port = state.map()->http_port;
    https_port = state.map()->https_port;
  }
  if (!port || *port == https_port) co_return;
  if (co_await quarloshared::port_in_use(*port)) {
    QLOG("HTTP Mesh not starting due to http port taken: {}", *port);
    co_return;
  }
  Limiter limiter;
  uint64_t places = 0;
  {
    auto g = co_await state.lock();
    places = client_places(state.map()->http_client_max);
    limiter = make_limiter(places);
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (!open_listener(acceptor, *port)) co_return;
  QLOG("HTTP Mesh listening on http://{}/", fmt::format("0.0.0.0:{}", *port));
  co_await accept_from_listener(acceptor, limiter, places, {}, cfg);
}

Task mesh_https_listener(CfgRef cfg) {
  auto& state = MeshState::instance();
  uint16_t port = 0;
  Limiter limiter;
  uint64_t places = 0;
  std::shared_ptr<const SyncResolver> resolver;
  {
    auto g = co_await state.lock();
    port = state.map()->https_port;
    if (quarloshared::port_in_use_now(port)) {
      QLOG("SSL Mesh not starting due to https port taken: {}", port);
      co_return;
    }
    places = client_places(state.map()->https_client_max);
    limiter = make_limiter(places);
    resolver = build_sync_resolver_entries(*state.map());
  }
  auto tls = make_server_tls_per_loop(*resolver, MeshLoops::instance().tls_libraries());
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (!open_listener(acceptor, port)) co_return;
  QLOG("SSL Mesh listening on https://{}/", fmt::format("0.0.0.0:{}", port));
  co_await accept_from_listener(acceptor, limiter, places, tls, cfg);
}

// Runs a listener. One that fails (its TLS set-up, say) ends alone and says why.
Task run_listener(Task listener, std::string_view name) {
  std::optional<std::string> failure;
  try {
    co_await std::move(listener);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) QLOG("{} Mesh listener failed: {}", name, *failure);
}

// This node's containers and local users reach the other nodes' meshes with
// its address, which those count as a node's: here they are held to a
// client's share of the listeners, whose ports and limits every node takes
// from the same map.
asio::awaitable<void> bound_senders_here(CfgRef cfg) {
  std::vector<MeshPortShare> shares;
  {
    auto& state = MeshState::instance();
    auto g = co_await state.lock();
    const auto& m = *state.map();
    shares.push_back({m.https_port, AddressShares::share_of(client_places(m.https_client_max))});
    if (m.http_port && *m.http_port != m.https_port)
      shares.push_back({*m.http_port, AddressShares::share_of(client_places(m.http_client_max))});
  }
  try {
    co_await install_mesh_guard(cfg->instance, std::move(shares));
  } catch (const std::exception& e) {
    QLOG("Could not bound the connections to the meshes: {}", e.what());
  }
}

}  // namespace

Task mesh_task(CfgRef cfg) {
  auto& state = MeshState::instance();
  for (;;) {
    {
      auto g = co_await state.lock();
      if (state.map()) break;
    }
    co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
  }
  QLOG("Received initial mesh map, stating http & https mesh");
  co_await bound_senders_here(cfg);
  auto accept_on = MeshLoops::instance().acceptor().executor();
  auto http_listener =
      quarloshared::spawn_scoped(accept_on, "http", run_listener(mesh_http_listener(cfg), "HTTP"));
  auto https_listener =
      quarloshared::spawn_scoped(accept_on, "https", run_listener(mesh_https_listener(cfg), "SSL"));
  co_await http_listener.join();
  co_await https_listener.join();
}

}  // namespace quarlod
