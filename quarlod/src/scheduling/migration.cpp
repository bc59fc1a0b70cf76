// The live move conductor: finds the node in maintenance and the move in flight
// from the pass's statistics, and takes the next step.

#include "quarlod/scheduling/migration.hpp"

#include <exception>
#include <optional>
#include <string>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;
using quarloshared::ClusterRuntimeConfig;
using quarloshared::MigrationStatus;
using quarloshared::UnitStatus;
using quarloshared::UnitType;
using State = quarloshared::MigrationStatus::State;

// How long a destination may wait for a guest while its source is busy with
// another move (one whose destination has gone): it then goes.
constexpr uint64_t kStuckTargetLimitSecs = 120;

std::string type_name(UnitType t) {
  return std::string(quarloshared::unit_type_name(t));
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const vavizeduzi::Error& err) {
    return err.text();
  } catch (const std::exception& err) {
    return err.what();
  }
}

bool is_vm(const WorkloadStats& w) {
  return w.unit_type == UnitType::VirtualMachine;
}

// The first node, in index order, that reports maintenance.
const NodeStats* find_source_node(const NodeStatsList& stats) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (node_stats_usable(stats, n) && stats[n]->maintenance) return &*stats[n];
  }
  return nullptr;
}

// The destination's instance of a migration started earlier.
const WorkloadStats* find_in_flight(const NodeStatsList& stats) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n) || stats[n]->maintenance) continue;
    for (const auto& w : stats[n]->workloads) {
      if (is_vm(w) && w.migrate_status) return &w;
    }
  }
  return nullptr;
}

const WorkloadStats* find_source_instance(const NodeStats& source, const WorkloadStats& target) {
  for (const auto& w : source.workloads) {
    if (is_vm(w) && w.unit_uuid == target.unit_uuid && w.instance == target.instance) return &w;
  }
  return nullptr;
}

RuntimeUnit runtime_unit(const HubUnit& unit, uint64_t instance, uint8_t node_index,
                         const ClusterRuntimeConfig& runtime_cfg) {
  return RuntimeUnit{unit, instance, node_index, runtime_cfg.container_cfg.images_on_shared};
}

// Per cent of the memory already sent; 0 before the total is known.
double percent_done(const quarloshared::MigrationRamStats& ram) {
  if (ram.total == 0) return 0.0;
  return (static_cast<double>(ram.total) - static_cast<double>(ram.remaining)) * 100.0 /
         static_cast<double>(ram.total);
}

bool configured(const ClusterCfg& cfg, uint8_t index) {
  return index < cfg.nodes.size();
}

// Runs one request of a stage: the failure's text, or nothing when it went through.
asio::awaitable<std::optional<std::string>> failure_of(asio::awaitable<void> request) {
  std::exception_ptr failure;
  try {
    co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::nullopt;
  co_return error_text(failure);
}

// Removes the given workloads, in this order.
template <typename... W>
asio::awaitable<void> drop(MigrationRequests& requests, const W&... workloads) {
  const std::vector<WorkloadStats> gone{workloads...};
  co_await requests.remove_units(gone);
}

// Steps of a migration whose destination instance `target` exists.
asio::awaitable<void> continue_migration(const ClusterCfg& cfg, const NodeStats& source_node,
                                         const WorkloadStats& target,
                                         const std::vector<HubUnit>& units,
                                         const ClusterRuntimeConfig& runtime_cfg,
                                         MigrationRequests& requests) {
  const HubUnit* unit = nullptr;
  for (const auto& u : units) {
    if (u.unit_uuid == target.unit_uuid) {
      unit = &u;
      break;
    }
  }
  if (unit == nullptr) co_return;
  if (target.status != UnitStatus::MigratingDst) co_return;

  const WorkloadStats* source = find_source_instance(source_node, target);
  if (source == nullptr) {
    QLOG("Source unit for [{}]({}) not found, can't continue migrating", target.unit_uuid,
         type_name(target.unit_type));
    co_await drop(requests, target);
    co_return;
  }

  const auto& mstat = *target.migrate_status;
  const std::string uuid = unit->unit_uuid;
  const std::string tname = type_name(unit->unit_type);
  switch (mstat.status.state) {
    case State::Completed: {
      const RuntimeUnit ru = runtime_unit(*unit, target.instance, target.node_index, runtime_cfg);
      if (auto failure = co_await failure_of(requests.vm_unpause(ru))) {
        co_await drop(requests, target, *source);
        QLOG("Unit [{}]({}) failed to continue due to: {}", uuid, tname, *failure);
        co_return;
      }
      co_await drop(requests, *source);
      QLOG("Done migrating unit [{}]({})", uuid, tname);
      co_return;
    }
    case State::Failed:
    case State::Cancelled: {
      // The source never handed its machine over: it keeps running and only
      // the half-built destination instance goes.
      const std::string why =
          mstat.status.state == State::Failed ? mstat.status.error : "migration cancelled";
      QLOG("Failed to finish migrating the unit [{}]({}) due to {}", uuid, tname, why);
      co_await drop(requests, target);
      co_return;
    }
    case State::Active:
      QLOG("Unit [{}]({}) migrating ({:.1f}% done) from node {} to node {}...", uuid, tname,
           percent_done(mstat.status.ram), source->node_index, target.node_index);
      co_return;
    case State::Setup:
      break;
    case State::None:
    case State::Cancelling:
      co_return;
  }

  // Setup. A source that is already sending was asked in an earlier pass; its
  // node would refuse a second request, which is no reason to give up. Its
  // send reaches this destination within moments; a destination that never
  // gets it goes, so that the source can be dealt with.
  if (source->status == UnitStatus::MigratingSrc) {
    const uint64_t now = vavizeduzi::time_util::unix_now_secs();
    if (now >= target.scheduled_at && now - target.scheduled_at > kStuckTargetLimitSecs) {
      QLOG("Unit [{}]({}) on node {} waited more than {} s for a source that does not send to it",
           uuid, tname, target.node_index, kStuckTargetLimitSecs);
      co_await drop(requests, target);
    }
    co_return;
  }
  for (uint8_t idx : {mstat.from_node_idx, mstat.to_node_idx}) {
    if (!configured(cfg, idx)) {
      QLOG("Migration of unit [{}]({}) names node {}, which is not a configured node", uuid, tname,
           idx);
      co_await drop(requests, target);
      co_return;
    }
  }
  const RuntimeUnit ru = runtime_unit(*unit, source->instance, source->node_index, runtime_cfg);
  const MigrateVirtualMachine opt{mstat.from_node_idx, mstat.to_node_idx, mstat.target_host,
                                  mstat.target_port};
  if (auto failure = co_await failure_of(requests.vm_migration(ru, opt))) {
    co_await drop(requests, target);
    QLOG("Failed to migrate the unit [{}]({}) due to {}", uuid, tname, *failure);
    co_return;
  }
  QLOG("Sending unit from node {} to node {} [{}]({})", source->node_index, target.node_index, uuid,
       tname);
}

// Prepares the move of the first movable virtual machine of the source node.
asio::awaitable<void> start_migration(const ClusterCfg& cfg, const NodeStatsList& stats,
                                      const NodeStats& source_node,
                                      const std::vector<HubUnit>& units,
                                      const ClusterRuntimeConfig& runtime_cfg,
                                      const PlacementPlan& plan, MigrationRequests& requests) {
  const WorkloadStats* source = nullptr;
  // A source that is paused after a move is not moved again.
  for (const auto& w : source_node.workloads) {
    if (w.per_cluster_cnt != 0 && is_vm(w) && w.status == UnitStatus::Running) {
      source = &w;
      break;
    }
  }
  if (source == nullptr) co_return;

  const HubUnit* unit = nullptr;
  for (const auto& u : units) {
    if (u.unit_uuid == source->unit_uuid && u.version == source->unit_version) {
      unit = &u;
      break;
    }
  }
  if (unit == nullptr) {
    QLOG("Hub unit not found for {}", source->unit_uuid);
    co_return;
  }
  const std::string uuid = unit->unit_uuid;
  const std::string tname = type_name(unit->unit_type);

  // The destination's address comes from its node record: a node without one
  // cannot receive the machine.
  std::optional<uint8_t> dest = choose_node(stats, plan.to_schedule, *unit);
  if (dest && (!configured(cfg, *dest) || cfg.nodes[*dest].backend_ips.empty())) dest.reset();
  if (!dest) {
    QLOG("Can't decide ideal migration node for [{}]({})", uuid, tname);
    co_await drop(requests, *source);
    co_return;
  }

  uint64_t port = 0;
  bool have_port = false;
  try {
    port = co_await requests.free_migration_port(*dest);
    have_port = true;
  } catch (...) {
  }
  if (!have_port) {
    QLOG("Can't decide ideal port on destination node for [{}]({})", uuid, tname);
    co_await drop(requests, *source);
    co_return;
  }

  const RuntimeUnit ru = runtime_unit(*unit, source->instance, *dest, runtime_cfg);
  const MigrateVirtualMachine opt{source->node_index, *dest,
                                  cfg.nodes[*dest].backend_ips.front().address().to_string(), port};
  if (auto failure = co_await failure_of(requests.vm_migration_target(ru, opt))) {
    QLOG("Could not prepare the unit for migration on destination node {} due to: {}", *dest,
         *failure);
    co_await drop(requests, *source);
    co_return;
  }
  QLOG("Creating a unit to migrate on for [{}]({}) to node {}", uuid, tname, *dest);
}

bool all_nodes_answered(const NodeStatsList& stats) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n)) return false;
  }
  return true;
}

// A source left paused by a move whose destination holds no guest (its QEMU
// ended or was never there) continues the guest itself; the paused source is
// the only copy. Only when every node answered: an unanswered one may hold it.
asio::awaitable<bool> resume_orphaned_sources(const NodeStatsList& stats,
                                              const std::vector<HubUnit>& units,
                                              const ClusterRuntimeConfig& runtime_cfg,
                                              MigrationRequests& requests) {
  if (!all_nodes_answered(stats)) co_return false;
  bool acted = false;
  for (size_t n = 0; n < stats.size(); ++n) {
    for (const auto& w : stats[n]->workloads) {
      if (!is_vm(w) || w.status != UnitStatus::MigratingSrc) continue;
      bool elsewhere = false;
      for (size_t m = 0; m < stats.size() && !elsewhere; ++m) {
        if (m == n) continue;
        for (const auto& o : stats[m]->workloads) {
          if (o.unit_uuid == w.unit_uuid && o.instance == w.instance) elsewhere = true;
        }
      }
      if (elsewhere) continue;
      const HubUnit* unit = nullptr;
      for (const auto& u : units) {
        if (u.unit_uuid == w.unit_uuid) unit = &u;
      }
      if (unit == nullptr) continue;
      const RuntimeUnit ru = runtime_unit(*unit, w.instance, w.node_index, runtime_cfg);
      const std::string tname = type_name(unit->unit_type);
      // A source that cannot continue (yet) holds up no other move.
      if (auto failure = co_await failure_of(requests.vm_unpause(ru))) {
        QLOG("Could not continue unit [{}]({}) on node {}: {}", w.unit_uuid, tname, w.node_index,
             *failure);
        continue;
      }
      acted = true;
      QLOG("No node holds the guest of unit [{}]({}): it continues on its source, node {}",
           w.unit_uuid, tname, w.node_index);
    }
  }
  co_return acted;
}

}  // namespace

asio::awaitable<void> vm_migration_step(const ClusterCfg& cfg, const NodeStatsList& stats,
                                        const std::vector<HubUnit>& units,
                                        const ClusterRuntimeConfig& runtime_cfg,
                                        const PlacementPlan& plan, MigrationRequests& requests) {
  if (units.empty()) co_return;
  if (co_await resume_orphaned_sources(stats, units, runtime_cfg, requests)) co_return;
  const NodeStats* source_node = find_source_node(stats);
  if (source_node == nullptr) co_return;
  if (const WorkloadStats* target = find_in_flight(stats)) {
    co_await continue_migration(cfg, *source_node, *target, units, runtime_cfg, requests);
  } else {
    co_await start_migration(cfg, stats, *source_node, units, runtime_cfg, plan, requests);
  }
}

}  // namespace quarlod
