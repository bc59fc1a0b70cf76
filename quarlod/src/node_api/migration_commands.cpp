// The node API commands of a live virtual-machine move.

#include <set>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "quarlod/node_api/migration_commands.hpp"
#include "quarlod/workloads/proc_mon_task_vm.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/qmp.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;
using quarloshared::MigrateVirtualMachine;
using quarloshared::RuntimeUnit;
using vavizeduzi::Error;

namespace {

json member_or_null(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

std::string reader_error(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain_text();
  return e.what();
}

// A waiting QEMU listens on the port, and its listener's rules open it: any
// other port would open another listener (the block server's, the node API)
// to the source, or QEMU would take a port its rules never name.
bool in_migration_range(uint64_t port) {
  return port >= kFirstMigrationPort && port <= kLastMigrationPort;
}

std::string port_refusal(std::string_view what, uint64_t port) {
  return fmt::format("{}: the target port {} is outside the migration ports {} to {}", what, port,
                     kFirstMigrationPort, kLastMigrationPort);
}

// Reads one member of a request; an unreadable one is logged with `context` and
// refused with `refusal`.
template <class T>
T read_member(const json& body, const char* key, std::string_view context, std::string_view what,
              const char* refusal) {
  try {
    return T::from_json(member_or_null(body, key));
  } catch (const std::exception& e) {
    QLOG("{}, could not get {}: {}", context, what, reader_error(e));
    throw Error(refusal);
  }
}

// The QMP exchange of one command; QEMU's refusal is thrown with its description.
asio::awaitable<void> qmp_command(const std::string& name, vm::QmpCommand cmd) {
  vm::Qmp q = co_await vm::vm_qmp_lookup(name);
  std::string line = co_await q.execute(std::move(cmd));
  (void)vm::qmp_parse_reply(line);
}

// The leader found no node holding the guest of a source left paused: its
// QEMU continues it. Only once it sends no more: a migration still under way
// may yet hand the guest over.
asio::awaitable<void> resume_source(const std::string& name) {
  using State = quarloshared::MigrationStatus::State;
  vm::Qmp q = co_await vm::vm_qmp_lookup(name);
  const quarloshared::MigrationStatus st = co_await q.query_migrate();
  if (st.state != State::Completed && st.state != State::Failed && st.state != State::Cancelled) {
    throw Error(fmt::format("The virtual machine is still migrating: {}", st.text()));
  }
  // A failed or cancelled one runs again already.
  if (st.state == State::Completed) {
    vm::QmpCommand cont = vm::QmpCommand::of(vm::QmpCommand::Kind::Cont);
    co_await qmp_command(name, std::move(cont));
  }
  co_await WorkloadTable::instance().set_status(name, UnitStatus::Running);
  QLOG("Virtual machine unit {} continues here: its migration ended {} and no node holds its guest",
       name, st.text());
}

}  // namespace

asio::awaitable<json> cmd_request_free_migration_port(const json&, uint8_t, CfgRef cfg) {
  uint16_t port = co_await free_migration_port(*cfg);
  co_return json{{"port", port}};
}

asio::awaitable<json> cmd_request_vm_migration_target(const json& body, uint8_t, CfgRef) {
  RuntimeUnit unit = read_member<RuntimeUnit>(body, "unit", "Could not create vm migration target",
                                              "RuntimeUnit", "Unable to create vm target unit");
  MigrateVirtualMachine order = read_member<MigrateVirtualMachine>(
      body, "migrate_opt", "Could not create vm migration target", "MigrateVirtualMachineInfo",
      "Unable to create vm target unit");
  // A fresh copy of the image under the guest's live memory would corrupt
  // its file systems: only a disk both nodes share can move.
  if (!unit.images_on_shared) {
    const std::string name = quarloshared::workload_instance_name(unit);
    QLOG("Could not create vm migration target {}: its disk image is not on shared storage", name);
    throw Error("Unable to create vm target unit: its disk image is not on shared storage");
  }
  if (!in_migration_range(order.target_port)) {
    const std::string name = quarloshared::workload_instance_name(unit);
    QLOG("Could not create vm migration target {}: port {} is not a migration port", name,
         order.target_port);
    throw Error(port_refusal("Unable to create vm target unit", order.target_port));
  }
  co_await WorkloadTable::instance().add(std::move(unit), std::move(order));
  co_return json::object();
}

asio::awaitable<json> cmd_request_vm_migration(const json& body, uint8_t, CfgRef cfg) {
  RuntimeUnit unit = read_member<RuntimeUnit>(body, "unit", "Could not request vm migration",
                                              "RuntimeUnit", "Unable to request vm migration");
  MigrateVirtualMachine order =
      read_member<MigrateVirtualMachine>(body, "migrate_opt", "Could not request vm migration",
                                         "migrate options", "Unable to request vm migration unit");
  const std::string name = quarloshared::workload_instance_name(unit);
  // Guest memory goes to a node of this cluster, never to any address a request names.
  if (!migration_target_is_backend(*cfg, order)) {
    QLOG("Could not request vm migration of {}: {} is not a backend address of node {}", name,
         order.target_host, order.to_node_idx);
    throw Error(
        "Unable to request vm migration: the target is not a backend address of the destination "
        "node");
  }
  auto& table = WorkloadTable::instance();
  if (co_await table.get_status(name) != UnitStatus::Running) {
    throw Error("This virtual machine don't exist or isn't running");
  }
  if (!in_migration_range(order.target_port)) {
    QLOG("Could not request vm migration of {}: port {} is not a migration port", name,
         order.target_port);
    throw Error(port_refusal("Unable to request vm migration", order.target_port));
  }
  vm::QmpCommand migrate = vm::QmpCommand::migrate(order.tcp_uri());
  co_await qmp_command(name, std::move(migrate));
  co_await table.set_status(name, UnitStatus::MigratingSrc);
  co_return json::object();
}

asio::awaitable<json> cmd_request_vm_unpause(const json& body, uint8_t, CfgRef) {
  RuntimeUnit unit = read_member<RuntimeUnit>(body, "unit", "Could not unpause vm", "RuntimeUnit",
                                              "Unable to unpause unit");
  const std::string name = quarloshared::workload_instance_name(unit);
  auto& table = WorkloadTable::instance();
  const UnitStatus found = co_await table.get_status(name);
  if (found == UnitStatus::MigratingSrc) {
    co_await resume_source(name);
    co_return json::object();
  }
  if (found != UnitStatus::MigratingDst) {
    throw Error("Only VMs in migrating dst status support continue vm");
  }
  vm::QmpCommand cont = vm::QmpCommand::of(vm::QmpCommand::Kind::Cont);
  co_await qmp_command(name, std::move(cont));
  co_await table.set_status(name, UnitStatus::Running);
  log_vm_unpaused(name);
  co_return json::object();
}

asio::awaitable<uint16_t> free_migration_port(const quarloshared::ClusterCfg& cfg, uint16_t first) {
  // The waiting QEMU listens at the first back-end address. An incoming
  // machine that does not listen yet holds its port through its order.
  const asio::ip::address at = cfg.local_node.backend_ips.front().address();
  const std::vector<WorkloadEntry> entries = co_await WorkloadTable::instance().entries();
  std::set<uint64_t> promised;
  for (const auto& e : entries) {
    if (e.migrate_opt) promised.insert(e.migrate_opt->target_port);
  }
  for (uint32_t port = first; port <= kLastMigrationPort; ++port) {
    const auto p = static_cast<uint16_t>(port);
    if (promised.contains(port) || quarloshared::port_in_use_now(p) ||
        quarloshared::port_in_use_at(at, p))
      continue;
    co_return p;
  }
  throw Error(fmt::format("No free migration port from {} to {}", first, kLastMigrationPort));
}

bool migration_target_is_backend(const quarloshared::ClusterCfg& cfg,
                                 const MigrateVirtualMachine& m) {
  boost::system::error_code ec;
  auto want = asio::ip::make_address(m.target_host, ec);
  if (ec) return false;
  for (const auto& n : cfg.nodes) {
    if (n.index != m.to_node_idx) continue;
    for (const auto& a : n.backend_ips) {
      if (a.address() == want) return true;
    }
  }
  return false;
}

}  // namespace quarlod
