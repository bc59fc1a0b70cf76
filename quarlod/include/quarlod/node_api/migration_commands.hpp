#pragma once
// The node API commands of a live virtual-machine move: a free port and an
// incoming machine on the destination, the send on the source, the
// continue on the destination.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quarlod/node_api/command_table.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/migration_order.hpp"

namespace quarlod {

// The first port probed for an incoming migration.
inline constexpr uint16_t kFirstMigrationPort = 12010;

// The handlers of request_free_migration_port, request_vm_migration_target,
// request_vm_migration and request_vm_unpause.
NodeCommandFn cmd_request_free_migration_port;
NodeCommandFn cmd_request_vm_migration_target;
NodeCommandFn cmd_request_vm_migration;
NodeCommandFn cmd_request_vm_unpause;

// The lowest port from `first` up that a listener can take now. Throws when
// every one up to 65535 is taken.
boost::asio::awaitable<uint16_t> free_migration_port(uint16_t first = kFirstMigrationPort);

// Whether the order's target_host is a backend address of its to_node_idx:
// guest memory goes only to a node of this cluster.
bool migration_target_is_backend(const quarloshared::ClusterCfg& cfg,
                                 const quarloshared::MigrateVirtualMachine& m);

}  // namespace quarlod
