#pragma once
// The leader's conductor of live virtual-machine moves off the first node in
// maintenance. It keeps no state: every call reads how far the migration has
// come from the pass's node statistics and does the one next thing.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/scheduling/placement.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/migration_order.hpp"

namespace quarlod {

using quarloshared::MigrateVirtualMachine;

// The node requests the step sends. The daemon plugs in the node request
// client; tests plug in a fake. Each request logs its own failure and throws
// vavizeduzi::Error with its fixed text.
class MigrationRequests {
 public:
  virtual ~MigrationRequests() = default;
  // request_free_migration_port to `node_index`; the port of the reply.
  virtual boost::asio::awaitable<uint64_t> free_migration_port(uint8_t node_index) = 0;
  // request_vm_migration_target, request_vm_migration and request_vm_unpause
  // go to the node named by the unit's node_index.
  virtual boost::asio::awaitable<void> vm_migration_target(const RuntimeUnit& unit,
                                                           const MigrateVirtualMachine& opt) = 0;
  virtual boost::asio::awaitable<void> vm_migration(const RuntimeUnit& unit,
                                                    const MigrateVirtualMachine& opt) = 0;
  virtual boost::asio::awaitable<void> vm_unpause(const RuntimeUnit& unit) = 0;
  // remove_unit for each workload in order, to the node that reported it;
  // failures are logged and never thrown.
  virtual boost::asio::awaitable<void> remove_units(
      const std::vector<WorkloadStats>& workloads) = 0;
};

// Advances at most one migration by one stage. `stats` has one entry per
// configured node; `units` is the known-unit list; `plan` only serves the
// choice of a destination. Every outcome is logged; nothing is thrown.
boost::asio::awaitable<void> vm_migration_step(
    const quarloshared::ClusterCfg& cfg, const NodeStatsList& stats,
    const std::vector<HubUnit>& units, const quarloshared::ClusterRuntimeConfig& runtime_cfg,
    const PlacementPlan& plan, MigrationRequests& requests);

}  // namespace quarlod
