// The node API's listener on the node's first backend address, and the slots
// that give the API the workload table and the system snapshot; the slots are
// installed before the first request can arrive.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "quarlod/mesh/state.hpp"
#include "quarlod/node_api/http_task.hpp"
#include "quarlod/node_api/node_api.hpp"
#include "quarlod/node_api/node_commands.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/cluster_node.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/system_info.hpp"

namespace quarlod {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The node API reaches the workload table and the system snapshot through its slots.
void install_runtime_slots() {
  WorkloadSlots w;
  w.add = [](quarloshared::RuntimeUnit unit) -> asio::awaitable<void> {
    co_await WorkloadTable::instance().add(std::move(unit), std::nullopt);
  };
  w.request_remove = [](std::string name) -> asio::awaitable<void> {
    co_await WorkloadTable::instance().set_status(std::move(name), UnitStatus::RemoveRequested);
  };
  w.stats = [](uint8_t) -> asio::awaitable<std::vector<quarloshared::WorkloadStats>> {
    std::vector<WorkloadSnapshot> snap = co_await WorkloadTable::instance().snapshot();
    std::vector<quarloshared::WorkloadStats> out;
    out.reserve(snap.size());
    for (auto& s : snap) {
      const quarloshared::HubUnit& u = s.entry.unit.unit;
      quarloshared::WorkloadStats w;
      w.unit_uuid = u.unit_uuid;
      w.unit_name = u.unit_name;
      w.unit_version = u.version;
      w.unit_type = u.unit_type;
      w.instance = s.entry.unit.instance;
      w.per_cluster_cnt = u.per_cluster_cnt;
      w.per_node_cnt = u.per_node_cnt;
      w.status = s.entry.status;
      w.scheduled_at = s.entry.scheduled_at;
      w.migrate_status = std::move(s.migrate_status);
      w.description = u.description;
      out.push_back(std::move(w));
    }
    co_return out;
  };
  install_workload_slots(std::move(w));
  install_system_info_slot([]() -> asio::awaitable<nlohmann::json> {
    quarloshared::SystemInfo info = co_await quarloshared::gather_system_info();
    co_return info.to_json();
  });
}

}  // namespace

Task http_task(CfgRef cfg) {
  install_runtime_slots();
  install_mesh_state();
  register_node_commands();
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
  co_await serve_node_api(acceptor, cfg, opts);
}

}  // namespace quarlod
