// The placement plan: where instances go, what stays, what is sent and removed in
// each provision mode, duplicates and vanished units.

#include "quarlod/scheduling/placement.hpp"

#include <algorithm>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using quarloshared::ClusterRuntimeConfig;
using quarloshared::UnitStatus;
using quarloshared::UnitType;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kA = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0001";
constexpr const char* kB = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0002";
constexpr const char* kGone = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0009";

HubUnit unit(const char* uuid, uint64_t version, uint64_t per_cluster, uint64_t per_node,
             int provision_mode = 2) {
  HubUnit u;
  u.unit_uuid = uuid;
  u.unit_name = "u";
  u.unit_type = UnitType::Container;
  u.version = version;
  u.per_cluster_cnt = per_cluster;
  u.per_node_cnt = per_node;
  u.details = {{"provision_mode", provision_mode}};
  return u;
}

WorkloadStats wl(const char* uuid, uint64_t instance, uint64_t version, uint64_t scheduled_at = 0) {
  WorkloadStats w;
  w.unit_uuid = uuid;
  w.instance = instance;
  w.unit_version = version;
  w.scheduled_at = scheduled_at;
  w.status = UnitStatus::Running;
  return w;
}

// Idle nodes that every unit may use; workloads take their node's index.
NodeStats node(uint8_t index, std::vector<WorkloadStats> workloads = {}) {
  NodeStats s;
  s.node_index = index;
  s.cpu_pct = 10;
  s.mem_pct = 90;
  s.load1_pct = 10;
  for (auto& w : workloads) w.node_index = index;
  s.workloads = std::move(workloads);
  return s;
}

using Placed =
    std::vector<std::tuple<std::string, uint64_t, uint64_t, uint8_t>>;  // uuid, instance, version,
                                                                        // node
Placed placed(const std::vector<RuntimeUnit>& list) {
  Placed out;
  for (const auto& r : list)
    out.emplace_back(r.unit.unit_uuid, r.instance, r.unit.version, r.node_index);
  return out;
}
Placed placed(const std::vector<PlannedInstance>& list) {
  Placed out;
  for (const auto& r : list)
    out.emplace_back(r.unit->unit_uuid, r.instance, r.unit->version, r.node_index);
  return out;
}

using Removed =
    std::vector<std::tuple<std::string, uint64_t, uint64_t, uint8_t>>;  // uuid, instance, version,
                                                                        // node
Removed removed(const PlacementPlan& p) {
  Removed out;
  for (const auto& w : p.to_remove)
    out.emplace_back(w.unit_uuid, w.instance, w.unit_version, w.node_index);
  return out;
}

class Placement : public ::testing::Test {
 protected:
  PlacementPlan plan(const NodeStatsList& stats, const std::vector<HubUnit>& units) {
    return plan_instances(stats, units, units, runtime_cfg, seen);
  }
  // The plan and what it logged.
  std::pair<PlacementPlan, std::string> plan_logged(const NodeStatsList& stats,
                                                    const std::vector<HubUnit>& units,
                                                    const std::vector<HubUnit>& known) {
    ::testing::internal::CaptureStdout();
    auto p = plan_instances(stats, units, known, runtime_cfg, seen);
    return {std::move(p), ::testing::internal::GetCapturedStdout()};
  }

  vavizeduzi::ManualClock clock;
  vavizeduzi::ScopedClock scoped{clock};
  UnitVersionSeen seen;
  ClusterRuntimeConfig runtime_cfg;
};

TEST_F(Placement, SpreadsClusterInstancesOverEqualNodes) {
  runtime_cfg.container_cfg.images_on_shared = true;
  auto p = plan({node(0), node(1), node(2)}, {unit(kA, 1, 3, 0)});
  EXPECT_EQ(placed(p.to_schedule), (Placed{{kA, 0, 1, 0}, {kA, 1, 1, 1}, {kA, 2, 1, 2}}));
  EXPECT_EQ(placed(p.assignments), placed(p.to_schedule));
  EXPECT_TRUE(p.to_remove.empty());
  EXPECT_TRUE(p.to_schedule[0].images_on_shared);
}

TEST_F(Placement, PicksFewestInstancesThenLowestLoadThenLowestIndex) {
  auto busy = node(0);
  busy.cpu_pct = 80;
  auto loaded = node(1, {wl(kB, 0, 1)});
  auto idle = node(2);
  auto p = plan({busy, loaded, idle}, {unit(kA, 1, 2, 0)});
  // Node 2 is idle; then node 0 (no workloads, busy) beats node 1 (one workload).
  EXPECT_EQ(placed(p.to_schedule), (Placed{{kA, 0, 1, 2}, {kA, 1, 1, 0}}));

  // Required tags exclude, desired tags add 100 to the score.
  auto tagged = node(1);
  tagged.placement_tag_mask = 0b011;
  auto u = unit(kA, 1, 1, 0);
  u.required_placement_tags = 0b001;
  EXPECT_EQ(placed(plan({node(0), tagged}, {u}).to_schedule), (Placed{{kA, 0, 1, 1}}));
  u.required_placement_tags = 0;
  u.desired_placement_tags = 0b010;
  // Node 0 lacks the desired tag: 3000 + 100 against node 1's 3000.
  EXPECT_EQ(placed(plan({node(0), tagged}, {u}).to_schedule), (Placed{{kA, 0, 1, 1}}));
  auto lighter = node(0);
  lighter.cpu_pct = 9;  // 100 less with the weight 100: a tie, which the lower index wins
  EXPECT_EQ(placed(plan({lighter, tagged}, {u}).to_schedule), (Placed{{kA, 0, 1, 0}}));
}

TEST_F(Placement, FailedPlacementAndUnknownUnitsAreLogged) {
  auto u = unit(kA, 1, 2, 0);
  u.required_placement_tags = 0x5;
  auto tagged = node(0);
  tagged.placement_tag_mask = 0x4;
  auto [p, log] = plan_logged({tagged, node(1)}, {u}, {u});
  EXPECT_TRUE(p.assignments.empty());
  EXPECT_THAT(log, HasSubstr(std::string("Placement failed for unit ") + kA +
                             ": required_placement_tags=0x5"));
  EXPECT_THAT(log, HasSubstr("[quarlod/src/placement:"));

  auto [p2, log2] = plan_logged({node(0)}, {unit(kA, 3, 1, 1)}, {unit(kA, 2, 1, 1)});
  EXPECT_TRUE(p2.assignments.empty());
  EXPECT_THAT(log2, HasSubstr(std::string("Unknown full unit: ") + kA + "/3"));
}

TEST_F(Placement, FullDefinitionComesFromTheKnownUnits) {
  auto pass_unit = unit(kA, 1, 1, 0);
  auto full = pass_unit;
  full.unit_name = "full";
  full.description = "from the known list";
  auto p = plan_instances({node(0)}, {pass_unit}, {unit(kB, 1, 0, 0), full}, runtime_cfg, seen);
  ASSERT_EQ(p.to_schedule.size(), 1u);
  EXPECT_EQ(p.to_schedule[0].unit.unit_name, "full");
}

TEST_F(Placement, RunningInstancesStayOnTheirHost) {
  // Instance 0 runs the current version on node 2, instance 1 an old one on node 1.
  NodeStatsList stats = {node(0), node(1, {wl(kA, 1, 1)}), node(2, {wl(kA, 0, 2)})};
  auto p = plan(stats, {unit(kA, 2, 2, 0)});
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 0, 2, 2}, {kA, 1, 2, 1}}));
  EXPECT_EQ(placed(p.to_schedule), (Placed{{kA, 1, 2, 1}}));

  // Once some node runs the new version of instance 1, it is not sent again.
  stats[0] = node(0, {wl(kA, 1, 2)});
  p = plan(stats, {unit(kA, 2, 2, 0)});
  EXPECT_TRUE(p.to_schedule.empty());
  // The host is the node of the last match.
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 0, 2, 2}, {kA, 1, 2, 1}}));
}

TEST_F(Placement, InstancesOnMaintenanceNodesAreLeftAlone) {
  auto maint = node(1, {wl(kA, 0, 1)});
  maint.maintenance = true;
  auto p = plan({node(0), maint}, {unit(kA, 1, 2, 1)});
  // Instance 0 is drained: not re-placed, not removed; no node instances on node 1.
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 1, 1, 0}, {kA, 1000, 1, 0}}));
  EXPECT_TRUE(p.to_remove.empty());
}

TEST_F(Placement, NodeInstancesIgnoreScoreAndSkipSilentNodes) {
  auto overloaded = node(0);
  overloaded.cpu_pct = 99;
  auto untagged = node(2, {wl(kA, 3000, 1), wl(kA, 3001, 2)});
  auto u = unit(kA, 2, 0, 2);
  u.required_placement_tags = 1;
  auto p = plan({overloaded, std::nullopt, untagged}, {u});
  EXPECT_EQ(placed(p.assignments),
            (Placed{{kA, 1000, 2, 0}, {kA, 1001, 2, 0}, {kA, 3000, 2, 2}, {kA, 3001, 2, 2}}));
  EXPECT_EQ(placed(p.to_schedule), (Placed{{kA, 1000, 2, 0}, {kA, 1001, 2, 0}, {kA, 3000, 2, 2}}));
}

TEST_F(Placement, ProvisionModeOneSendsEverythingAndRemovesOtherVersions) {
  NodeStatsList stats = {node(0, {wl(kA, 0, 2), wl(kA, 1, 3), wl(kA, 1000, 1)}), node(1)};
  auto u = unit(kA, 2, 2, 1, 1);
  for (int pass = 0; pass < 2; ++pass) {
    auto p = plan(stats, {u});
    EXPECT_EQ(placed(p.to_schedule),
              (Placed{{kA, 0, 2, 0}, {kA, 1, 2, 0}, {kA, 1000, 2, 0}, {kA, 2000, 2, 1}}));
    EXPECT_EQ(removed(p), (Removed{{kA, 1, 3, 0}, {kA, 1000, 1, 0}}));
  }
  for (auto bad : {nlohmann::json(nullptr), nlohmann::json{{"provision_mode", 300}},
                   nlohmann::json{{"provision_mode", "1"}}}) {
    u.details = bad;
    EXPECT_EQ(provision_mode(u), ProvisionMode::WhenMissing) << bad;
  }
}

TEST_F(Placement, ModeTwoRemovesTheOldVersionOnlyAfterSixtySeconds) {
  NodeStatsList stats = {node(0, {wl(kA, 0, 1)}), node(1)};
  EXPECT_TRUE(plan(stats, {unit(kA, 1, 1, 0)}).to_remove.empty());
  clock.advance(10s);
  auto p = plan(stats, {unit(kA, 2, 1, 0)});  // version 2 first seen now
  EXPECT_EQ(placed(p.to_schedule), (Placed{{kA, 0, 2, 0}}));
  EXPECT_TRUE(p.to_remove.empty());
  clock.advance(60s);
  EXPECT_TRUE(plan(stats, {unit(kA, 2, 1, 0)}).to_remove.empty());
  // A version going down does not lower the record or restart its clock.
  EXPECT_TRUE(plan(stats, {unit(kA, 1, 1, 0)}).to_remove.empty());
  clock.advance(1ms);
  EXPECT_EQ(removed(plan(stats, {unit(kA, 2, 1, 0)})), (Removed{{kA, 0, 1, 0}}));
  ASSERT_NE(seen.find(kA), nullptr);
  EXPECT_EQ(seen.find(kA)->version, 2u);
}

TEST_F(Placement, DuplicatesKeepTheMostRecentlyScheduled) {
  NodeStatsList stats = {node(0, {wl(kA, 0, 1, 500)}), node(1, {wl(kA, 0, 1, 900)}),
                         node(2, {wl(kA, 0, 1, 100)})};
  auto p = plan(stats, {unit(kA, 1, 1, 0)});
  EXPECT_EQ(removed(p), (Removed{{kA, 0, 1, 2}, {kA, 0, 1, 0}}));
  EXPECT_TRUE(p.to_schedule.empty());
  // The mesh map counts the instance where the kept copy runs, not on the
  // last node that reports one.
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 0, 1, 1}}));

  // A leader cut off keeps its copy; the new leader placed the instance
  // again on node 0. Once healed the old copy goes and node 0 serves it.
  stats = {node(0, {wl(kA, 0, 1, 900)}), node(1, {wl(kA, 0, 1, 100)}), node(2)};
  p = plan(stats, {unit(kA, 1, 1, 0)});
  EXPECT_EQ(removed(p), (Removed{{kA, 0, 1, 1}}));
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 0, 1, 0}}));
  // A copy of another version is not a duplicate: the last report still hosts.
  stats = {node(0, {wl(kA, 0, 1, 900)}), node(1, {wl(kA, 0, 2, 100)}), node(2)};
  p = plan(stats, {unit(kA, 1, 1, 0)});
  EXPECT_EQ(placed(p.assignments), (Placed{{kA, 0, 1, 1}}));

  // A live move: the source on the drained node and the newer destination
  // report one instance; the migration step, not this rule, ends the pair.
  auto source = node(0, {wl(kA, 0, 1, 100)});
  source.maintenance = true;
  auto dest = wl(kA, 0, 1, 900);
  dest.migrate_status = quarloshared::UnitMigrateStatus{
      1, 0, "10.0.0.2", 4444,
      quarloshared::MigrationStatus::of(quarloshared::MigrationStatus::State::Setup)};
  p = plan({source, node(1, {dest}), node(2)}, {unit(kA, 1, 1, 0)});
  EXPECT_TRUE(p.to_remove.empty());
  EXPECT_TRUE(p.to_schedule.empty());
}

TEST_F(Placement, VanishedUnitsLoseOneWorkloadPerPassAndSmallerCountsRemoveNothing) {
  NodeStatsList stats = {node(0, {wl(kGone, 0, 1), wl(kGone, 1, 1), wl(kA, 5, 1), wl(kA, 1002, 1)}),
                         node(1, {wl(kGone, 2, 1)})};
  auto p = plan(stats, {unit(kA, 1, 1, 1)});
  EXPECT_EQ(removed(p), (Removed{{kGone, 0, 1, 0}}));
  stats[0]->workloads.erase(stats[0]->workloads.begin());
  EXPECT_EQ(removed(plan(stats, {unit(kA, 1, 1, 1)})), (Removed{{kGone, 1, 1, 0}}));
}

TEST_F(Placement, PeersClaimingAnotherIndexAreNotTrusted) {
  // The peer asked as node 1 says it is node 7: its workloads and its
  // capacity are not used, and nothing is ever sent to index 7.
  auto liar = node(7, {wl(kA, 0, 1)});
  NodeStatsList stats = {node(0), liar, node(2)};
  auto p = plan(stats, {unit(kA, 1, 2, 1)});
  for (const auto& r : p.assignments) EXPECT_NE(r.node_index, 1);
  EXPECT_EQ(placed(p.to_schedule),
            (Placed{{kA, 0, 1, 0}, {kA, 1, 1, 2}, {kA, 1000, 1, 0}, {kA, 3000, 1, 2}}));
  EXPECT_TRUE(p.to_remove.empty());

  ::testing::internal::CaptureStdout();
  drop_misplaced_node_stats(stats);
  auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(stats[1].has_value());
  EXPECT_TRUE(stats[0] && stats[2]);
  EXPECT_THAT(log, HasSubstr("Ignoring stats of node 1: it reports node index 7"));
}

TEST_F(Placement, InstanceCountsCannotCollideAcrossNodes) {
  auto [p, log] = plan_logged({node(0), node(1)}, {unit(kA, 1, 0, 1500)}, {unit(kA, 1, 0, 1500)});
  ASSERT_EQ(p.assignments.size(), 2 * kMaxInstanceCount);
  EXPECT_EQ(p.assignments[kMaxInstanceCount - 1].instance, 1999u);
  EXPECT_EQ(p.assignments[kMaxInstanceCount].instance, 2000u);
  EXPECT_EQ(p.assignments[kMaxInstanceCount].node_index, 1);
  EXPECT_THAT(log, HasSubstr("per_node_cnt 1500 is above 1000"));
}

// Distinct texts of every length from one byte to past a UUID's, many alike
// but for a few bytes at their start, middle or end.
std::vector<std::string> many_texts(size_t count) {
  std::vector<std::string> out;
  for (size_t k = 0; out.size() < count; ++k) {
    std::string t(k % 45, 'a');
    const std::string n = std::to_string(k);
    if (k % 3 == 0)
      t = n + t;
    else if (k % 3 == 1)
      t.insert(t.size() / 2, n);
    else
      t += n;
    out.push_back(t);
  }
  return out;
}

TEST_F(Placement, ManyUnitsKeepTheirOwnReportsAndVanishedOnesLoseOneEach) {
  // Far more reported units than listed ones, so the planning's tables grow.
  const auto texts = many_texts(900);
  std::vector<HubUnit> units;
  NodeStatsList stats = {node(0), node(1)};
  Placed want_placed;
  Removed want_removed;
  for (size_t k = 0; k < texts.size(); ++k) {
    const char* uuid = texts[k].c_str();
    const uint8_t n = (k / 4) % 2;
    auto& on = stats[n]->workloads;
    if (k % 4 == 0) {
      units.push_back(unit(uuid, 1, 1, 0));
      on.push_back(wl(uuid, 0, 1));
      want_placed.emplace_back(texts[k], 0, 1, n);
    } else {
      // Gone from the hub, still running twice.
      on.push_back(wl(uuid, 0, 1));
      on.push_back(wl(uuid, 1, 1));
      want_removed.emplace_back(texts[k], 0, 1, n);
    }
  }
  for (uint8_t n = 0; n < 2; ++n) {
    for (auto& w : stats[n]->workloads) w.node_index = n;
  }
  auto p = plan(stats, units);
  EXPECT_TRUE(p.to_schedule.empty());
  EXPECT_EQ(placed(p.assignments), want_placed);
  // Report order: node 0's, then node 1's.
  std::stable_sort(want_removed.begin(), want_removed.end(),
                   [](const auto& a, const auto& b) { return std::get<3>(a) < std::get<3>(b); });
  EXPECT_EQ(removed(p), want_removed);
}

TEST(UnitVersionSeen, KeepsEveryUnitThroughGrowthAndUpdatesInPlace) {
  vavizeduzi::ManualClock clock;
  const auto texts = many_texts(3000);
  UnitVersionSeen seen;
  EXPECT_EQ(seen.find("anything"), nullptr);
  for (size_t k = 0; k < texts.size(); ++k) seen.set(texts[k], k, clock.mono_now());
  ASSERT_EQ(seen.size(), texts.size());
  clock.advance(5s);
  for (size_t k = 0; k < texts.size(); k += 2) seen.set(texts[k], k + 1, clock.mono_now());
  EXPECT_EQ(seen.size(), texts.size());
  for (size_t k = 0; k < texts.size(); ++k) {
    const auto* s = seen.find(texts[k]);
    ASSERT_NE(s, nullptr) << texts[k];
    EXPECT_EQ(s->version, k % 2 == 0 ? k + 1 : k) << texts[k];
    EXPECT_EQ(s->at == clock.mono_now(), k % 2 == 0) << texts[k];
  }
  EXPECT_EQ(seen.find(texts[7] + "x"), nullptr);
}

TEST(ChooseNode, CountsPlannedInstancesPerNode) {
  auto u = unit(kA, 1, 1, 0);
  NodeStatsList stats = {node(0), std::nullopt, node(2)};
  std::vector<RuntimeUnit> planned(2);
  EXPECT_EQ(choose_node(stats, {}, u), 0);
  EXPECT_EQ(choose_node(stats, planned, u), 2);  // both planned on node 0
  stats[2]->maintenance = true;
  EXPECT_EQ(choose_node(stats, planned, u), 0);
  stats[0]->cpu_pct = 95;
  EXPECT_EQ(choose_node(stats, planned, u), std::nullopt);
}

}  // namespace
}  // namespace quarlod
