#include "quarlod/placement.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarlod {
namespace {

using Clock = vavizeduzi::Clock;

// A unit UUID with a version, as a hash key. The text is a view into the
// pass's unit lists, which outlive every index built over them.
struct Key {
  std::string_view uuid;
  uint64_t version = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.uuid);
    return h ^ (std::hash<uint64_t>{}(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Calls fn(workload, node stats, position) for every workload of every usable
// node, node after node in index order, each node's workloads in their order.
template <class F>
void for_each_workload(const NodeStatsList& stats, F&& fn) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n)) continue;
    for (const auto& w : stats[n]->workloads) fn(w, *stats[n], n);
  }
}

// One reported workload, compact, among the reports of its unit.
struct Report {
  uint64_t instance = 0;
  uint64_t version = 0;
  const WorkloadStats* workload = nullptr;
  uint32_t order = 0;    // position in report order
  uint8_t node = 0;      // position of the node that reported it
  uint8_t host = 0;      // the node index the workload names
  bool drained = false;  // the reporting node is in maintenance
};
using Reports = std::span<const Report>;

// What the pass's statistics report, indexed once: every workload becomes one
// compact record. The records are kept in report order, and also grouped by
// unit (a counting sort: one pass) and within a unit sorted by instance, each
// instance's in report order. A unit's reports are found once per unit; each
// question about one of its instances is a binary search in them. Nothing
// here grows faster than the workloads, and later passes read the compact
// records rather than the statistics.
class Reported {
 public:
  explicit Reported(const NodeStatsList& stats) {
    size_t count = 0;
    for (size_t n = 0; n < stats.size(); ++n) count += node_stats_usable(stats, n) ? stats[n]->workloads.size() : 0;
    number_of_.reserve(count);
    in_order_.reserve(count);
    for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats& node, size_t n) {
      const auto unit = number_of_.try_emplace(w.unit_uuid, static_cast<uint32_t>(number_of_.size())).first->second;
      in_order_.push_back(InOrder{unit, w.unit_version, w.instance, static_cast<uint8_t>(n), w.node_index,
                                  node.maintenance});
    });
    first_of_unit_.assign(number_of_.size() + 1, 0);
    for (const auto& r : in_order_) ++first_of_unit_[r.unit + 1];
    for (size_t u = 1; u < first_of_unit_.size(); ++u) first_of_unit_[u] += first_of_unit_[u - 1];
    std::vector<size_t> next(first_of_unit_.begin(), first_of_unit_.end() - 1);
    by_unit_.resize(in_order_.size());
    // The statistics are read once, above: here only the workloads' addresses.
    size_t k = 0;
    for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&, size_t) {
      const InOrder& r = in_order_[k];
      by_unit_[next[r.unit]++] = Report{r.instance, r.version, &w, static_cast<uint32_t>(k), r.node, r.host, r.drained};
      ++k;
    });
    for (size_t u = 0; u + 1 < first_of_unit_.size(); ++u) {
      std::sort(by_unit_.begin() + static_cast<ptrdiff_t>(first_of_unit_[u]),
                by_unit_.begin() + static_cast<ptrdiff_t>(first_of_unit_[u + 1]), [](const Report& a, const Report& b) {
                  return std::tie(a.instance, a.order) < std::tie(b.instance, b.order);
                });
    }
  }

  // Each workload's unit number and what the planning asks of it, in report order.
  struct InOrder {
    uint32_t unit = 0;
    uint64_t version = 0;
    uint64_t instance = 0;
    uint8_t node = 0;
    uint8_t host = 0;
    bool drained = false;
  };
  const std::vector<InOrder>& in_order() const { return in_order_; }

  // The unit UUID's number, if any node reports it.
  std::optional<uint32_t> number(std::string_view uuid) const {
    auto it = number_of_.find(uuid);
    if (it == number_of_.end()) return std::nullopt;
    return it->second;
  }
  size_t unit_count() const { return number_of_.size(); }

  Reports of_unit(std::string_view uuid) const {
    auto n = number(uuid);
    if (!n) return {};
    return Reports(by_unit_).subspan(first_of_unit_[*n], first_of_unit_[*n + 1] - first_of_unit_[*n]);
  }
  static Reports of_instance(Reports unit, uint64_t instance) {
    auto [b, e] = std::equal_range(unit.begin(), unit.end(), instance, ByInstance{});
    return Reports(b, e);
  }

  struct Host {
    uint8_t node = 0;
    bool drained = false;
  };
  // Where the instance is reported (any version): the node the last report
  // names; drained when any report comes from a node in maintenance.
  static std::optional<Host> host(Reports instance) {
    if (instance.empty()) return std::nullopt;
    Host h{instance.back().host, false};
    for (const auto& r : instance) h.drained = h.drained || r.drained;
    return h;
  }
  // The version node n reports last for the instance.
  static std::optional<uint64_t> running_on(Reports instance, size_t n) {
    for (auto it = instance.rbegin(); it != instance.rend(); ++it) {
      if (it->node == n) return it->version;
    }
    return std::nullopt;
  }
  static bool anywhere(Reports instance, uint64_t version) {
    return std::any_of(instance.begin(), instance.end(), [&](const Report& r) { return r.version == version; });
  }

 private:
  struct ByInstance {
    bool operator()(const Report& r, uint64_t i) const { return r.instance < i; }
    bool operator()(uint64_t i, const Report& r) const { return i < r.instance; }
  };
  std::unordered_map<std::string_view, uint32_t> number_of_;
  std::vector<InOrder> in_order_;
  std::vector<Report> by_unit_;
  std::vector<size_t> first_of_unit_;  // where each unit's reports begin in by_unit_, plus the end
};

// The full definitions by (unit_uuid, version); the first of equal keys wins.
// A definition the plan uses is copied once and shared by all its instances.
class KnownUnits {
 public:
  explicit KnownUnits(const std::vector<HubUnit>& known) {
    by_key_.reserve(known.size());
    for (const auto& k : known) by_key_.try_emplace(Key{k.unit_uuid, k.version}, Known{&k, nullptr});
  }
  const std::shared_ptr<const HubUnit>* find(const HubUnit& u) {
    auto it = by_key_.find(Key{u.unit_uuid, u.version});
    if (it == by_key_.end()) return nullptr;
    Known& k = it->second;
    if (!k.shared) k.shared = std::make_shared<const HubUnit>(*k.def);
    return &k.shared;
  }

 private:
  struct Known {
    const HubUnit* def;
    std::shared_ptr<const HubUnit> shared;
  };
  std::unordered_map<Key, Known, KeyHash> by_key_;
};

// The definition of one listed unit, looked up once; a missing one is logged
// at every instance that wants it.
class Definition {
 public:
  Definition(KnownUnits& known, const HubUnit& u) : known_(known), u_(u) {}
  const std::shared_ptr<const HubUnit>* get() {
    if (!looked_) {
      found_ = known_.find(u_);
      looked_ = true;
    }
    if (!found_) QLOG("Unknown full unit: {}/{}", u_.unit_uuid, u_.version);
    return found_;
  }

 private:
  KnownUnits& known_;
  const HubUnit& u_;
  bool looked_ = false;
  const std::shared_ptr<const HubUnit>* found_ = nullptr;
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
  bool images_on_shared = false;
  PlacementPlan plan;
  AssignedCounts assigned{};

  void assign(const std::shared_ptr<const HubUnit>& unit, uint64_t instance, uint8_t node, bool schedule) {
    ++assigned[node];
    // Only what is sent carries a full copy of the definition.
    if (schedule) plan.to_schedule.push_back(RuntimeUnit{*unit, instance, node, images_on_shared});
    plan.assignments.push_back(PlannedInstance{unit, instance, node, images_on_shared});
  }
};

uint64_t capped_count(const HubUnit& u, uint64_t count, std::string_view what) {
  if (count <= kMaxInstanceCount) return count;
  QLOG("Unit {}: {} {} is above {}, using {}", u.unit_uuid, what, count, kMaxInstanceCount, kMaxInstanceCount);
  return kMaxInstanceCount;
}

void plan_cluster_instances(Planning& p, const HubUnit& u, ProvisionMode mode, Reports reports, Definition& full) {
  uint64_t count = capped_count(u, u.per_cluster_cnt, "per_cluster_cnt");
  for (uint64_t i = 0; i < count; ++i) {
    const Reports instance = Reported::of_instance(reports, i);
    const auto host = Reported::host(instance);
    if (host && host->drained) continue;
    auto node = host ? std::optional<uint8_t>(host->node) : choose_counted(p.stats, p.assigned, u);
    if (!node) {
      QLOG("Placement failed for unit {}: required_placement_tags=0x{:x}", u.unit_uuid, u.required_placement_tags);
      continue;
    }
    const auto* def = full.get();
    if (!def) continue;
    const bool schedule = mode == ProvisionMode::Always || !Reported::anywhere(instance, u.version);
    p.assign(*def, i, *node, schedule);
  }
}

void plan_node_instances(Planning& p, const HubUnit& u, ProvisionMode mode, Reports reports, Definition& full) {
  uint64_t count = capped_count(u, u.per_node_cnt, "per_node_cnt");
  for (size_t n = 0; n < p.stats.size(); ++n) {
    if (!node_stats_usable(p.stats, n) || p.stats[n]->maintenance) continue;
    for (uint64_t j = 0; j < count; ++j) {
      uint64_t number = kNodeInstanceBase * (n + 1) + j;
      const Reports instance = Reported::of_instance(reports, number);
      std::optional<uint64_t> running_version = Reported::running_on(instance, n);
      const auto* def = full.get();
      if (!def) continue;
      bool schedule = !running_version ||
                      (*running_version != u.version &&
                       (mode == ProvisionMode::Always || !Reported::anywhere(instance, u.version)));
      p.assign(*def, number, static_cast<uint8_t>(n), schedule);
    }
  }
}

// Of each instance reported more than once in the unit's version, all but the
// last scheduled go, unless a live move is under way.
void remove_duplicates(Planning& p, const HubUnit& u, Reports reports) {
  std::vector<const WorkloadStats*> group;
  for (size_t k = 0; k < reports.size();) {
    size_t end = k;
    group.clear();
    for (; end < reports.size() && reports[end].instance == reports[k].instance; ++end) {
      if (reports[end].version == u.version) group.push_back(reports[end].workload);
    }
    k = end;
    if (group.size() < 2) continue;
    // Source and destination of a live move report the same instance until
    // the migration step removes one of them; removing either here would end
    // the move, and the older one is the running virtual machine.
    if (std::any_of(group.begin(), group.end(), [](const WorkloadStats* w) { return w->migrate_status.has_value(); }))
      continue;
    std::stable_sort(group.begin(), group.end(),
                     [](const WorkloadStats* a, const WorkloadStats* b) { return a->scheduled_at < b->scheduled_at; });
    for (size_t m = 0; m + 1 < group.size(); ++m) p.plan.to_remove.push_back(*group[m]);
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
  KnownUnits known(known_units);
  Planning p{stats, runtime_cfg.container_cfg.images_on_shared, {}, {}};
  // Room for every instance at once.
  size_t open_nodes = 0;
  for (size_t n = 0; n < stats.size(); ++n) open_nodes += node_stats_usable(stats, n) && !stats[n]->maintenance;
  size_t wanted = 0;
  for (const auto& u : units) {
    wanted += std::min(u.per_cluster_cnt, kMaxInstanceCount) + std::min(u.per_node_cnt, kMaxInstanceCount) * open_nodes;
  }
  p.plan.assignments.reserve(wanted);
  std::vector<ProvisionMode> modes;
  modes.reserve(units.size());
  for (const auto& u : units) modes.push_back(provision_mode(u));
  for (size_t k = 0; k < units.size(); ++k) {
    const HubUnit& u = units[k];
    const ProvisionMode mode = modes[k];
    const Reports reports = reported.of_unit(u.unit_uuid);
    Definition full(known, u);
    plan_cluster_instances(p, u, mode, reports, full);
    plan_node_instances(p, u, mode, reports, full);
    remove_duplicates(p, u, reports);
  }
  PlacementPlan& plan = p.plan;

  // The first listed unit of each reported UUID decides for its workloads;
  // its mode and the version recorded for it are looked up once, not per
  // workload. A reported UUID without a listed unit has vanished.
  struct Listed {
    const HubUnit* unit = nullptr;
    ProvisionMode mode = ProvisionMode::WhenMissing;
    const UnitVersionSeen::Seen* seen = nullptr;
  };
  std::vector<Listed> listed(reported.unit_count());
  for (size_t k = 0; k < units.size(); ++k) {
    auto n = reported.number(units[k].unit_uuid);
    if (n && listed[*n].unit == nullptr) listed[*n] = Listed{&units[k], modes[k], seen.find(units[k].unit_uuid)};
  }
  std::vector<bool> vanished_queued(reported.unit_count(), false);
  auto now = vavizeduzi::clock().mono_now();
  size_t at = 0;
  for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&, size_t) {
    const auto& r = reported.in_order()[at++];
    const Listed& l = listed[r.unit];
    if (l.unit == nullptr) {
      // A vanished unit loses one workload per pass.
      if (!vanished_queued[r.unit]) {
        vanished_queued[r.unit] = true;
        plan.to_remove.push_back(w);
      }
      return;
    }
    if (l.mode == ProvisionMode::Always) {
      if (r.version != l.unit->version) plan.to_remove.push_back(w);
      return;
    }
    const auto* rec = l.seen;
    if (rec == nullptr || r.version >= rec->version) return;
    if (now - rec->at > kOldVersionRemovalDelay) plan.to_remove.push_back(w);
  });

  for (size_t k = 0; k < units.size(); ++k) {
    const HubUnit& u = units[k];
    const auto* rec = seen.find(u.unit_uuid);
    if (modes[k] == ProvisionMode::Always || rec == nullptr || u.version > rec->version) {
      seen.set(u.unit_uuid, u.version, now);
    }
  }
  return std::move(plan);
}

}  // namespace quarlod
