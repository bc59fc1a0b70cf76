#pragma once
// The node's workload table: the unit instances the leader placed on this
// node, with their run record, host port, status and migration order. One per
// process, never written to disk. Every party that starts, stops or reports a
// workload meets here: the node API adds entries and asks for removals, the
// process monitor starts what is Scheduled or has ended, the runners write
// what their process does, and node statistics read a snapshot.
//
// Every operation takes the table's own lock for its one step and releases it
// before returning; no caller holds it across two operations.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarloshared/async_sync.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/migration_order.hpp"
#include "quarloshared/migration_status.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/unit_kinds.hpp"

namespace quarlod {

using quarloshared::UnitStatus;

struct WorkloadEntry {
  quarloshared::RuntimeUnit unit;
  std::vector<uint16_t> ports;  // exactly one, reserved by add() until the entry leaves the table
  std::optional<quarloshared::MigrateVirtualMachine> migrate_opt;
  uint64_t scheduled_at = 0;  // Unix seconds
  UnitStatus status = UnitStatus::Scheduled;

  // The entry's key: workload_instance_name of its unit.
  std::string name() const;
  bool operator==(const WorkloadEntry&) const = default;
};

// One entry of WorkloadTable::snapshot: the copy and, for an entry with a
// migration order, its migration progress.
struct WorkloadSnapshot {
  WorkloadEntry entry;
  std::optional<quarloshared::UnitMigrateStatus> migrate_status;
};

class WorkloadTable {
 public:
  explicit WorkloadTable(quarloshared::PortMgr& ports = quarloshared::PortMgr::instance());
  WorkloadTable(const WorkloadTable&) = delete;
  WorkloadTable& operator=(const WorkloadTable&) = delete;

  // The process-wide table, made empty on first use and never destroyed.
  static WorkloadTable& instance();

  // Adds a Scheduled entry holding one newly reserved port. Throws
  // vavizeduzi::Error "Unable To Add Workload" for a name already in the table
  // (reserving nothing) and the port manager's "No free ports available in
  // range {}-{}" (the table unchanged).
  boost::asio::awaitable<void> add(quarloshared::RuntimeUnit unit,
                                   std::optional<quarloshared::MigrateVirtualMachine> migrate_opt);
  // Unknown (logged) when there is no such entry.
  boost::asio::awaitable<UnitStatus> get_status(std::string name);
  // Throws "Unable to set status" (logged) when there is no such entry.
  boost::asio::awaitable<void> set_status(std::string name, UnitStatus status);
  // Empty (logged) when there is no such entry.
  boost::asio::awaitable<std::vector<uint16_t>> get_ports(std::string name);
  boost::asio::awaitable<void> clear_migrate(std::string name);
  // Deletes the entry; the others keep their order. Releases no port.
  boost::asio::awaitable<void> remove(std::string name);

  // Copies of every entry in table order.
  boost::asio::awaitable<std::vector<WorkloadEntry>> entries();
  // Copies of every entry in table order; an entry with a migration order gets
  // its progress, "none" when its virtual machine cannot be asked.
  boost::asio::awaitable<std::vector<WorkloadSnapshot>> snapshot();

  // --- used by the process monitor and its runners ---

  // Writes `status` unless the entry waits for its removal: a start or end
  // status must never hide a removal request. Returns the status found
  // (Unknown, logged as set_status does, when there is no entry).
  boost::asio::awaitable<UnitStatus> advance_status(std::string name, UnitStatus status);
  // Ends a removal: takes the entry out of the table and hands its ports back
  // to the port manager. False when there was no entry.
  boost::asio::awaitable<bool> complete_removal(std::string name);
  // The same, only while the entry is RemoveRequested and no runner owns it.
  boost::asio::awaitable<bool> complete_unowned_removal(std::string name);

  // Runners count themselves as owners of their entry for as long as they
  // run, so the process monitor knows which removal requests nobody watches.
  void claim(const std::string& name);
  void disown(const std::string& name);
  bool owned(const std::string& name);

  quarloshared::PortMgr& port_mgr() { return ports_; }

 private:
  // The first entry named `name`, or end().
  std::vector<WorkloadEntry>::iterator find(const std::string& name);
  // Removes the entry and returns its ports; the table lock is held by the caller.
  std::optional<std::vector<uint16_t>> take_locked(const std::string& name);

  quarloshared::PortMgr& ports_;
  quarloshared::AsyncMutex mu_;
  std::vector<WorkloadEntry> entries_;
  std::mutex owners_mu_;
  std::map<std::string, int> owners_;
};

}  // namespace quarlod
