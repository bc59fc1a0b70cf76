// The daemon's entry: loads the cluster configuration, starts every
// long-running task on one runtime and logs how each ended. Start-up order
// matters: storage is mounted before the tasks that serve units from it.

#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "quarlod/cli.hpp"
#include "quarlod/config_refresh.hpp"
#include "quarlod/election/cluster_ip_task.hpp"
#include "quarlod/election/cluster_task.hpp"
#include "quarlod/guard/port_guard.hpp"
#include "quarlod/logs/json_log_task.hpp"
#include "quarlod/logs/log_cleanup_task.hpp"
#include "quarlod/logs/node_log_metrics_task.hpp"
#include "quarlod/logs/node_log_upload_task.hpp"
#include "quarlod/mesh/listener.hpp"
#include "quarlod/mesh/state.hpp"
#include "quarlod/node_api/http_task.hpp"
#include "quarlod/scheduling/hub_task.hpp"
#include "quarlod/scheduling/reboot_task.hpp"
#include "quarlod/sighup_task.hpp"
#include "quarlod/storage/blockserver_task.hpp"
#include "quarlod/storage/fs_mount_task.hpp"
#include "quarlod/storage/stale_mounts.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarlod/workloads/incoming_vms.hpp"
#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/system_info.hpp"
#include "quarloshared/task.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace {

using quarlod::CfgRef;
using quarloshared::spawn_scoped;
using Handle = quarloshared::TaskHandle<void>;

boost::asio::awaitable<void> ends_at_once() {
  co_return;
}

// What the node API's handlers reach: this node's workload table, its mesh
// state and its system snapshot.
quarlod::NodeApiDeps node_api_deps() {
  namespace asio = boost::asio;
  using quarlod::WorkloadTable;
  quarlod::NodeApiDeps deps;
  deps.workloads.add = [](quarloshared::RuntimeUnit unit) -> asio::awaitable<void> {
    co_await WorkloadTable::instance().add(std::move(unit), std::nullopt);
  };
  deps.workloads.request_remove = [](std::string name) -> asio::awaitable<void> {
    co_await WorkloadTable::instance().set_status(std::move(name),
                                                  quarlod::UnitStatus::RemoveRequested);
  };
  deps.workloads.stats = [](uint8_t) -> asio::awaitable<std::vector<quarloshared::WorkloadStats>> {
    std::vector<quarlod::WorkloadSnapshot> snap = co_await WorkloadTable::instance().snapshot();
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
  deps.mesh_map.store = [](quarloshared::MeshMap map, CfgRef cfg) -> asio::awaitable<void> {
    co_await quarlod::MeshState::instance().store(std::move(cfg), std::move(map));
  };
  deps.mesh_map.available = []() -> asio::awaitable<bool> {
    std::optional<quarlod::MeshRuntimeMap> m = co_await quarlod::mesh_map_snapshot();
    co_return m.has_value();
  };
  deps.system_info = []() -> asio::awaitable<nlohmann::json> {
    quarloshared::SystemInfo info = co_await quarloshared::gather_system_info();
    co_return info.to_json();
  };
  return deps;
}

// The outcome of every task in list form: Ok(()) or Err(reason).
boost::asio::awaitable<std::string> join_all(std::vector<Handle> handles) {
  std::vector<std::string> outcomes;
  for (auto& h : handles) {
    try {
      co_await h.join();
      outcomes.push_back(vavizeduzi::ok("()"));
    } catch (const std::exception& e) {
      outcomes.push_back(vavizeduzi::err(vavizeduzi::debug_str(e.what())));
    } catch (...) {
      outcomes.push_back(vavizeduzi::err("\"unknown failure\""));
    }
  }
  co_return vavizeduzi::debug_list(outcomes);
}

std::vector<std::string> own_mount_points(const quarloshared::ClusterCfg& cfg) {
  std::vector<std::string> out{cfg.cluster_storage};
  if (const auto* q = cfg.shared_storage.quarlofs()) out.push_back(q->mount_point);
  if (const auto* n = cfg.shared_storage.nfs()) out.push_back(n->mount_point);
  return out;
}

// Returns the process's exit status when start-up fails; throws when the
// SIGHUP stream cannot be created.
boost::asio::awaitable<int> async_main(std::optional<uint8_t> node_index, std::string instance) {
  // First, before the refresh waits for the hub and before any step that can
  // fail: no local user or container passes as this node meanwhile, nor
  // while a failed start leaves the node down.
  co_await quarlod::install_early_guard(instance, node_index);
  co_await quarlod::drop_left_over_cluster_ip(instance, node_index);
  co_await quarlod::refresh_cluster_config_from_hub(instance);

  CfgRef cfg;
  try {
    auto loaded = co_await quarloshared::load_cluster_config(instance, node_index);
    cfg = std::make_shared<const quarloshared::ClusterCfg>(std::move(loaded));
  } catch (const std::exception& e) {
    QLOG("Could not load cluster config: {}", e.what());
    co_return 1;
  }
  quarloshared::logger_configure(cfg->log_dir, cfg->start_tstamp);
  QLOG("Running on node: {}/{} | Node placement mask: {}/{}", cfg->local_node.index,
       cfg->local_node.node_uuid, cfg->local_node.placement_tag_mask,
       vavizeduzi::debug_str_list(cfg->local_node.placement_tag_names));
  QLOG("{}", cfg->text());

  uint16_t backend_port = cfg->local_node.backend_ips.front().port();
  bool in_use = co_await quarloshared::port_in_use(backend_port);
  if (in_use) {
    QLOG("Backend Port {} already in use", backend_port);
    co_return 1;
  }

  // Before the node API takes requests, and before the guard's chains are
  // replaced (a family the cluster file no longer has loses its chains, and
  // with them the rules that keep a waiting QEMU's listener to its source):
  // a QEMU the last run left waiting for a guest is ended, one whose guest
  // has arrived is taken over. Whatever else this start ends of the last run
  // leaves these running.
  const std::set<pid_t> taken_over_qemus = co_await quarlod::end_left_waiting_vms(cfg);

  // Before anything listens: without the guard every local user could pass as this node.
  // The chains outlive the daemon (the workloads do too); this start replaces them.
  try {
    co_await quarlod::install_port_guard(*cfg);
  } catch (const std::exception& e) {
    QLOG("Could not guard the node's ports: {}", e.what());
    co_return 1;
  }
  // Before anything is started again: what the last run left running would
  // run twice (and a unit removed meanwhile would never stop).
  co_await quarlod::end_leftovers(cfg->instance, taken_over_qemus);

  std::optional<Handle> blockserver;
  if (cfg->blockserver) {
    blockserver = spawn_scoped("blockserver", quarlod::blockserver_task(*cfg->blockserver, cfg));
    co_await quarloshared::daemon_wait(std::chrono::seconds(2));
  } else {
    quarlod::log_blockserver_skipped();
  }

  co_await quarlod::clean_stale_mounts(own_mount_points(*cfg));

  std::optional<Handle> fs_mount;
  if (!cfg->shared_storage.is_none()) {
    fs_mount = spawn_scoped("fs_mount", quarlod::fs_mount_task(cfg));
    co_await quarloshared::daemon_wait(std::chrono::seconds(2));
  }

  // Puts back what a reload of the packet filter takes away.
  Handle port_guard = spawn_scoped("port_guard", quarlod::port_guard_task(cfg));

  quarlod::NodeApiDeps api_deps = node_api_deps();
  Handle http = spawn_scoped("http", quarlod::http_task(cfg, std::move(api_deps)));
  Handle hub = spawn_scoped("hub", quarlod::hub_task(cfg));
  Handle cluster = spawn_scoped("cluster", quarlod::cluster_task(cfg));
  Handle cluster_ip;
  if (cfg->cluster_ip) {
    cluster_ip = spawn_scoped("cluster_ip", quarlod::cluster_ip_task(cfg, *cfg->cluster_ip));
  } else {
    quarlod::log_cluster_ip_skipped();
    cluster_ip = quarloshared::spawn(ends_at_once());
  }
  Handle proc_mon = spawn_scoped("proc_mon", quarlod::proc_mon_task(cfg));

  // When this throws, the tasks above are left to run until the runtime stops.
  auto ex = co_await boost::asio::this_coro::executor;
  auto signals = quarlod::make_sighup_stream(quarloshared::base_executor(ex));
  Handle sighup = spawn_scoped("sighup", quarlod::sighup_task(std::move(signals)));

  Handle mesh = spawn_scoped("mesh", quarlod::mesh_task(cfg));
  co_await quarloshared::daemon_wait(std::chrono::seconds(10));
  Handle reboot = spawn_scoped("reboot", quarlod::reboot_task(cfg, std::chrono::seconds(10)));
  Handle metrics = spawn_scoped("node_log_metrics", quarlod::node_log_metrics_task(cfg));
  Handle upload =
      spawn_scoped("node_log_upload", quarlod::node_log_upload_task(cfg, cfg->log_max_upload_size));
  Handle cleanup = spawn_scoped("log_cleanup", quarlod::log_cleanup_task(cfg));
  Handle json_log = spawn_scoped("json_log", quarlod::json_log_task(cfg));

  std::vector<Handle> handles{http, cluster, cluster_ip, hub,    sighup,  proc_mon,
                              mesh, reboot,  metrics,    upload, cleanup, json_log};
  if (blockserver) handles.push_back(*blockserver);
  if (fs_mount) handles.push_back(*fs_mount);
  handles.push_back(port_guard);
  std::string outcomes = co_await join_all(std::move(handles));
  QLOG("Exiting quarlod: {}", outcomes);
  co_return 0;
}

int daemon_main(int argc, char** argv) {
  // The mesh's threads take and free buffers of tens of KiB (TLS records,
  // requests, answers) thousands of times a second. glibc would hand the
  // freed top of each heap back to the system and fault it in again, and each
  // hand-back flushes the page tables on every processor the daemon runs on.
  // Fixed thresholds keep a few MiB per heap instead.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  quarlod::hold_early_sighup();
  quarlod::DaemonArgs args;
  if (auto status = quarlod::parse_daemon_args(argc, argv, args)) return *status;

  std::optional<quarloshared::Runtime> runtime;
  try {
    runtime.emplace(quarloshared::Runtime::default_threads());
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  int status = 0;
  try {
    status = runtime->block_on(async_main(args.node_index, args.instance));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    status = 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return daemon_main(argc, argv);
}
