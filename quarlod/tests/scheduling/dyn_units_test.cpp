// The dynamic unit store: scheduling by type and its refusals, the leader's grace
// period and stale types dropped.

#include "quarlod/scheduling/dyn_units.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using quarloshared::HubUnit;
using quarloshared::UnitType;
using quarloshared::WorkloadStats;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vavizeduzi::DynUnitType;

// An ordinary unit without the "dyn-" prefix. It has to survive each step in both lists, which
// shows that only dynamic units are taken out.
constexpr const char* kHub = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d0001";

HubUnit hub_unit(std::string uuid, uint64_t version = 1) {
  HubUnit u;
  u.unit_uuid = std::move(uuid);
  u.version = version;
  u.unit_type = UnitType::Container;
  return u;
}

// Keeps the order and any duplicates, so comparing the result also catches a unit added twice or
// in the wrong place.
std::vector<std::string> uuids(const std::vector<HubUnit>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.unit_uuid);
  return out;
}

class DynUnits : public ::testing::Test {
 protected:
  uint64_t now() const { return vavizeduzi::time_util::unix_now_secs(); }

  // Type 3 is the one the store accepts, and it produces a virtual machine; the refusal test goes
  // through the other numbers.
  std::string add(DynUnitType kind) {
    return rt.block_on(schedule_unit_by_type(store, kind, 3, details));
  }
  // One pass step with a leader known for `leading_for`; returns the grace flag and the log.
  std::pair<bool, std::string> step(std::chrono::seconds leading_for) {
    ::testing::internal::CaptureStdout();
    // The leader-since time is counted back from now: 30 s gives now - 30. A negative duration
    // gives a time in the future, as the unsigned subtraction wraps: -10 s ends up at now + 10.
    // The step changes pass_units and known_units in place, so their contents carry over to the
    // next call.
    bool grace =
        rt.block_on(dyn_units_step(store, now() - leading_for.count(), pass_units, known_units));
    return {grace, ::testing::internal::GetCapturedStdout()};
  }

  vavizeduzi::ManualClock clock;
  // Declared after the clock it refers to, so it is destroyed before that clock.
  vavizeduzi::ScopedClock scoped{clock};
  quarloshared::Runtime rt{1};
  DynUnitStore store;
  // A callback instead of a value, which lets a test supply one that throws when the details are
  // asked for.
  std::function<nlohmann::json()> details = [] {
    return nlohmann::json{{"image", "vm.img"}, {"vcpus", 2}};
  };
  std::vector<HubUnit> pass_units{hub_unit(kHub)};
  std::vector<HubUnit> known_units{hub_unit(kHub)};
};

TEST_F(DynUnits, ScheduleByTypeAddsOneClusterInstance) {
  ::testing::internal::CaptureStdout();
  const std::string uuid = add(DynUnitType::QuarloKiosk);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("Added dynamic unit " + uuid + " from managed workload QuarloKiosk"));
  ASSERT_THAT(uuid, StartsWith("dyn-"));
  // Four characters of "dyn-" and the 36 of a UUID in text form, 40 in all.
  EXPECT_EQ(uuid.size(), 4u + 36u);

  const DynUnitEntry& e = store.entries.at(DynUnitType::QuarloKiosk);
  ASSERT_EQ(e.units.size(), 1u);
  const HubUnit& u = e.units[0];
  EXPECT_EQ(u.unit_uuid, uuid);
  EXPECT_EQ(u.unit_name, "QuarloKiosk");
  EXPECT_EQ(u.unit_type, UnitType::VirtualMachine);
  EXPECT_EQ(u.version, 1u);
  EXPECT_EQ(u.per_cluster_cnt, 1u);
  EXPECT_EQ(u.per_node_cnt, 0u);
  EXPECT_EQ(u.mem_mul, 1u);
  EXPECT_EQ(u.details, details());
  EXPECT_EQ(e.updated_at, now());

  clock.advance(5s);
  // A second call for the same kind adds another unit with its own UUID instead of returning the
  // first, and moves the time of the whole entry five seconds on.
  EXPECT_NE(add(DynUnitType::QuarloKiosk), uuid);
  EXPECT_EQ(store.entries.at(DynUnitType::QuarloKiosk).units.size(), 2u);
  EXPECT_EQ(store.entries.at(DynUnitType::QuarloKiosk).updated_at, now());
}

TEST_F(DynUnits, ScheduleByTypeRefusalsLeaveTheStoreAlone) {
  struct Case {
    uint64_t type;
    std::function<nlohmann::json()> details;
    std::string error;
  };
  // The first three are refused by their number. The last has the accepted number but a failing
  // details callback, whose own error must come through unchanged.
  const std::vector<Case> cases{
      {2, details, "Not implemented yet"},
      {1, details, "Unsupported unit type"},
      {0, details, "Unsupported unit type"},
      {3, []() -> nlohmann::json { throw vavizeduzi::Error("no default image"); },
       "no default image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    try {
      rt.block_on(schedule_unit_by_type(store, DynUnitType::QuarloNS, c.type, c.details));
      ADD_FAILURE() << "no error";
    } catch (const vavizeduzi::Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
    // Not even an empty entry for the type may remain after a refusal.
    EXPECT_TRUE(store.entries.empty());
  }
}

TEST_F(DynUnits, GracePeriodAfterBecomingLeader) {
  add(DynUnitType::QuarloNS);
  auto [grace, log] = step(30s);
  EXPECT_TRUE(grace);
  // The period is 150 s: after 30 s as leader, 120 s remain.
  EXPECT_THAT(log, HasSubstr("Grace period active, skipping dynamic units (120s remaining)"));
  EXPECT_EQ(uuids(pass_units), std::vector<std::string>{kHub});
  EXPECT_EQ(uuids(known_units), std::vector<std::string>{kHub});

  // Both sides of the limit: 149 s is still within the period, 150 s is already past it.
  EXPECT_TRUE(step(149s).first);
  EXPECT_FALSE(step(150s).first);
  EXPECT_EQ(pass_units.size(), 2u);

  // A leader-since time in the future does not hold dynamic units back.
  pass_units = {};
  auto [grace_future, log_future] = step(-10s);
  EXPECT_FALSE(grace_future);
  EXPECT_EQ(pass_units.size(), 1u);
}

TEST_F(DynUnits, StaleTypesAreDroppedWithTheirUnits) {
  const std::string ns = add(DynUnitType::QuarloNS);  // updated at t0
  clock.advance(1s);
  const std::string kiosk1 = add(DynUnitType::QuarloKiosk);  // t0 + 1
  clock.advance(100s);
  const std::string kiosk2 = add(DynUnitType::QuarloKiosk);  // t0 + 101, refreshes both kiosk units
  clock.advance(19s);                                        // t0 + 120: ns exactly 120 s old

  // A dynamic unit the store does not hold. Its prefix alone marks it, and the step must take it
  // out of the known units.
  std::vector<HubUnit> stale_dyn{hub_unit("dyn-5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c0001")};
  known_units.push_back(stale_dyn[0]);
  known_units.push_back(hub_unit(kiosk1));  // already known: not added twice

  // 1000 s as leader lies well beyond the grace period, so only the age of the entries counts
  // here.
  EXPECT_FALSE(step(1000s).first);
  EXPECT_FALSE(store.entries.contains(DynUnitType::QuarloNS));
  // Age is kept per type, not per unit: kiosk1 was added 119 s ago, but the entry was refreshed 19
  // s ago by kiosk2.
  EXPECT_EQ(uuids(pass_units), (std::vector<std::string>{kHub, kiosk1, kiosk2}));
  EXPECT_EQ(uuids(known_units), (std::vector<std::string>{kHub, kiosk1, kiosk2}));

  // 119 s after its last change the kiosk entry stays, at 120 s it goes with both units.
  clock.advance(100s);  // t0 + 220: kiosk updated 119 s ago
  // Only the pass list is emptied, since the step appends to it. The known list keeps its kiosk
  // units, so the last step has to remove them itself.
  pass_units = {};
  step(1000s);
  EXPECT_EQ(pass_units.size(), 2u);
  clock.advance(1s);
  pass_units = {};
  step(1000s);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(pass_units.empty());
  EXPECT_EQ(uuids(known_units), std::vector<std::string>{kHub});
}

TEST(DynUnitsFilter, CollectNonDynWorkloadsKeepsOrder) {
  auto wl = [](std::string uuid, uint64_t instance) {
    WorkloadStats w;
    w.unit_uuid = std::move(uuid);
    w.instance = instance;
    return w;
  };
  // Only "dyn-x" goes. "dy" is shorter than the prefix and "DYN-y" differs in case, so the match
  // must be exact and cope with short names.
  const std::vector<WorkloadStats> in{wl(kHub, 0), wl("dyn-x", 0), wl("dy", 1), wl(kHub, 1),
                                      wl("DYN-y", 0)};
  const std::vector<WorkloadStats> want{wl(kHub, 0), wl("dy", 1), wl(kHub, 1), wl("DYN-y", 0)};
  EXPECT_EQ(collect_non_dyn_workloads(in), want);
}

}  // namespace
}  // namespace quarlod
