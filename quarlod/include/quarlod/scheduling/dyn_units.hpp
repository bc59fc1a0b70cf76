#pragma once
// Dynamic units: units a node creates itself through its node API, one list
// per managed workload type. The leader adds those of its own store to every
// hub pass once its grace period is over, and drops types not updated lately.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/async_sync.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/node_stats.hpp"
#include "vavizeduzi/dyn_unit_type.hpp"

namespace quarlod {

// A new leader leaves dynamic units alone this long: the nodes' own lists
// first have to reach it.
inline constexpr uint64_t kDynUnitGraceSecs = 150;
// A type whose entry has not changed for this long is dropped with its units.
inline constexpr uint64_t kDynUnitStaleSecs = 120;

struct DynUnitEntry {
  std::vector<quarloshared::HubUnit> units;  // in the order added
  uint64_t updated_at = 0;                   // Unix seconds of the last change
};

struct DynUnitStore {
  quarloshared::AsyncMutex mutex;
  std::map<vavizeduzi::DynUnitType::Value, DynUnitEntry> entries;  // guarded by mutex
};

// The process-wide store, created empty on first use.
DynUnitStore& dyn_unit_store();

// Adds a new dynamic unit of `unit_type` (3, VirtualMachine) for `kind` and
// returns its unit_uuid. `vm_details` makes the details of a new virtual
// machine; its exception is passed on. Throws vavizeduzi::Error "Not
// implemented yet" for 2 and "Unsupported unit type" for any other number,
// leaving the store untouched.
boost::asio::awaitable<std::string> schedule_unit_by_type(
    DynUnitStore& store, vavizeduzi::DynUnitType kind, uint64_t unit_type,
    const std::function<nlohmann::json()>& vm_details);

// The dynamic-unit step of a leader's pass. `leader_since_secs` is the
// cluster state's leader-since time in whole seconds. Within the grace period
// nothing changes and true is returned; otherwise stale entries are dropped,
// dynamic units no longer stored leave `known_units`, and every stored unit
// is appended to `pass_units` (and to `known_units` when new there).
boost::asio::awaitable<bool> dyn_units_step(DynUnitStore& store, uint64_t leader_since_secs,
                                            std::vector<quarloshared::HubUnit>& pass_units,
                                            std::vector<quarloshared::HubUnit>& known_units);

// Copies of the workloads whose unit is not dynamic, in order. A pass within
// the grace period filters its removals with it: the dynamic units are not in
// its unit list, yet their workloads must keep running.
std::vector<quarloshared::WorkloadStats> collect_non_dyn_workloads(
    const std::vector<quarloshared::WorkloadStats>& workloads);

}  // namespace quarlod
