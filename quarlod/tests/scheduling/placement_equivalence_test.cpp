// The indexed planning against the planning as first written, over many small
// random clusters with the awkward cases mixed in: duplicate reports, units
// listed twice, known definitions missing or doubled, silent and misplaced
// nodes, nodes in maintenance or over the limits, workloads that name another
// node, vanished units and version roll-outs.

#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "placement_reference.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using quarloshared::MigrationStatus;
using quarloshared::UnitMigrateStatus;
using quarloshared::UnitStatus;
using quarloshared::UnitType;

const char* const kUuids[] = {
    "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0001", "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0002",
    "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0003", "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0004",
    "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0005", "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0006"};

// Everything comes from one generator, so the seed and the order of calls fix the data: one more
// draw anywhere changes all that follow for that seed. Another standard library may also turn the
// same seed into other clusters, since it is free to choose how its distributions draw.
class Cluster {
 public:
  explicit Cluster(unsigned seed) : rng_(seed) {}

  NodeStatsList stats() {
    NodeStatsList out;
    const size_t nodes = pick(1, 6);
    for (size_t n = 0; n < nodes; ++n) {
      if (chance(6)) {
        out.emplace_back();  // did not answer
        continue;
      }
      NodeStats s;
      // One node in ten draws its index from 0 to 7. That may be another node's, one past the end
      // of the list (which has at most six slots), or by luck its own.
      s.node_index = static_cast<uint8_t>(chance(10) ? pick(0, 7) : n);
      s.cpu_pct = chance(8) ? 99 : pick(0, 60);
      s.mem_pct = chance(8) ? 1 : pick(30, 100);
      s.load1_pct = pick(0, 100);
      s.placement_tag_mask = pick(0, 3);
      s.maintenance = chance(6);
      const size_t count = pick(0, 7);
      for (size_t k = 0; k < count; ++k) {
        WorkloadStats w;
        w.unit_uuid = kUuids[pick(0, 5)];
        // Half the draws are cluster instances 0 to 3, the rest node instances such as 3001, the
        // second one of node 2. The number is not tied to n, so a node can report an instance that
        // belongs to another.
        w.instance = chance(2) ? pick(0, 3) : 1000 * pick(1, 6) + pick(0, 2);
        w.unit_version = pick(1, 3);
        // The narrow range makes ties common, so the order among equally old duplicates is tested
        // too.
        w.scheduled_at = pick(0, 5);
        w.status = UnitStatus::Running;
        w.node_index = static_cast<uint8_t>(chance(10) ? pick(0, 7) : n);
        if (chance(12))
          w.migrate_status = UnitMigrateStatus{1, 0, "10.0.0.1", 4444, MigrationStatus::none()};
        s.workloads.push_back(w);
        if (chance(5)) s.workloads.push_back(w);  // reported twice
      }
      out.emplace_back(std::move(s));
    }
    return out;
  }

  std::vector<HubUnit> units() {
    std::vector<HubUnit> out;
    const size_t count = pick(0, 6);
    for (size_t k = 0; k < count; ++k) {
      HubUnit u;
      u.unit_uuid = kUuids[pick(0, 4)];  // the last UUID is never listed
      u.unit_name = "u";
      u.unit_type = UnitType::Container;
      // The same range as the workloads' versions, drawn anew in each pass, so a unit can move up,
      // stay or fall back while nodes still run any of the three.
      u.version = pick(1, 3);
      u.per_cluster_cnt = pick(0, 4);
      u.per_node_cnt = pick(0, 2);
      u.required_placement_tags = chance(4) ? pick(1, 3) : 0;
      u.details = {{"provision_mode", chance(3) ? 1 : 2}};
      out.push_back(u);
      if (chance(6)) out.push_back(u);  // listed twice
    }
    return out;
  }

  // The pass's units, some missing, some doubled with other details.
  std::vector<HubUnit> known(const std::vector<HubUnit>& units) {
    std::vector<HubUnit> out;
    for (const auto& u : units) {
      if (chance(8)) continue;
      HubUnit k = u;
      // The number is the position before the shuffle. It makes two definitions with the same UUID
      // and version differ, so it matters which of them a planner takes.
      k.details["picked"] = out.size();
      out.push_back(k);
      if (chance(6)) {
        k.details["picked"] = out.size();
        out.push_back(k);
      }
    }
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

  uint64_t pick(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  // True once in one_in draws on average. The bounds of pick are inclusive, so chance(1) is always
  // true, and 0 is not allowed because the range would be reversed.
  bool chance(unsigned one_in) { return pick(1, one_in) == 1; }

 private:
  std::mt19937 rng_;
};

std::vector<std::string> forms(const std::vector<RuntimeUnit>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.to_json().dump());
  return out;
}
std::vector<std::string> forms(const std::vector<PlannedInstance>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.runtime().to_json().dump());
  return out;
}
// choose_node is called with RuntimeUnit entries, while a plan's assignments are PlannedInstance
// entries that only point to their definition.
std::vector<RuntimeUnit> runtime_units(const std::vector<PlannedInstance>& list) {
  std::vector<RuntimeUnit> out;
  for (const auto& r : list) out.push_back(r.runtime());
  return out;
}
std::vector<std::string> forms(const std::vector<WorkloadStats>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.text() + " on " + std::to_string(w.node_index));
  return out;
}

// Log lines without their source locations.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("]: ");
    // The two planners log from different places, so the text up to the first mark could never
    // match. A line without the mark stays whole and is still compared.
    lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return lines;
}

using Planner = PlacementPlan (*)(const NodeStatsList&, const std::vector<HubUnit>&,
                                  const std::vector<HubUnit>&,
                                  const quarloshared::ClusterRuntimeConfig&, UnitVersionSeen&);

// Runs one planner and returns its plan with the lines it printed. Only one stdout capture can be
// open at a time, so the planners must run one after the other. The planner changes seen, so each
// needs its own map.
std::pair<PlacementPlan, std::vector<std::string>> run(Planner planner, const NodeStatsList& stats,
                                                       const std::vector<HubUnit>& units,
                                                       const std::vector<HubUnit>& known,
                                                       UnitVersionSeen& seen) {
  quarloshared::ClusterRuntimeConfig rc;
  rc.container_cfg.images_on_shared = true;
  ::testing::internal::CaptureStdout();
  PlacementPlan plan = planner(stats, units, known, rc, seen);
  return {std::move(plan), messages(::testing::internal::GetCapturedStdout())};
}

TEST(PlacementEquivalence, IndexedPlanningMatchesThePlainOneInEveryResultAndLine) {
  // Time moves only by advance(), so both planners read the same moment within a pass and their
  // recorded times can be compared for equality.
  vavizeduzi::ManualClock clock;
  vavizeduzi::ScopedClock scoped(clock);
  // Totals over 360 passes. Their lower bounds at the end fail if a change to the generator leaves
  // the lists nearly empty, when the comparisons would pass without testing much.
  size_t scheduled = 0, removed = 0, logged = 0;
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(seed);
    Cluster c(seed);
    UnitVersionSeen seen_new, seen_ref;
    // Three passes over one cluster, so that the version map and its delay count too.
    for (int pass = 0; pass < 3; ++pass) {
      const NodeStatsList stats = c.stats();
      const std::vector<HubUnit> units = c.units();
      const std::vector<HubUnit> known = c.known(units);
      auto [got, got_lines] = run(plan_instances, stats, units, known, seen_new);
      auto [want, want_lines] =
          run(reference::reference_plan_instances, stats, units, known, seen_ref);
      ASSERT_EQ(forms(got.assignments), forms(want.assignments));
      ASSERT_EQ(forms(got.to_schedule), forms(want.to_schedule));
      ASSERT_EQ(forms(got.to_remove), forms(want.to_remove));
      ASSERT_EQ(got_lines, want_lines);
      scheduled += got.to_schedule.size();
      removed += got.to_remove.size();
      logged += got_lines.size();
      // The size check catches a record under a key outside kUuids, which the loop below would not
      // look up.
      ASSERT_EQ(seen_new.size(), seen_ref.size());
      for (const char* uuid : kUuids) {
        const auto* a = seen_new.find(uuid);
        const auto* b = seen_ref.find(uuid);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) {
          ASSERT_EQ(std::pair(a->version, a->at), std::pair(b->version, b->at));
        }
      }
      // Also compares the node choice alone, with the finished plan's assignments as the load. An
      // empty unit stands in when none is listed, as units[0] would then be out of bounds.
      ASSERT_EQ(
          choose_node(stats, runtime_units(want.assignments), units.empty() ? HubUnit{} : units[0]),
          reference::reference_choose_node(stats, want.assignments,
                                           units.empty() ? HubUnit{} : units[0]));
      // The instances of one definition share it.
      std::map<std::pair<std::string, uint64_t>, const HubUnit*> shared;
      // try_emplace keeps the first pointer seen for a UUID and version, so a later instance with
      // its own copy of the definition fails here even if the contents are equal.
      for (const auto& a : got.assignments) {
        auto it =
            shared.try_emplace(std::pair(a.unit->unit_uuid, a.unit->version), a.unit.get()).first;
        ASSERT_EQ(it->second, a.unit.get());
      }
      // One step of 61 s passes the 60 s removal delay, while two of 10 s stay below it. The draw
      // uses the cluster's generator, so it also shapes the next pass.
      clock.advance(c.chance(2) ? 61s : 10s);
    }
  }
  // The clusters do exercise every list and message.
  EXPECT_GT(scheduled, 150u);
  EXPECT_GT(removed, 150u);
  EXPECT_GT(logged, 30u);
}

}  // namespace
}  // namespace quarlod
