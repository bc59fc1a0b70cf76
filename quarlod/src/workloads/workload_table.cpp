// The workload table's operations; the contract is in workload_table.hpp.

#include "quarlod/workloads/workload_table.hpp"

#include <mutex>

#include "quarloshared/hub_unit.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/qmp.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::RuntimeUnit;
using quarloshared::unit_status_name;
using vavizeduzi::Error;

// Keeps the list of scheduled workloads, with their status, ports and optional migration, behind a
// lock that coroutines await. An entry enters through add with a port from the port manager, has
// its status moved on, and leaves through one of the removal calls. A separate count of owners per
// name sits under its own plain mutex and decides whether complete_unowned_removal may act.
std::string WorkloadEntry::name() const {
  return quarloshared::workload_instance_name(unit);
}

WorkloadTable::WorkloadTable(quarloshared::PortMgr& ports) : ports_(ports) {}

WorkloadTable& WorkloadTable::instance() {
  // Allocated once and never deleted, so references to it stay valid even while other statics are
  // destroyed at exit.
  static WorkloadTable* table = new WorkloadTable();
  return *table;
}

// Callers hold mu_, and must not use the returned iterator after entries_ grows or shrinks.
std::vector<WorkloadEntry>::iterator WorkloadTable::find(const std::string& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name() == name) return it;
  }
  return entries_.end();
}

asio::awaitable<void> WorkloadTable::add(
    RuntimeUnit unit, std::optional<quarloshared::MigrateVirtualMachine> migrate_opt) {
  // Taken before unit is moved into the entry below.
  std::string name = quarloshared::workload_instance_name(unit);
  // Held across the port allocation too, so no second add of the same name can slip in between the
  // duplicate check and push_back.
  auto g = co_await mu_.lock();
  if (find(name) != entries_.end()) {
    QLOG("Trying to schedule already existing workload: {}", name);
    throw Error("Unable To Add Workload");
  }
  // The port manager's lock is only ever taken after the table's.
  uint16_t port = co_await ports_.allocate();
  WorkloadEntry e;
  e.unit = std::move(unit);
  e.ports = {port};
  e.migrate_opt = std::move(migrate_opt);
  e.scheduled_at = vavizeduzi::time_util::unix_now_secs();
  e.status = UnitStatus::Scheduled;
  entries_.push_back(std::move(e));
}

// The name is taken by value so that the coroutine owns it while it waits for the lock.
asio::awaitable<UnitStatus> WorkloadTable::get_status(std::string name) {
  auto g = co_await mu_.lock();
  auto it = find(name);
  if (it == entries_.end()) {
    QLOG("No status for {}", name);
    co_return UnitStatus::Unknown;
  }
  co_return it->status;
}

asio::awaitable<void> WorkloadTable::set_status(std::string name, UnitStatus status) {
  auto g = co_await mu_.lock();
  auto it = find(name);
  if (it == entries_.end()) {
    QLOG("Unable to set status for {} to {}", name, unit_status_name(status));
    throw Error("Unable to set status");
  }
  it->status = status;
}

// Returns the status found before the call, and leaves RemoveRequested in place: advancing such an
// entry to Scheduled changes nothing and returns RemoveRequested. set_status has no such guard and
// overwrites it. A missing entry gives Unknown instead of an exception.
asio::awaitable<UnitStatus> WorkloadTable::advance_status(std::string name, UnitStatus status) {
  auto g = co_await mu_.lock();
  auto it = find(name);
  if (it == entries_.end()) {
    QLOG("Unable to set status for {} to {}", name, unit_status_name(status));
    co_return UnitStatus::Unknown;
  }
  UnitStatus found = it->status;
  if (found != UnitStatus::RemoveRequested) it->status = status;
  co_return found;
}

asio::awaitable<std::vector<uint16_t>> WorkloadTable::get_ports(std::string name) {
  auto g = co_await mu_.lock();
  auto it = find(name);
  if (it == entries_.end()) {
    QLOG("No ports for {}", name);
    co_return std::vector<uint16_t>{};
  }
  co_return it->ports;
}

asio::awaitable<void> WorkloadTable::clear_migrate(std::string name) {
  auto g = co_await mu_.lock();
  for (auto& e : entries_) {
    if (e.name() == name) e.migrate_opt.reset();
  }
}

// Drops the entry without releasing its ports, unlike complete_removal; an absent name is ignored.
asio::awaitable<void> WorkloadTable::remove(std::string name) {
  auto g = co_await mu_.lock();
  std::erase_if(entries_, [&](const WorkloadEntry& e) { return e.name() == name; });
}

std::optional<std::vector<uint16_t>> WorkloadTable::take_locked(const std::string& name) {
  auto it = find(name);
  if (it == entries_.end()) return std::nullopt;
  // Copied first, because the erase invalidates the iterator.
  std::vector<uint16_t> ports = it->ports;
  std::erase_if(entries_, [&](const WorkloadEntry& e) { return e.name() == name; });
  return ports;
}

asio::awaitable<bool> WorkloadTable::complete_removal(std::string name) {
  std::optional<std::vector<uint16_t>> ports;
  {
    auto g = co_await mu_.lock();
    ports = take_locked(name);
  }
  // Of two racing callers only one gets the ports, so they are released once; the other returns
  // false.
  if (!ports) co_return false;
  co_await ports_.release(std::move(*ports));
  co_return true;
}

asio::awaitable<bool> WorkloadTable::complete_unowned_removal(std::string name) {
  std::optional<std::vector<uint16_t>> ports;
  {
    auto g = co_await mu_.lock();
    auto it = find(name);
    // Tested under the same lock hold that takes the entry, so its status cannot change in
    // between. owned() locks owners_mu_ inside mu_, so never wait for mu_ while holding
    // owners_mu_.
    if (it == entries_.end() || it->status != UnitStatus::RemoveRequested || owned(name))
      co_return false;
    ports = take_locked(name);
  }
  co_await ports_.release(std::move(*ports));
  co_return true;
}

asio::awaitable<std::vector<WorkloadEntry>> WorkloadTable::entries() {
  auto g = co_await mu_.lock();
  co_return entries_;
}

asio::awaitable<std::vector<WorkloadSnapshot>> WorkloadTable::snapshot() {
  std::vector<WorkloadSnapshot> out;
  {
    auto g = co_await mu_.lock();
    out.reserve(entries_.size());
    // Copies the entries, so the loop below works on data that later table changes cannot touch.
    for (const auto& e : entries_) out.push_back(WorkloadSnapshot{e, std::nullopt});
  }
  // Asked outside the table lock: a slow QEMU must not hold up the table.
  for (auto& s : out) {
    if (!s.entry.migrate_opt) continue;
    const auto& m = *s.entry.migrate_opt;
    quarloshared::UnitMigrateStatus st;
    st.to_node_idx = m.to_node_idx;
    st.from_node_idx = m.from_node_idx;
    st.target_host = m.target_host;
    st.target_port = m.target_port;
    try {
      vm::Qmp q = co_await vm::vm_qmp_lookup(s.entry.name());
      st.status = co_await q.query_migrate();
    } catch (const std::exception&) {
      // One unreachable VM reports no migration status rather than failing the whole snapshot.
      st.status = quarloshared::MigrationStatus::none();
    }
    s.migrate_status = std::move(st);
  }
  co_return out;
}

void WorkloadTable::claim(const std::string& name) {
  std::lock_guard lk(owners_mu_);
  ++owners_[name];
}

void WorkloadTable::disown(const std::string& name) {
  std::lock_guard lk(owners_mu_);
  auto it = owners_.find(name);
  // Two claims need two disowns: the count goes 2, 1, then 0 and is erased. The erase matters
  // because owned() tests only for presence. Disowning an unclaimed name does nothing.
  if (it != owners_.end() && --it->second <= 0) owners_.erase(it);
}

bool WorkloadTable::owned(const std::string& name) {
  std::lock_guard lk(owners_mu_);
  return owners_.count(name) != 0;
}

}  // namespace quarlod
