#include "quarlod/placement.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarlod {
namespace {

using Clock = vavizeduzi::Clock;

// A unit UUID with two numbers (version, instance or node), as a hash key.
// The text is a view into the pass's statistics or unit lists, which outlive
// every index built over them.
struct Key {
  std::string_view uuid;
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.uuid);
    for (uint64_t v : {k.a, k.b}) h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Calls fn(workload, node stats) for every workload of every usable node,
// node after node in index order, each node's workloads in their order.
template <class F>
void for_each_workload(const NodeStatsList& stats, F&& fn) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n)) continue;
    for (const auto& w : stats[n]->workloads) fn(w, *stats[n], n);
  }
}

// What the pass's statistics report, indexed once so that every question of
// the planning costs the same whatever the cluster runs.
class Reported {
 public:
  explicit Reported(const NodeStatsList& stats) {
    size_t count = 0;
    for_each_workload(stats, [&](const WorkloadStats&, const NodeStats&, size_t) { ++count; });
    hosts_.reserve(count);
    on_node_.reserve(count);
    reported_.reserve(count);
    of_version_.reserve(count);
    for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats& node, size_t n) {
      // A later report of a cluster instance names its host; any report from
      // a node in maintenance marks it drained.
      auto [host, fresh] = hosts_.try_emplace(Key{w.unit_uuid, w.instance}, Host{w.node_index, node.maintenance});
      if (!fresh) host->second = Host{w.node_index, host->second.drained || node.maintenance};
      on_node_[Key{w.unit_uuid, w.instance, n}] = w.unit_version;
      reported_.insert(Key{w.unit_uuid, w.unit_version, w.instance});
      of_version_[Key{w.unit_uuid, w.unit_version}].push_back(&w);
    });
  }

  struct Host {
    uint8_t node = 0;
    bool drained = false;
  };
  // Where instance `instance` of the unit is reported (any version).
  const Host* host(std::string_view uuid, uint64_t instance) const {
    auto it = hosts_.find(Key{uuid, instance});
    return it == hosts_.end() ? nullptr : &it->second;
  }
  // The version node n reports last for the instance.
  std::optional<uint64_t> running_on(size_t n, std::string_view uuid, uint64_t instance) const {
    auto it = on_node_.find(Key{uuid, instance, n});
    if (it == on_node_.end()) return std::nullopt;
    return it->second;
  }
  bool anywhere(std::string_view uuid, uint64_t version, uint64_t instance) const {
    return reported_.contains(Key{uuid, version, instance});
  }
  // The workloads of one version of a unit, in report order.
  const std::vector<const WorkloadStats*>& of_version(std::string_view uuid, uint64_t version) const {
    static const std::vector<const WorkloadStats*> none;
    auto it = of_version_.find(Key{uuid, version});
    return it == of_version_.end() ? none : it->second;
  }

 private:
  std::unordered_map<Key, Host, KeyHash> hosts_;
  std::unordered_map<Key, uint64_t, KeyHash> on_node_;
  std::unordered_set<Key, KeyHash> reported_;
  std::unordered_map<Key, std::vector<const WorkloadStats*>, KeyHash> of_version_;
};

// The full definitions by (unit_uuid, version); the first of equal keys wins.
class KnownUnits {
 public:
  explicit KnownUnits(const std::vector<HubUnit>& known) {
    for (const auto& k : known) by_key_.try_emplace(Key{k.unit_uuid, k.version}, &k);
  }
  const HubUnit* find(const HubUnit& u) const {
    auto it = by_key_.find(Key{u.unit_uuid, u.version});
    if (it != by_key_.end()) return it->second;
    QLOG("Unknown full unit: {}/{}", u.unit_uuid, u.version);
    return nullptr;
  }

 private:
  std::unordered_map<Key, const HubUnit*, KeyHash> by_key_;
};

// Instances assigned so far per node index.
using AssignedCounts = std::array<size_t, 256>;

std::optional<uint8_t> choose_counted(const NodeStatsList& stats, const AssignedCounts& assigned,
                                      const HubUnit& unit) {
  std::optional<std::pair<quarloshared::PlacementScore, uint8_t>> best;
  for (size_t n = 0; n < stats.size() && n < assigned.size(); ++n) {
    if (!node_stats_usable(stats, n)) continue;
    auto score = quarloshared::placement_score(*stats[n], assigned[n], unit);
    // Strictly smaller only: among equal scores the lower index stays.
    if (score && (!best || *score < best->first)) best.emplace(*score, static_cast<uint8_t>(n));
  }
  if (!best) return std::nullopt;
  return best->second;
}

// The plan being built, with the per-node counts of its assignments.
struct Planning {
  const NodeStatsList& stats;
  const Reported& reported;
  const KnownUnits& known;
  bool images_on_shared = false;
  PlacementPlan plan;
  AssignedCounts assigned{};

  void assign(RuntimeUnit ru, bool schedule) {
    ++assigned[ru.node_index];
    if (schedule) plan.to_schedule.push_back(ru);
    plan.assignments.push_back(std::move(ru));
  }
};

uint64_t capped_count(const HubUnit& u, uint64_t count, std::string_view what) {
  if (count <= kMaxInstanceCount) return count;
  QLOG("Unit {}: {} {} is above {}, using {}", u.unit_uuid, what, count, kMaxInstanceCount, kMaxInstanceCount);
  return kMaxInstanceCount;
}

void plan_cluster_instances(Planning& p, const HubUnit& u, ProvisionMode mode) {
  uint64_t count = capped_count(u, u.per_cluster_cnt, "per_cluster_cnt");
  for (uint64_t i = 0; i < count; ++i) {
    const Reported::Host* host = p.reported.host(u.unit_uuid, i);
    if (host && host->drained) continue;
    auto node = host ? std::optional<uint8_t>(host->node) : choose_counted(p.stats, p.assigned, u);
    if (!node) {
      QLOG("Placement failed for unit {}: required_placement_tags=0x{:x}", u.unit_uuid, u.required_placement_tags);
      continue;
    }
    const HubUnit* full = p.known.find(u);
    if (!full) continue;
    const bool schedule = mode == ProvisionMode::Always || !p.reported.anywhere(u.unit_uuid, u.version, i);
    p.assign(RuntimeUnit{*full, i, *node, p.images_on_shared}, schedule);
  }
}

void plan_node_instances(Planning& p, const HubUnit& u, ProvisionMode mode) {
  uint64_t count = capped_count(u, u.per_node_cnt, "per_node_cnt");
  for (size_t n = 0; n < p.stats.size(); ++n) {
    if (!node_stats_usable(p.stats, n) || p.stats[n]->maintenance) continue;
    for (uint64_t j = 0; j < count; ++j) {
      uint64_t instance = kNodeInstanceBase * (n + 1) + j;
      std::optional<uint64_t> running_version = p.reported.running_on(n, u.unit_uuid, instance);
      const HubUnit* full = p.known.find(u);
      if (!full) continue;
      bool schedule = !running_version ||
                      (*running_version != u.version &&
                       (mode == ProvisionMode::Always || !p.reported.anywhere(u.unit_uuid, u.version, instance)));
      p.assign(RuntimeUnit{*full, instance, static_cast<uint8_t>(n), p.images_on_shared}, schedule);
    }
  }
}

void remove_duplicates(Planning& p, const HubUnit& u) {
  std::map<uint64_t, std::vector<const WorkloadStats*>> groups;
  for (const WorkloadStats* w : p.reported.of_version(u.unit_uuid, u.version)) groups[w->instance].push_back(w);
  for (auto& [_, group] : groups) {
    if (group.size() < 2) continue;
    // Source and destination of a live move report the same instance until
    // the migration step removes one of them; removing either here would end
    // the move, and the older one is the running virtual machine.
    if (std::any_of(group.begin(), group.end(), [](const WorkloadStats* w) { return w->migrate_status.has_value(); }))
      continue;
    std::stable_sort(group.begin(), group.end(),
                     [](const WorkloadStats* a, const WorkloadStats* b) { return a->scheduled_at < b->scheduled_at; });
    for (size_t k = 0; k + 1 < group.size(); ++k) p.plan.to_remove.push_back(*group[k]);
  }
}

}  // namespace

ProvisionMode provision_mode(const HubUnit& unit) {
  return vavizeduzi::json_get_opt_u8(unit.details, "/provision_mode") == uint8_t{1} ? ProvisionMode::Always
                                                                                   : ProvisionMode::WhenMissing;
}

const UnitVersionSeen::Seen* UnitVersionSeen::find(std::string_view unit_uuid) const {
  auto it = map_.find(unit_uuid);
  return it == map_.end() ? nullptr : &it->second;
}

void UnitVersionSeen::set(const std::string& unit_uuid, uint64_t version, Clock::MonoTime at) {
  map_[unit_uuid] = Seen{version, at};
}

SharedUnitVersionSeen& unit_version_seen() {
  static auto* shared = new SharedUnitVersionSeen;  // process-wide, never destroyed
  return *shared;
}

bool node_stats_usable(const NodeStatsList& stats, size_t position) {
  return position < stats.size() && stats[position] && stats[position]->node_index == position;
}

void drop_misplaced_node_stats(NodeStatsList& stats) {
  for (size_t i = 0; i < stats.size(); ++i) {
    if (stats[i] && stats[i]->node_index != i) {
      QLOG("Ignoring stats of node {}: it reports node index {}", i, stats[i]->node_index);
      stats[i].reset();
    }
  }
}

std::optional<uint8_t> choose_node(const NodeStatsList& stats, const std::vector<RuntimeUnit>& planned,
                                   const HubUnit& unit) {
  AssignedCounts assigned{};
  for (const auto& r : planned) ++assigned[r.node_index];
  return choose_counted(stats, assigned, unit);
}

PlacementPlan plan_instances(const NodeStatsList& stats, const std::vector<HubUnit>& units,
                             const std::vector<HubUnit>& known_units,
                             const quarloshared::ClusterRuntimeConfig& runtime_cfg, UnitVersionSeen& seen) {
  const Reported reported(stats);
  const KnownUnits known(known_units);
  Planning p{stats, reported, known, runtime_cfg.container_cfg.images_on_shared, {}, {}};
  // Room for every instance at once: growing the list would copy every full definition again.
  size_t open_nodes = 0;
  for (size_t n = 0; n < stats.size(); ++n) open_nodes += node_stats_usable(stats, n) && !stats[n]->maintenance;
  size_t wanted = 0;
  for (const auto& u : units) {
    wanted += std::min(u.per_cluster_cnt, kMaxInstanceCount) + std::min(u.per_node_cnt, kMaxInstanceCount) * open_nodes;
  }
  p.plan.assignments.reserve(wanted);
  for (const auto& u : units) {
    auto mode = provision_mode(u);
    plan_cluster_instances(p, u, mode);
    plan_node_instances(p, u, mode);
    remove_duplicates(p, u);
  }
  PlacementPlan& plan = p.plan;

  // The first listed unit of each UUID decides for its workloads.
  std::unordered_map<std::string_view, const HubUnit*> listed;
  for (const auto& u : units) listed.try_emplace(u.unit_uuid, &u);
  std::unordered_set<std::string_view> vanished_queued;
  auto now = vavizeduzi::clock().mono_now();
  for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&, size_t) {
    auto it = listed.find(w.unit_uuid);
    if (it == listed.end()) {
      // A vanished unit loses one workload per pass.
      if (vanished_queued.insert(w.unit_uuid).second) plan.to_remove.push_back(w);
      return;
    }
    const HubUnit& unit = *it->second;
    if (provision_mode(unit) == ProvisionMode::Always) {
      if (w.unit_version != unit.version) plan.to_remove.push_back(w);
      return;
    }
    const auto* rec = seen.find(w.unit_uuid);
    if (rec == nullptr || w.unit_version >= rec->version) return;
    if (now - rec->at > kOldVersionRemovalDelay) plan.to_remove.push_back(w);
  });

  for (const auto& u : units) {
    const auto* rec = seen.find(u.unit_uuid);
    if (provision_mode(u) == ProvisionMode::Always || rec == nullptr || u.version > rec->version) {
      seen.set(u.unit_uuid, u.version, now);
    }
  }
  return std::move(plan);
}

}  // namespace quarlod
