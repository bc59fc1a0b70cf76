#pragma once
// The node API commands of a live virtual-machine move: a free port and an
// incoming machine on the destination, the send on the source, the
// continue on the destination.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quarlod/guard/port_guard.hpp"
#include "quarlod/node_api/command_table.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/migration_order.hpp"

namespace quarlod {

// The handlers of request_free_migration_port, request_vm_migration_target,
// request_vm_migration and request_vm_unpause.
NodeCommandFn cmd_request_free_migration_port;
NodeCommandFn cmd_request_vm_migration_target;
NodeCommandFn cmd_request_vm_migration;
NodeCommandFn cmd_request_vm_unpause;

// The lowest port from `first` up that a listener can take now on loopback
// and at this node's first back-end address, where the waiting QEMU listens,
// and that no incoming machine of the workload table has been given. Throws
// when every one up to kLastMigrationPort is taken.
boost::asio::awaitable<uint16_t> free_migration_port(const quarloshared::ClusterCfg& cfg,
                                                     uint16_t first = kFirstMigrationPort);

// Whether the order's target_host is a backend address of its to_node_idx:
// guest memory goes only to a node of this cluster.
bool migration_target_is_backend(const quarloshared::ClusterCfg& cfg,
                                 const quarloshared::MigrateVirtualMachine& m);

}  // namespace quarlod
