// The placement plan: every workload of the pass indexed once by unit number,
// then the instances assigned to nodes, sent and removed.

#include "quarlod/scheduling/placement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <tuple>

#include "quarloshared/logger.hpp"

namespace quarlod {
namespace {

using Clock = vavizeduzi::Clock;

// Calls fn(workload, node stats, position) for every workload of every usable
// node, node after node in index order, each node's workloads in their order.
template <class F>
void for_each_workload(const NodeStatsList& stats, F&& fn) {
  for (size_t n = 0; n < stats.size(); ++n) {
    if (!node_stats_usable(stats, n)) continue;
    for (const auto& w : stats[n]->workloads) fn(w, *stats[n], n);
  }
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A power of two of at least twice `count` slots.
size_t table_size(size_t count) {
  return std::bit_ceil(std::max<size_t>(16, count * 2));
}

// The unit UUIDs of one pass, numbered 0, 1, ... in the order first met: the
// listed units first, then those only reported. Each text is hashed once when
// it is met, with the version map's hash so the pass hands that on; every
// later question of the pass is asked by number. The texts are views into
// the pass's unit lists and statistics, which outlive it.
class UuidNumbers {
 public:
  explicit UuidNumbers(size_t expected) : slots_(table_size(expected)) {
    texts_.reserve(expected);
    hashes_.reserve(expected);
  }

  uint32_t intern(std::string_view text, uint64_t hash) {
    size_t s = slot_of(text, hash);
    if (slots_[s] != 0) return slots_[s] - 1;
    const auto number = static_cast<uint32_t>(texts_.size());
    texts_.push_back(text);
    hashes_.push_back(hash);
    slots_[s] = number + 1;
    if (texts_.size() * 2 > slots_.size()) grow();
    return number;
  }
  uint32_t intern(std::string_view text) { return intern(text, UnitVersionSeen::hash(text)); }

  std::optional<uint32_t> find(std::string_view text) const {
    const size_t s = slot_of(text, UnitVersionSeen::hash(text));
    if (slots_[s] == 0) return std::nullopt;
    return slots_[s] - 1;
  }

  size_t size() const { return texts_.size(); }
  uint64_t hash_of(uint32_t number) const { return hashes_[number]; }

 private:
  size_t slot_of(std::string_view text, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots_[s];
      if (v == 0 || (hashes_[v - 1] == hash && texts_[v - 1] == text)) return s;
    }
  }
  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (uint32_t n = 0; n < texts_.size(); ++n) {
      size_t s = hashes_[n] & mask;
      while (bigger[s] != 0) s = (s + 1) & mask;
      bigger[s] = n + 1;
    }
    slots_ = std::move(bigger);
  }

  std::vector<uint32_t> slots_;  // number + 1; 0 is empty
  std::vector<std::string_view> texts_;
  std::vector<uint64_t> hashes_;
};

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
// compact record naming its unit by number. The records are kept in report
// order, and also grouped by unit (a counting sort: one pass) and within a
// unit sorted by instance, each instance's in report order. A unit's reports
// are found once per unit; each question about one of its instances is a
// binary search in them. Nothing here grows faster than the workloads, and
// later steps read the compact records rather than the statistics.
class Reported {
 public:
  Reported(const NodeStatsList& stats, UuidNumbers& numbers) {
    size_t count = 0;
    for (size_t n = 0; n < stats.size(); ++n)
      count += node_stats_usable(stats, n) ? stats[n]->workloads.size() : 0;
    in_order_.reserve(count);
    for (size_t n = 0; n < stats.size(); ++n) {
      if (!node_stats_usable(stats, n)) continue;
      const auto& list = stats[n]->workloads;
      for (size_t i = 0; i < list.size(); ++i) {
        // Each UUID text lies apart from its record, and the first read of
        // thousands of them is most of this loop: ask for a later one now, so
        // the reads overlap instead of waiting one after another.
        if (i + 2 * kReadAhead < list.size())
          __builtin_prefetch(&list[i + 2 * kReadAhead].unit_uuid);
        if (i + kReadAhead < list.size()) __builtin_prefetch(list[i + kReadAhead].unit_uuid.data());
        const WorkloadStats& w = list[i];
        in_order_.push_back(InOrder{numbers.intern(w.unit_uuid), w.unit_version, w.instance,
                                    static_cast<uint8_t>(n), w.node_index, stats[n]->maintenance});
      }
    }
    first_of_unit_.assign(numbers.size() + 1, 0);
    for (const auto& r : in_order_) ++first_of_unit_[r.unit + 1];
    for (size_t u = 1; u < first_of_unit_.size(); ++u) first_of_unit_[u] += first_of_unit_[u - 1];
    std::vector<uint32_t> next(first_of_unit_.begin(), first_of_unit_.end() - 1);
    by_unit_.resize(in_order_.size());
    // The statistics are read once, above: here only the workloads' addresses.
    size_t k = 0;
    for_each_workload(stats, [&](const WorkloadStats& w, const NodeStats&, size_t) {
      const InOrder& r = in_order_[k];
      by_unit_[next[r.unit]++] =
          Report{r.instance, r.version, &w, static_cast<uint32_t>(k), r.node, r.host, r.drained};
      ++k;
    });
    for (size_t u = 0; u + 1 < first_of_unit_.size(); ++u) {
      const auto b = by_unit_.begin() + first_of_unit_[u];
      const auto e = by_unit_.begin() + first_of_unit_[u + 1];
      // Mostly one instance or a few in order already.
      if (!std::is_sorted(b, e, ByInstanceThenOrder{})) std::sort(b, e, ByInstanceThenOrder{});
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

  // Units numbered after the statistics were read have no reports.
  Reports of_unit(uint32_t number) const {
    if (number + 1 >= first_of_unit_.size()) return {};
    return Reports(by_unit_).subspan(first_of_unit_[number],
                                     first_of_unit_[number + 1] - first_of_unit_[number]);
  }
  static Reports of_instance(Reports unit, uint64_t instance) {
    auto [b, e] = std::equal_range(unit.begin(), unit.end(), instance, ByInstance{});
    return Reports(b, e);
  }

  // The duplicate rule: of an instance's copies in `version`, the most
  // recently scheduled stays (on a tie the last reported) and the others go.
  // Null when there is no duplicate, or while a live move is under way: its
  // source and destination report the same instance until the migration step
  // removes one, removing either would end the move, and the older one is the
  // running virtual machine.
  static const Report* kept_copy(Reports instance, uint64_t version) {
    const Report* kept = nullptr;
    size_t copies = 0;
    for (const auto& r : instance) {
      if (r.version != version) continue;
      if (r.workload->migrate_status.has_value()) return nullptr;
      ++copies;
      if (!kept || r.workload->scheduled_at >= kept->workload->scheduled_at) kept = &r;
    }
    return copies > 1 ? kept : nullptr;
  }

  struct Host {
    uint8_t node = 0;
    bool drained = false;
  };
  // Where the instance is reported (any version): the node the last report
  // names, or where the copy the duplicate rule keeps runs, since the mesh map
  // must not send requests to a copy being removed; drained when any report
  // comes from a node in maintenance.
  static std::optional<Host> host(Reports instance, uint64_t version) {
    if (instance.empty()) return std::nullopt;
    Host h{instance.back().host, false};
    for (const auto& r : instance) h.drained = h.drained || r.drained;
    if (const Report* kept = kept_copy(instance, version)) h.node = kept->host;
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
    return std::any_of(instance.begin(), instance.end(),
                       [&](const Report& r) { return r.version == version; });
  }

 private:
  struct ByInstance {
    bool operator()(const Report& r, uint64_t i) const { return r.instance < i; }
    bool operator()(uint64_t i, const Report& r) const { return i < r.instance; }
  };
  struct ByInstanceThenOrder {
    bool operator()(const Report& a, const Report& b) const {
      return std::tie(a.instance, a.order) < std::tie(b.instance, b.order);
    }
  };
  static constexpr size_t kReadAhead = 8;
  std::vector<InOrder> in_order_;
  std::vector<Report> by_unit_;
  std::vector<uint32_t>
      first_of_unit_;  // where each unit's reports begin in by_unit_, plus the end
};

// The full definitions by (unit number, version); the first of equal keys
// wins. A definition whose UUID the pass neither lists nor reports is never
// asked for and not kept. A definition the plan uses is copied once and
// shared by all its instances.
class KnownUnits {
 public:
  KnownUnits(const std::vector<HubUnit>& known, const UuidNumbers& numbers)
      : slots_(table_size(known.size())) {
    known_.reserve(known.size());
    for (const auto& k : known) {
      const auto number = numbers.find(k.unit_uuid);
      if (!number) continue;
      const size_t s = slot_of(*number, k.version);
      if (slots_[s] != 0) continue;
      known_.push_back(Known{*number, k.version, &k, nullptr});
      slots_[s] = static_cast<uint32_t>(known_.size());
    }
  }
  const std::shared_ptr<const HubUnit>* find(uint32_t number, uint64_t version) {
    const uint32_t v = slots_[slot_of(number, version)];
    if (v == 0) return nullptr;
    Known& k = known_[v - 1];
    if (!k.shared) k.shared = std::make_shared<const HubUnit>(*k.def);
    return &k.shared;
  }

 private:
  struct Known {
    uint32_t number = 0;
    uint64_t version = 0;
    const HubUnit* def = nullptr;
    std::shared_ptr<const HubUnit> shared;
  };
  size_t slot_of(uint32_t number, uint64_t version) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = mix(version * 0x9e3779b97f4a7c15ULL ^ number) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots_[s];
      if (v == 0 || (known_[v - 1].number == number && known_[v - 1].version == version)) return s;
    }
  }
  std::vector<Known> known_;
  std::vector<uint32_t> slots_;  // entry of known_ + 1; 0 is empty; at most half full
};

// The definition of one listed unit, looked up once; a missing one is logged
// at every instance that wants it.
class Definition {
 public:
  Definition(KnownUnits& known, const HubUnit& u, uint32_t number)
      : known_(known), u_(u), number_(number) {}
  const std::shared_ptr<const HubUnit>* get() {
    if (!looked_) {
      found_ = known_.find(number_, u_.version);
      looked_ = true;
    }
    if (!found_) QLOG("Unknown full unit: {}/{}", u_.unit_uuid, u_.version);
    return found_;
  }

 private:
  KnownUnits& known_;
  const HubUnit& u_;
  uint32_t number_;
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

  void assign(const std::shared_ptr<const HubUnit>& unit, uint64_t instance, uint8_t node,
              bool schedule) {
    ++assigned[node];
    // Only what is sent carries a full copy of the definition.
    if (schedule) plan.to_schedule.push_back(RuntimeUnit{*unit, instance, node, images_on_shared});
    plan.assignments.push_back(PlannedInstance{unit, instance, node, images_on_shared});
  }
};

uint64_t capped_count(const HubUnit& u, uint64_t count, std::string_view what) {
  if (count <= kMaxInstanceCount) return count;
  QLOG("Unit {}: {} {} is above {}, using {}", u.unit_uuid, what, count, kMaxInstanceCount,
       kMaxInstanceCount);
  return kMaxInstanceCount;
}

void plan_cluster_instances(Planning& p, const HubUnit& u, ProvisionMode mode, Reports reports,
                            Definition& full) {
  uint64_t count = capped_count(u, u.per_cluster_cnt, "per_cluster_cnt");
  for (uint64_t i = 0; i < count; ++i) {
    const Reports instance = Reported::of_instance(reports, i);
    const auto host = Reported::host(instance, u.version);
    if (host && host->drained) continue;
    auto node = host ? std::optional<uint8_t>(host->node) : choose_counted(p.stats, p.assigned, u);
    if (!node) {
      QLOG("Placement failed for unit {}: required_placement_tags=0x{:x}", u.unit_uuid,
           u.required_placement_tags);
      continue;
    }
    const auto* def = full.get();
    if (!def) continue;
    const bool schedule = mode == ProvisionMode::Always || !Reported::anywhere(instance, u.version);
    p.assign(*def, i, *node, schedule);
  }
}

void plan_node_instances(Planning& p, const HubUnit& u, ProvisionMode mode, Reports reports,
                         Definition& full) {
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

// Every copy but the kept one of each instance reported more than once in the
// unit's version goes, oldest first.
void remove_duplicates(Planning& p, const HubUnit& u, Reports reports) {
  std::vector<const WorkloadStats*> group;
  for (size_t k = 0; k < reports.size();) {
    size_t end = k;
    while (end < reports.size() && reports[end].instance == reports[k].instance) ++end;
    const Reports instance = reports.subspan(k, end - k);
    k = end;
    const Report* kept = Reported::kept_copy(instance, u.version);
    if (!kept) continue;
    group.clear();
    for (const auto& r : instance) {
      if (r.version == u.version && &r != kept) group.push_back(r.workload);
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const WorkloadStats* a, const WorkloadStats* b) {
                       return a->scheduled_at < b->scheduled_at;
                     });
    for (const auto* w : group) p.plan.to_remove.push_back(*w);
  }
}

}  // namespace

ProvisionMode provision_mode(const HubUnit& unit) {
  // The member itself, not a JSON pointer: this runs for every unit of every pass.
  if (!unit.details.is_object()) return ProvisionMode::WhenMissing;
  const auto it = unit.details.find("provision_mode");
  if (it == unit.details.end()) return ProvisionMode::WhenMissing;
  const bool one = (it->is_number_unsigned() && it->get<uint64_t>() == 1) ||
                   (it->is_number_integer() && it->get<int64_t>() == 1);
  return one ? ProvisionMode::Always : ProvisionMode::WhenMissing;
}

uint64_t UnitVersionSeen::hash(std::string_view unit_uuid) {
  // Eight bytes at a time: a UUID text is five words.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ unit_uuid.size();
  size_t i = 0;
  for (; i + 8 <= unit_uuid.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, unit_uuid.data() + i, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  if (i < unit_uuid.size()) {
    if (unit_uuid.size() >= 8) {
      // The last eight bytes, overlapping the last word: one read, no copy loop.
      std::memcpy(&tail, unit_uuid.data() + unit_uuid.size() - 8, 8);
    } else {
      for (size_t k = 0; k < unit_uuid.size(); ++k)
        tail = tail << 8 | static_cast<unsigned char>(unit_uuid[k]);
    }
  }
  return mix(h ^ tail);
}

size_t UnitVersionSeen::slot_of(std::string_view unit_uuid, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t v = slots_[s];
    if (v == 0 || (records_[v - 1].hash == hash && records_[v - 1].uuid == unit_uuid)) return s;
  }
}

const UnitVersionSeen::Seen* UnitVersionSeen::find(std::string_view unit_uuid,
                                                   uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const uint32_t v = slots_[slot_of(unit_uuid, hash)];
  return v == 0 ? nullptr : &records_[v - 1].seen;
}

void UnitVersionSeen::set(std::string_view unit_uuid, uint64_t hash, uint64_t version,
                          Clock::MonoTime at) {
  if (slots_.empty()) slots_.assign(table_size(0), 0);
  const size_t s = slot_of(unit_uuid, hash);
  if (slots_[s] != 0) {
    records_[slots_[s] - 1].seen = Seen{version, at};
    return;
  }
  records_.push_back(Record{std::string(unit_uuid), hash, Seen{version, at}});
  slots_[s] = static_cast<uint32_t>(records_.size());
  if (records_.size() * 2 > slots_.size()) {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (uint32_t n = 0; n < records_.size(); ++n) {
      size_t t = records_[n].hash & mask;
      while (bigger[t] != 0) t = (t + 1) & mask;
      bigger[t] = n + 1;
    }
    slots_ = std::move(bigger);
  }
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

std::optional<uint8_t> choose_node(const NodeStatsList& stats,
                                   const std::vector<RuntimeUnit>& planned, const HubUnit& unit) {
  AssignedCounts assigned{};
  for (const auto& r : planned) ++assigned[r.node_index];
  return choose_counted(stats, assigned, unit);
}

PlacementPlan plan_instances(const NodeStatsList& stats, const std::vector<HubUnit>& units,
                             const std::vector<HubUnit>& known_units,
                             const quarloshared::ClusterRuntimeConfig& runtime_cfg,
                             UnitVersionSeen& seen) {
  // Every UUID text is hashed once, here and in Reported; from then on units
  // are numbers.
  UuidNumbers numbers(units.size() + units.size() / 8);
  std::vector<uint32_t> number_of(units.size());
  for (size_t k = 0; k < units.size(); ++k) number_of[k] = numbers.intern(units[k].unit_uuid);
  const Reported reported(stats, numbers);
  KnownUnits known(known_units, numbers);
  Planning p{stats, runtime_cfg.container_cfg.images_on_shared, {}, {}};
  // Room for every instance at once.
  size_t open_nodes = 0;
  for (size_t n = 0; n < stats.size(); ++n)
    open_nodes += node_stats_usable(stats, n) && !stats[n]->maintenance;
  size_t wanted = 0;
  for (const auto& u : units) {
    wanted += std::min(u.per_cluster_cnt, kMaxInstanceCount) +
              std::min(u.per_node_cnt, kMaxInstanceCount) * open_nodes;
  }
  p.plan.assignments.reserve(wanted);
  std::vector<ProvisionMode> modes;
  modes.reserve(units.size());
  for (const auto& u : units) modes.push_back(provision_mode(u));
  for (size_t k = 0; k < units.size(); ++k) {
    const HubUnit& u = units[k];
    const ProvisionMode mode = modes[k];
    const Reports reports = reported.of_unit(number_of[k]);
    Definition full(known, u, number_of[k]);
    plan_cluster_instances(p, u, mode, reports, full);
    plan_node_instances(p, u, mode, reports, full);
    remove_duplicates(p, u, reports);
  }
  PlacementPlan& plan = p.plan;

  // The first listed unit of each UUID decides for its reported workloads,
  // with its mode and the version recorded for it before this pass; a
  // reported UUID without a listed unit has vanished. The version map is read
  // once per listed unit: the record the first listing finds is kept for the
  // workloads, then every listing records its version as before, in order.
  struct Listed {
    const HubUnit* unit = nullptr;
    ProvisionMode mode = ProvisionMode::WhenMissing;
    std::optional<UnitVersionSeen::Seen> seen;
  };
  std::vector<Listed> listed(numbers.size());
  auto now = vavizeduzi::clock().mono_now();
  for (size_t k = 0; k < units.size(); ++k) {
    const HubUnit& u = units[k];
    const uint64_t hash = numbers.hash_of(number_of[k]);
    const auto* rec = seen.find(u.unit_uuid, hash);
    Listed& l = listed[number_of[k]];
    if (l.unit == nullptr) {
      l.unit = &u;
      l.mode = modes[k];
      if (rec != nullptr) l.seen = *rec;
    }
    if (modes[k] == ProvisionMode::Always || rec == nullptr || u.version > rec->version) {
      seen.set(u.unit_uuid, hash, u.version, now);
    }
  }
  std::vector<bool> vanished_queued(numbers.size(), false);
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
    if (!l.seen || r.version >= l.seen->version) return;
    if (now - l.seen->at > kOldVersionRemovalDelay) plan.to_remove.push_back(w);
  });
  return std::move(plan);
}

}  // namespace quarlod
