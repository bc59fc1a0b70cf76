#pragma once
// The leader's decision, once per hub pass, of which unit instances must
// exist on which node, which must be sent to a node and which running
// workloads must go. Pure apart from the version map the caller hands in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarloshared/async_sync.hpp"
#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/node_stats.hpp"
#include "quarloshared/planned_instance.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {

using quarloshared::HubUnit;
using quarloshared::NodeStats;
using quarloshared::PlannedInstance;
using quarloshared::RuntimeUnit;
using quarloshared::WorkloadStats;

// One entry per configured node in index order; empty for a node that did not answer.
using NodeStatsList = std::vector<std::optional<NodeStats>>;

struct PlacementPlan {
  std::vector<PlannedInstance> assignments;  // every instance that is to exist after the pass
  std::vector<RuntimeUnit> to_schedule;      // sent with schedule_unit
  std::vector<WorkloadStats> to_remove;      // sent with remove_unit
};

// Node instances of node n are numbered 1000 * (n + 1) + j.
inline constexpr uint64_t kNodeInstanceBase = 1000;
// Instance counts above this would give two instances the same number.
inline constexpr uint64_t kMaxInstanceCount = kNodeInstanceBase;
// An older version is removed only once the newer one was seen longer ago.
inline constexpr std::chrono::seconds kOldVersionRemovalDelay{60};

// Mode 1 sends every cluster instance on every pass and removes other
// versions at once; mode 2 sends only what is missing and removes older
// versions after the delay.
enum class ProvisionMode : uint8_t { Always = 1, WhenMissing = 2 };
// /provision_mode of the unit's details: 1 selects Always, anything else WhenMissing.
ProvisionMode provision_mode(const HubUnit& unit);

// The highest version recorded per unit UUID and when it was recorded. The
// daemon keeps one for the life of the process behind unit_version_seen().mutex.
// An open-addressing table over one array of records: a pass looks up every
// listed unit once, with the hash it computed for the UUID already.
class UnitVersionSeen {
 public:
  struct Seen {
    uint64_t version = 0;
    vavizeduzi::Clock::MonoTime at;
  };
  // Valid until the next set.
  const Seen* find(std::string_view unit_uuid) const { return find(unit_uuid, hash(unit_uuid)); }
  void set(std::string_view unit_uuid, uint64_t version, vavizeduzi::Clock::MonoTime at) {
    set(unit_uuid, hash(unit_uuid), version, at);
  }
  size_t size() const { return records_.size(); }

  // The same with the UUID's hash(), for a caller that has it.
  static uint64_t hash(std::string_view unit_uuid);
  const Seen* find(std::string_view unit_uuid, uint64_t hash) const;
  void set(std::string_view unit_uuid, uint64_t hash, uint64_t version,
           vavizeduzi::Clock::MonoTime at);

 private:
  struct Record {
    std::string uuid;
    uint64_t hash = 0;
    Seen seen;
  };
  // The slot holding the UUID's record number + 1, or the empty slot where it would go.
  size_t slot_of(std::string_view unit_uuid, uint64_t hash) const;
  std::vector<Record> records_;
  std::vector<uint32_t>
      slots_;  // record number + 1; 0 is empty. A power of two, at most half full.
};

struct SharedUnitVersionSeen {
  quarloshared::AsyncMutex mutex;
  UnitVersionSeen seen;
};
// The process-wide map; hold its mutex around plan_instances.
SharedUnitVersionSeen& unit_version_seen();

// True when entry `position` is present and reports the index it was asked as.
bool node_stats_usable(const NodeStatsList& stats, size_t position);

// Empties every entry whose node_index is not its position in the list (a
// peer that claims another configured node's place, or one outside the
// configuration), logging each. Planning never trusts such an entry.
void drop_misplaced_node_stats(NodeStatsList& stats);

// The node for one more instance of `unit`: every usable node is scored with
// placement_score, counting as already assigned the entries of `planned` on
// that node; the smallest (count, load) wins, ties by lower index. Nothing
// when no node is admitted.
std::optional<uint8_t> choose_node(const NodeStatsList& stats,
                                   const std::vector<RuntimeUnit>& planned, const HubUnit& unit);

// The plan of one pass. `units` is the pass's unit list, `known_units` the
// full definitions looked up by (unit_uuid, version). Reads the monotonic
// time from vavizeduzi::clock() and records versions in `seen`, whose lock
// the caller holds.
PlacementPlan plan_instances(const NodeStatsList& stats, const std::vector<HubUnit>& units,
                             const std::vector<HubUnit>& known_units,
                             const quarloshared::ClusterRuntimeConfig& runtime_cfg,
                             UnitVersionSeen& seen);

}  // namespace quarlod
