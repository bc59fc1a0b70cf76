// The node's store of dynamic units, the schedule-by-type command's change to it,
// and the leader's view of the workloads that are not dynamic.

#include "quarlod/scheduling/dyn_units.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::HubUnit;
using quarloshared::UnitType;
using vavizeduzi::time_util::unix_now_secs;

namespace {

// A unit UUID and version.
using Key = std::pair<std::string_view, uint64_t>;
// Both parts go into the hash, so two versions of one unit are separate entries in the set. The
// version's hash is multiplied by a large odd constant first, which spreads small version numbers
// over the high bits before the XOR.
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    return std::hash<std::string_view>{}(k.first) ^
           (std::hash<uint64_t>{}(k.second) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

DynUnitStore& dyn_unit_store() {
  static auto* store = new DynUnitStore;  // process-wide, never destroyed
  return *store;
}

asio::awaitable<std::string> schedule_unit_by_type(
    DynUnitStore& store, vavizeduzi::DynUnitType kind, uint64_t unit_type,
    const std::function<nlohmann::json()>& vm_details) {
  const std::string name = vavizeduzi::DynUnitType::describe(kind).name;
  if (unit_type == 2) throw vavizeduzi::Error("Not implemented yet");
  if (unit_type != 3) throw vavizeduzi::Error("Unsupported unit type");
  // The type checks and vm_details() both come before the lock, so a refused type or a throwing
  // callback leaves the store unchanged.
  HubUnit unit =
      HubUnit::new_dynamic(std::nullopt, name, UnitType::VirtualMachine, 1, vm_details());

  auto guard = co_await store.mutex.lock();
  // The first unit of a kind creates its entry here. The timestamp belongs to the whole entry, so
  // adding one unit also renews the units already held under that kind.
  DynUnitEntry& entry = store.entries[kind.value()];
  entry.updated_at = unix_now_secs();
  entry.units.push_back(unit);
  QLOG("Added dynamic unit {} from managed workload {}", unit.unit_uuid, unit.unit_name);
  co_return unit.unit_uuid;
}

// Returns true while the grace period runs; the store and both lists are then untouched, and
// hub_pass keeps dynamic workloads out of its removals.
asio::awaitable<bool> dyn_units_step(DynUnitStore& store, uint64_t leader_since_secs,
                                     std::vector<HubUnit>& pass_units,
                                     std::vector<HubUnit>& known_units) {
  // Unsigned on purpose: a leader-since time in the future ends the grace period.
  const uint64_t leading_for = unix_now_secs() - leader_since_secs;
  if (leading_for < kDynUnitGraceSecs) {
    QLOG("Grace period active, skipping dynamic units ({}s remaining)",
         kDynUnitGraceSecs - leading_for);
    co_return true;
  }

  auto guard = co_await store.mutex.lock();
  const uint64_t now = unix_now_secs();
  // An entry expires whole, at exactly kDynUnitStaleSecs of age or later. The first test keeps the
  // unsigned subtraction from wrapping when the clock reads less than that limit.
  std::erase_if(store.entries, [now](const auto& kv) {
    return now >= kDynUnitStaleSecs && kv.second.updated_at <= now - kDynUnitStaleSecs;
  });

  std::set<std::string, std::less<>> stored;
  for (const auto& [kind, entry] : store.entries) {
    for (const auto& u : entry.units) stored.insert(u.unit_uuid);
  }
  // Dynamic units that expired leave the known list as well; units with other UUIDs are not
  // touched. This must run before the early return below, or an emptied store would leave its old
  // units known.
  std::erase_if(known_units, [&](const HubUnit& u) {
    return quarloshared::is_dyn_unit_uuid(u.unit_uuid) && !stored.contains(u.unit_uuid);
  });

  size_t stored_units = 0;
  for (const auto& [kind, entry] : store.entries) stored_units += entry.units.size();
  if (stored_units == 0) co_return false;
  // Keys are views into known_units, which must not move while they are in use,
  // and into the store's units.
  known_units.reserve(known_units.size() + stored_units);
  std::unordered_set<Key, KeyHash> known;
  known.reserve(known_units.size() + stored_units);
  for (const auto& k : known_units) known.emplace(k.unit_uuid, k.version);
  for (const auto& [kind, entry] : store.entries) {
    for (const auto& u : entry.units) {
      pass_units.push_back(u);
      // A unit stored since an earlier pass is already known, so it joins only this pass's list; a
      // new UUID and version pair joins both.
      if (known.emplace(u.unit_uuid, u.version).second) known_units.push_back(u);
    }
  }
  co_return false;
}

std::vector<quarloshared::WorkloadStats> collect_non_dyn_workloads(
    const std::vector<quarloshared::WorkloadStats>& workloads) {
  std::vector<quarloshared::WorkloadStats> out;
  for (const auto& w : workloads) {
    if (!quarloshared::is_dyn_unit_uuid(w.unit_uuid)) out.push_back(w);
  }
  return out;
}

}  // namespace quarlod
