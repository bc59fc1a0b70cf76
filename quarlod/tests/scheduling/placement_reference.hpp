/*
 * Builds a placement plan unit by unit: first the cluster instances, then the instances bound to
 * each node, then the surplus copies to remove. All three steps append to one plan, and node
 * choice counts the assignments already in it, so the order of units and steps shapes the result.
 * A sweep over the reported workloads then queues vanished units and outdated versions, and last
 * the version map takes in this pass's versions. The order of list entries and log lines is part
 * of the result.
 */
#pragma once
// The planning as first written: every question walks the whole report. It is
// plainly right and slow; the equivalence test holds the indexed planning to
// its every result and log line.

#include <algorithm>
#include <map>
#include <memory>

#include "quarlod/scheduling/placement.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod::reference {

// Declared ahead because plan_cluster_instances calls it before its definition. It reads only
// node_index from the planned entries, so any entry type with that field will do.
template <class Planned>
std::optional<uint8_t> reference_choose_node(const NodeStatsList& stats,
                                             const std::vector<Planned>& planned,
                                             const HubUnit& unit);

namespace detail {

// The first match wins when a definition is doubled. The pointer leads into known, so that vector
// must not change while it is in use. Each miss logs a line, and callers ask once per instance, so
// three instances without a definition give three lines.
inline const HubUnit* find_known(const std::vector<HubUnit>& known, const HubUnit& u) {
  for (const auto& k : known) {
    if (k.unit_uuid == u.unit_uuid && k.version == u.version) return &k;
  }
  QLOG("Unknown full unit: {}/{}", u.unit_uuid, u.version);
  return nullptr;
}

// Calls fn(workload, node stats) for every workload of every usable node,
// node after node in index order, each node's workloads in their order.
template <class F>
inline void for_each_workload(const NodeStatsList& stats, F&& fn) {
  for (size_t n = 0; n < stats.size(); ++n) {
    // This must come before the dereference, since a silent node has an empty slot. Nodes in
    // maintenance do pass, and plan_cluster_instances relies on seeing their workloads.
    if (!node_stats_usable(stats, n)) continue;
    for (const auto& w : stats[n]->workloads) fn(w, *stats[n]);
  }
}

// Matches the exact version, and only on usable nodes: an instance that runs solely on a silent
// node counts as not reported.
inline bool reported_anywhere(const NodeStatsList& stats, const std::string& uuid, uint64_t version,
                              uint64_t instance) {
  bool found = false;
  for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&) {
    found = found || (w.unit_uuid == uuid && w.unit_version == version && w.instance == instance);
  });
  return found;
}

// A plan entry with a definition of its own.
inline PlannedInstance own_copy(const RuntimeUnit& ru) {
  return PlannedInstance{std::make_shared<const HubUnit>(ru.unit), ru.instance, ru.node_index,
                         ru.images_on_shared};
}

// Keeps instance numbers apart. With 1500 per node cut to 1000, node 0 gets 1000 to 1999 and node
// 1 starts at 2000; cluster instances stay within 0 to 999.
inline uint64_t capped_count(const HubUnit& u, uint64_t count, std::string_view what) {
  if (count <= kMaxInstanceCount) return count;
  QLOG("Unit {}: {} {} is above {}, using {}", u.unit_uuid, what, count, kMaxInstanceCount,
       kMaxInstanceCount);
  return kMaxInstanceCount;
}

inline void plan_cluster_instances(const NodeStatsList& stats, const HubUnit& u, ProvisionMode mode,
                                   const std::vector<HubUnit>& known, bool images_on_shared,
                                   PlacementPlan& plan) {
  uint64_t count = capped_count(u, u.per_cluster_cnt, "per_cluster_cnt");
  for (uint64_t i = 0; i < count; ++i) {
    std::optional<uint8_t> host;
    bool drained = false;
    std::vector<const WorkloadStats*> copies;
    for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats& node) {
      if (w.unit_uuid != u.unit_uuid || w.instance != i) return;
      // A report of any version sets the host and the last one wins, so an instance running an old
      // version is updated where it is instead of being placed anew.
      host = w.node_index;
      // One copy on a node in maintenance is enough, whichever report comes last.
      drained = drained || node.maintenance;
      if (w.unit_version == u.version) copies.push_back(&w);
    });
    // The copy that the duplicate rule keeps is where the instance runs.
    if (copies.size() > 1 && std::none_of(copies.begin(), copies.end(), [](const WorkloadStats* w) {
          return w->migrate_status.has_value();
        })) {
      // Must order as remove_duplicates does, or the plan would assign the instance to a node
      // whose copy is being removed. Copies scheduled at 500, 900 and 100 on nodes 0, 1 and 2 give
      // node 1; on a tie the last reported stays.
      std::stable_sort(copies.begin(), copies.end(),
                       [](const WorkloadStats* a, const WorkloadStats* b) {
                         return a->scheduled_at < b->scheduled_at;
                       });
      host = copies.back()->node_index;
    }
    // A drained instance is neither sent nor assigned, so it does not count as load when later
    // instances choose a node.
    if (host && drained) continue;
    auto node = host ? host : reference_choose_node(stats, plan.assignments, u);
    if (!node) {
      QLOG("Placement failed for unit {}: required_placement_tags=0x{:x}", u.unit_uuid,
           u.required_placement_tags);
      continue;
    }
    // Looked up only once a node is found, so a failed placement logs its own line and not a
    // missing definition as well.
    const HubUnit* full = find_known(known, u);
    if (!full) continue;
    RuntimeUnit ru{*full, i, *node, images_on_shared};
    // Always sends the instance in every pass, otherwise only when no usable node reports this
    // version. It is assigned in either case.
    if (mode == ProvisionMode::Always || !reported_anywhere(stats, u.unit_uuid, u.version, i)) {
      plan.to_schedule.push_back(ru);
    }
    plan.assignments.push_back(own_copy(ru));
  }
}

inline void plan_node_instances(const NodeStatsList& stats, const HubUnit& u, ProvisionMode mode,
                                const std::vector<HubUnit>& known, bool images_on_shared,
                                PlacementPlan& plan) {
  uint64_t count = capped_count(u, u.per_node_cnt, "per_node_cnt");
  for (size_t n = 0; n < stats.size(); ++n) {
    // No score is asked for here: load and placement tags do not keep node instances away.
    if (!node_stats_usable(stats, n) || stats[n]->maintenance) continue;
    for (uint64_t j = 0; j < count; ++j) {
      // Node 2 with j = 1 gives 3001. The n + 1 leaves the numbers below the base to cluster
      // instances.
      uint64_t instance = kNodeInstanceBase * (n + 1) + j;
      std::optional<uint64_t> running_version;
      for (const auto& w : stats[n]->workloads) {
        if (w.unit_uuid == u.unit_uuid && w.instance == instance) running_version = w.unit_version;
      }
      const HubUnit* full = find_known(known, u);
      if (!full) continue;
      RuntimeUnit ru{*full, instance, static_cast<uint8_t>(n), images_on_shared};
      // An instance missing on this node is sent even if another node reports it. One already at
      // the right version is not sent again, even in Always mode, unlike a cluster instance.
      bool schedule =
          !running_version || (*running_version != u.version &&
                               (mode == ProvisionMode::Always ||
                                !reported_anywhere(stats, u.unit_uuid, u.version, instance)));
      if (schedule) plan.to_schedule.push_back(ru);
      plan.assignments.push_back(own_copy(ru));
    }
  }
}

inline void remove_duplicates(const NodeStatsList& stats, const HubUnit& u, PlacementPlan& plan) {
  // The map's ascending keys fix the order of removals across instances.
  std::map<uint64_t, std::vector<const WorkloadStats*>> groups;
  for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&) {
    if (w.unit_uuid == u.unit_uuid && w.unit_version == u.version) groups[w.instance].push_back(&w);
  });
  for (auto& [_, group] : groups) {
    if (group.size() < 2) continue;
    // Source and destination of a live move report the same instance until
    // the migration step removes one of them; removing either here would end
    // the move, and the older one is the running virtual machine.
    if (std::any_of(group.begin(), group.end(),
                    [](const WorkloadStats* w) { return w->migrate_status.has_value(); }))
      continue;
    std::stable_sort(group.begin(), group.end(),
                     [](const WorkloadStats* a, const WorkloadStats* b) {
                       return a->scheduled_at < b->scheduled_at;
                     });
    // Leaves out the last entry, the most recently scheduled. Times 500, 900 and 100 queue 100,
    // then 500.
    for (size_t k = 0; k + 1 < group.size(); ++k) plan.to_remove.push_back(*group[k]);
  }
}

}  // namespace detail

using namespace detail;

template <class Planned>
std::optional<uint8_t> reference_choose_node(const NodeStatsList& stats,
                                             const std::vector<Planned>& planned,
                                             const HubUnit& unit) {
  std::optional<std::pair<quarloshared::PlacementScore, uint8_t>> best;
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n)) continue;
    size_t assigned = static_cast<size_t>(std::count_if(
        planned.begin(), planned.end(), [&](const Planned& r) { return r.node_index == n; }));
    auto score = quarloshared::placement_score(*stats[n], assigned, unit);
    // Strictly smaller only: among equal scores the lower index stays.
    if (score && (!best || *score < best->first)) best.emplace(*score, static_cast<uint8_t>(n));
  }
  // Empty when no usable node gets a score.
  if (!best) return std::nullopt;
  return best->second;
}

inline PlacementPlan reference_plan_instances(const NodeStatsList& stats,
                                              const std::vector<HubUnit>& units,
                                              const std::vector<HubUnit>& known_units,
                                              const quarloshared::ClusterRuntimeConfig& runtime_cfg,
                                              UnitVersionSeen& seen) {
  PlacementPlan plan;
  bool images_on_shared = runtime_cfg.container_cfg.images_on_shared;
  for (const auto& u : units) {
    auto mode = provision_mode(u);
    plan_cluster_instances(stats, u, mode, known_units, images_on_shared, plan);
    plan_node_instances(stats, u, mode, known_units, images_on_shared, plan);
    remove_duplicates(stats, u, plan);
  }

  auto now = vavizeduzi::clock().mono_now();
  for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&) {
    // If a UUID is listed twice with different versions, the first entry decides.
    auto unit = std::find_if(units.begin(), units.end(),
                             [&](const HubUnit& u) { return u.unit_uuid == w.unit_uuid; });
    if (unit == units.end()) {
      // A vanished unit loses one workload per pass.
      bool queued = std::any_of(plan.to_remove.begin(), plan.to_remove.end(),
                                [&](const WorkloadStats& r) { return r.unit_uuid == w.unit_uuid; });
      if (!queued) plan.to_remove.push_back(w);
      return;
    }
    if (provision_mode(*unit) == ProvisionMode::Always) {
      // Any other version goes at once, a newer one included.
      if (w.unit_version != unit->version) plan.to_remove.push_back(w);
      return;
    }
    const auto* rec = seen.find(w.unit_uuid);
    // Compares with the recorded version, not the listed one, so a unit whose version falls back
    // does not change what counts as old. Without a record nothing is removed.
    if (rec == nullptr || w.unit_version >= rec->version) return;
    // Strictly more: at exactly 60 s the old version still stays.
    if (now - rec->at > kOldVersionRemovalDelay) plan.to_remove.push_back(w);
  });

  for (const auto& u : units) {
    const auto* rec = seen.find(u.unit_uuid);
    // Always overwrites the record in every pass, even with a lower version. Otherwise only a
    // higher version does, so repeated passes do not restart the delay.
    if (provision_mode(u) == ProvisionMode::Always || rec == nullptr || u.version > rec->version) {
      seen.set(u.unit_uuid, u.version, now);
    }
  }
  return plan;
}

}  // namespace quarlod::reference
