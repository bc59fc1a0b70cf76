// The node API's listener on the node's first backend address.

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "quarlod/node_api/http_task.hpp"
#include "quarlod/node_api/node_api.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Task http_task(CfgRef cfg, NodeApiDeps deps) {
  // Shared with each connection, which may end after the listener.
  auto shared_deps = std::make_shared<const NodeApiDeps>(std::move(deps));
  const uint16_t port = cfg->local_node.backend_ips.front().port();
  auto ex = co_await asio::this_coro::executor;
  // A failed bind ends the task with its error.
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::address_v4::any(), port);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  QLOG("Listening on http://{}", quarloshared::sockaddr_text(acceptor.local_endpoint()));
  NodeApiServerOptions opts;
  // Never below a second: a slow but live client still gets its request in.
  opts.idle_limit = std::max<std::chrono::nanoseconds>(
      quarloshared::scaled_duration(kNodeApiIdleLimit), std::chrono::seconds(1));
  co_await serve_node_api(acceptor, cfg, shared_deps, opts);
}

}  // namespace quarlod
