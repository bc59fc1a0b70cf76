// The live move conductor against recorded node requests: a scripted move pass by
// pass, each stage's outcomes, failures and what is never moved.

#include "quarlod/scheduling/migration.hpp"

#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace asio = boost::asio;
using quarloshared::ClusterCfg;
using quarloshared::ClusterNodeAddrs;
using quarloshared::ClusterRuntimeConfig;
using quarloshared::MigrationRamStats;
using quarloshared::MigrationStatus;
using quarloshared::UnitMigrateStatus;
using quarloshared::UnitStatus;
using quarloshared::UnitType;
using Strings = std::vector<std::string>;

constexpr const char* kVm = "5f0c8a3e-7b1d-4c2a-9e6f-1a2b3c4d0001";
constexpr const char* kVm2 = "5f0c8a3e-7b1d-4c2a-9e6f-1a2b3c4d0002";

// Records every request in order and fails the commands named in `failing`
// with the texts the node request client gives.
class FakeRequests final : public MigrationRequests {
 public:
  // The text of each request ends with the unit as uuid/instance@version, so one string comparison
  // covers receiver, unit and order.
  Strings sent;
  std::set<std::string> failing;

  // The request is recorded before the failure is raised, here and in the other calls, so a
  // refused request still shows up in sent.
  asio::awaitable<uint64_t> free_migration_port(uint8_t node) override {
    sent.push_back(fmt::format("request_free_migration_port to {}", node));
    if (failing.contains("request_free_migration_port"))
      throw vavizeduzi::Error("Failed to request free migration port");
    // The same port that target() puts into its order, so the prepared order and the one later
    // read from the statistics print alike.
    co_return 4444;
  }
  asio::awaitable<void> vm_migration_target(const RuntimeUnit& ru,
                                            const MigrateVirtualMachine& opt) override {
    sent.push_back("request_vm_migration_target " + text(ru, &opt));
    if (failing.contains("request_vm_migration_target"))
      throw vavizeduzi::Error("Failed to create vm migration target");
    // Makes the function a coroutine even though it returns nothing. Its body, with the recording
    // and the throw, therefore runs when the step awaits it and not at the plain call.
    co_return;
  }
  asio::awaitable<void> vm_migration(const RuntimeUnit& ru,
                                     const MigrateVirtualMachine& opt) override {
    sent.push_back("request_vm_migration " + text(ru, &opt));
    if (failing.contains("request_vm_migration"))
      throw vavizeduzi::Error("Failed to request vm migration");
    co_return;
  }
  asio::awaitable<void> vm_unpause(const RuntimeUnit& ru) override {
    sent.push_back("request_vm_unpause " + text(ru, nullptr));
    if (failing.contains("request_vm_unpause")) throw vavizeduzi::Error("Failed to unpause a vm");
    co_return;
  }
  // One entry per workload, in list order, addressed by the workload's own node_index. This call
  // cannot be made to fail through failing.
  asio::awaitable<void> remove_units(const std::vector<WorkloadStats>& list) override {
    for (const auto& w : list)
      sent.push_back(fmt::format("remove_unit to {} {}", w.node_index, workload_label(w)));
    co_return;
  }

 private:
  // Without an order, as for an unpause, the text ends after the shared flag: "to 1 <uuid>/0@1
  // shared=true". With one, source, destination, host and port follow.
  static std::string text(const RuntimeUnit& ru, const MigrateVirtualMachine* opt) {
    std::string s = fmt::format("to {} {}/{}@{} shared={}", ru.node_index, ru.unit.unit_uuid,
                                ru.instance, ru.unit.version, ru.images_on_shared);
    if (opt)
      s += fmt::format(" from {} to {} at {} port {}", opt->from_node_idx, opt->to_node_idx,
                       opt->target_host, opt->target_port);
    return s;
  }
};

HubUnit vm_unit(const char* uuid, uint64_t version) {
  HubUnit u;
  u.unit_uuid = uuid;
  u.unit_name = "vm";
  u.unit_type = UnitType::VirtualMachine;
  u.version = version;
  u.per_cluster_cnt = 1;
  return u;
}

// The node index stays unset here; node() fills it in when the workload is put into a report.
WorkloadStats vm(const char* uuid, uint64_t instance, uint64_t version,
                 UnitStatus status = UnitStatus::Running) {
  WorkloadStats w;
  w.unit_uuid = uuid;
  w.unit_name = "vm";
  w.unit_type = UnitType::VirtualMachine;
  w.instance = instance;
  w.unit_version = version;
  w.per_cluster_cnt = 1;
  w.status = status;
  return w;
}

// The destination's instance of kVm/0 moving from node 0 to node 1.
WorkloadStats target(MigrationStatus st, UnitStatus status = UnitStatus::MigratingDst,
                     uint8_t from = 0, uint8_t to = 1) {
  WorkloadStats w = vm(kVm, 0, 1, status);
  // Destination first, then source: the reverse of the order in MigrateVirtualMachine.
  w.migrate_status = UnitMigrateStatus{to, from, "10.0.0.2", 4444, std::move(st)};
  // Scheduled just now, so the 120 s limit on waiting for a source does not apply unless a test
  // moves the time back.
  w.scheduled_at = vavizeduzi::time_util::unix_now_secs();
  return w;
}

// The default load leaves a node usable as a destination; raising only the CPU figure to 95 rules
// it out in the tests below.
NodeStats node(uint8_t index, std::vector<WorkloadStats> workloads = {}, bool maintenance = false) {
  NodeStats s;
  s.node_index = index;
  s.cpu_pct = 10;
  s.mem_pct = 90;
  s.load1_pct = 10;
  s.maintenance = maintenance;
  // The stamp matters for removals, whose recorded text names the node from the workload.
  for (auto& w : workloads) w.node_index = index;
  s.workloads = std::move(workloads);
  return s;
}

ClusterCfg three_nodes() {
  ClusterCfg cfg;
  // The third address is IPv6, to check that the host in an order is the bare address while the
  // URI adds brackets.
  const char* addrs[] = {"10.0.0.1", "10.0.0.2", "fd00::3"};
  for (uint8_t i = 0; i < 3; ++i) {
    ClusterNodeAddrs n;
    n.index = i;
    n.backend_ips.emplace_back(boost::asio::ip::make_address(addrs[i]), 12000);
    cfg.nodes.push_back(n);
  }
  return cfg;
}

// The messages the step logged, without their source locations.
Strings step_lines(const std::string& out) {
  Strings lines;
  std::istringstream in(out);
  const std::string marker = "[quarlod/src/migration:";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    // The search for "]: " starts at the marker, so an earlier bracket in the line is not mistaken
    // for the end of the location. It relies on each marked line having that separator.
    lines.push_back(line.substr(line.find("]: ", at) + 3));
  }
  return lines;
}

class Migration : public ::testing::Test {
 protected:
  // One call of the step; returns its log lines.
  Strings pass(const NodeStatsList& stats, const std::vector<HubUnit>& units,
               const PlacementPlan& plan = {}) {
    ::testing::internal::CaptureStdout();
    // The progress of a move is not set anywhere in the fixture: a test plays the next stage by
    // passing statistics in which the nodes report it.
    rt.block_on(vm_migration_step(cfg, stats, units, runtime_cfg, plan, fake));
    return step_lines(::testing::internal::GetCapturedStdout());
  }
  // Empties the record as it returns it, so each check sees the requests of the last pass alone. A
  // test that skips this call carries old entries into its next check.
  Strings take_sent() { return std::exchange(fake.sent, {}); }

  quarloshared::Runtime rt{1};
  ClusterCfg cfg = three_nodes();
  ClusterRuntimeConfig runtime_cfg;
  FakeRequests fake;
  // Version 1 matches what vm() is mostly called with, which matters because a new move looks for
  // the exact version.
  std::vector<HubUnit> units{vm_unit(kVm, 1)};
};

TEST_F(Migration, ScriptedMoveOneStagePerPass) {
  // Must reach each unit sent to a node; it is what turns shared=false into shared=true in the
  // expected texts.
  runtime_cfg.container_cfg.images_on_shared = true;
  const WorkloadStats source = vm(kVm, 0, 1);
  // The same instance once its node has begun to send: the changed status is how the step tells
  // that the request was already taken up.
  WorkloadStats sending = source;
  sending.status = UnitStatus::MigratingSrc;

  // Prepare: node 1 and 2 are equal, the lower index wins.
  EXPECT_EQ(pass({node(0, {source}, true), node(1), node(2)}, units),
            Strings{"Creating a unit to migrate on for [" + std::string(kVm) +
                    "](VirtualMachine) to node 1"});
  EXPECT_EQ(
      take_sent(),
      (Strings{"request_free_migration_port to 1",
               fmt::format("request_vm_migration_target to 1 {}/0@1 shared=true from 0 to 1 at "
                           "10.0.0.2 port 4444",
                           kVm)}));

  // Send, with the destination's order unchanged.
  const std::string sending_line =
      fmt::format("Sending unit from node 0 to node 1 [{}](VirtualMachine)", kVm);
  // The source still reports Running and the destination waits in Setup, which together call for
  // the send request to node 0.
  EXPECT_EQ(pass({node(0, {source}, true),
                  node(1, {target(MigrationStatus::of(MigrationStatus::State::Setup))}), node(2)},
                 units),
            Strings{sending_line});
  EXPECT_EQ(
      take_sent(),
      Strings{fmt::format(
          "request_vm_migration to 0 {}/0@1 shared=true from 0 to 1 at 10.0.0.2 port 4444", kVm)});

  // Still setup while the source already sends: no second request, which its node would refuse.
  EXPECT_EQ(pass({node(0, {sending}, true),
                  node(1, {target(MigrationStatus::of(MigrationStatus::State::Setup))}), node(2)},
                 units),
            Strings{});
  EXPECT_EQ(take_sent(), Strings{});

  // Watch.
  MigrationRamStats ram;
  // With 250 of 1000 remaining, 750 are done, hence 75.0% in the line below.
  ram.total = 1000;
  ram.remaining = 250;
  EXPECT_EQ(
      pass({node(0, {sending}, true), node(1, {target(MigrationStatus::active(ram))}), node(2)},
           units),
      Strings{fmt::format(
          "Unit [{}](VirtualMachine) migrating (75.0% done) from node 0 to node 1...", kVm)});
  // Counters that have not been filled in yet must give 0.0% and not upset the division.
  EXPECT_EQ(
      pass({node(0, {sending}, true), node(1, {target(MigrationStatus::active({}))}), node(2)},
           units),
      Strings{fmt::format(
          "Unit [{}](VirtualMachine) migrating (0.0% done) from node 0 to node 1...", kVm)});
  EXPECT_EQ(take_sent(), Strings{});

  // Finish: the destination continues, then the source instance goes.
  EXPECT_EQ(pass({node(0, {sending}, true),
                  node(1, {target(MigrationStatus::completed(5, 1, 1, ram))}), node(2)},
                 units),
            Strings{fmt::format("Done migrating unit [{}](VirtualMachine)", kVm)});
  // The order is part of the check: the source instance may go only after the destination was told
  // to continue, because until then the source is the one to fall back on.
  EXPECT_EQ(take_sent(), (Strings{fmt::format("request_vm_unpause to 1 {}/0@1 shared=true", kVm),
                                  fmt::format("remove_unit to 0 {}/0@1", kVm)}));
}

TEST_F(Migration, SetupIsResentWhileTheSourceHasNotStarted) {
  const NodeStatsList stats{node(0, {vm(kVm, 0, 1)}, true),
                            node(1, {target(MigrationStatus::of(MigrationStatus::State::Setup))}),
                            node(2)};
  // Identical statistics twice: as long as the source reports Running, each pass sends the request
  // anew, so a lost one is made up for.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pass(stats, units).size(), 1u);
    EXPECT_EQ(take_sent().size(), 1u);
  }
}

// One state reported by the destination, the commands refused in that pass, and the requests and
// log lines expected from it.
struct StageCase {
  std::string name;
  WorkloadStats target;
  std::set<std::string> failing;
  Strings sent;   // {uuid} stands for kVm
  Strings lines;  // {uuid} stands for kVm
};

TEST_F(Migration, StageOutcomes) {
  using S = MigrationStatus::State;
  const std::string vm_dst = "remove_unit to 1 {uuid}/0@1";
  const std::string vm_src = "remove_unit to 0 {uuid}/0@1";
  const std::string send =
      "request_vm_migration to 0 {uuid}/0@1 shared=false from 0 to 1 at 10.0.0.2 port 4444";
  // Failures before the handover remove only the destination and keep the source. A refused
  // unpause after completion removes both instances. The last three cases send nothing and log
  // nothing, yet they still keep a new move from starting.
  const std::vector<StageCase> cases{
      {"failed keeps the running source",
       target(MigrationStatus::failed("boom")),
       {},
       {vm_dst},
       {"Failed to finish migrating the unit [{uuid}](VirtualMachine) due to boom"}},
      {"cancelled is a failure, never a completion",
       target(MigrationStatus::of(S::Cancelled)),
       {},
       {vm_dst},
       {"Failed to finish migrating the unit [{uuid}](VirtualMachine) due to migration cancelled"}},
      {"refused migration request keeps the source",
       target(MigrationStatus::of(S::Setup)),
       {"request_vm_migration"},
       {send, vm_dst},
       {"Failed to migrate the unit [{uuid}](VirtualMachine) due to Failed to request vm "
        "migration"}},
      {"failed unpause removes both",
       target(MigrationStatus::completed(1, 1, 1, {})),
       {"request_vm_unpause"},
       {"request_vm_unpause to 1 {uuid}/0@1 shared=false", vm_dst, vm_src},
       {"Unit [{uuid}](VirtualMachine) failed to continue due to: Failed to unpause a vm"}},
      {"order naming an unconfigured node",
       target(MigrationStatus::of(S::Setup), UnitStatus::MigratingDst, 0, 7),
       {},
       {vm_dst},
       {"Migration of unit [{uuid}](VirtualMachine) names node 7, which is not a configured node"}},
      {"none waits", target(MigrationStatus::none()), {}, {}, {}},
      {"cancelling waits", target(MigrationStatus::of(S::Cancelling)), {}, {}, {}},
      {"left MigratingDst blocks silently",
       target(MigrationStatus::of(S::Setup), UnitStatus::Running),
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill = [](Strings v) {
      // The text is not a compile-time constant, so fmt needs runtime() to accept it. The named
      // argument may occur in a string or not, and texts without {uuid} come through unchanged.
      for (auto& s : v) s = fmt::format(fmt::runtime(s), fmt::arg("uuid", kVm));
      return v;
    };
    // Replaces the set of the case before, so a refusal does not leak into the next case.
    fake.failing = c.failing;
    // A second movable VM on the source shows that nothing new is prepared meanwhile.
    EXPECT_EQ(
        pass({node(0, {vm(kVm, 0, 1), vm(kVm2, 0, 1)}, true), node(1, {c.target}), node(2)}, units),
        fill(c.lines));
    EXPECT_EQ(take_sent(), fill(c.sent));
  }
}

TEST_F(Migration, MissingSourceInstanceRemovesTheDestination) {
  WorkloadStats t = target(MigrationStatus::of(MigrationStatus::State::Active));
  // The source node runs the same unit but instance 5, while the move concerns instance 0. The
  // instance number must match too, so the source counts as missing.
  EXPECT_EQ(pass({node(0, {vm(kVm, 5, 1)}, true), node(1, {t}), node(2)}, units),
            Strings{fmt::format(
                "Source unit for [{}](VirtualMachine) not found, can't continue migrating", kVm)});
  EXPECT_EQ(take_sent(), Strings{fmt::format("remove_unit to 1 {}/0@1", kVm)});
  // An in-flight unit no longer known blocks silently.
  EXPECT_EQ(pass({node(0, {vm(kVm, 0, 1)}, true), node(1, {t}), node(2)}, {vm_unit(kVm2, 1)}),
            Strings{});
  EXPECT_EQ(take_sent(), Strings{});
}

TEST_F(Migration, PrepareFailuresGiveUpTheLiveMove) {
  const std::string remove_src = fmt::format("remove_unit to 0 {}/0@1", kVm);
  fake.failing = {"request_free_migration_port"};
  // Without a port no order can be built, so no target request follows. The source instance is
  // removed instead, which ends the live move.
  EXPECT_EQ(pass({node(0, {vm(kVm, 0, 1)}, true), node(1), node(2)}, units),
            Strings{fmt::format(
                "Can't decide ideal port on destination node for [{}](VirtualMachine)", kVm)});
  EXPECT_EQ(take_sent(), (Strings{"request_free_migration_port to 1", remove_src}));

  fake.failing = {"request_vm_migration_target"};
  EXPECT_EQ(pass({node(0, {vm(kVm, 0, 1)}, true), node(1), node(2)}, units),
            Strings{"Could not prepare the unit for migration on destination node 1 due to: Failed "
                    "to create vm "
                    "migration target"});
  // Only the last request matters here; the port and target requests come before it. Taking the
  // record also clears it for the next part.
  ASSERT_EQ(take_sent().back(), remove_src);

  fake.failing = {};
  NodeStats busy1 = node(1), busy2 = node(2);
  // Both candidates are overloaded, so no destination is left and not even a port is asked for:
  // the removal is the only request.
  busy1.cpu_pct = busy2.cpu_pct = 95;
  EXPECT_EQ(
      pass({node(0, {vm(kVm, 0, 1)}, true), busy1, busy2}, units),
      Strings{fmt::format("Can't decide ideal migration node for [{}](VirtualMachine)", kVm)});
  EXPECT_EQ(take_sent(), Strings{remove_src});
}

TEST_F(Migration, DestinationChoiceAndAddress) {
  // Node 1 already gets an instance in this pass, so node 2 (IPv6) wins; the host goes without
  // brackets.
  PlacementPlan plan;
  // Instance 0 of the other unit, planned for node 1. Without this plan the two nodes tie and node
  // 1 wins by its lower index, as in the scripted move.
  plan.to_schedule.push_back(RuntimeUnit{vm_unit(kVm2, 1), 0, 1, false});
  pass({node(0, {vm(kVm, 0, 1)}, true), node(1), node(2)}, units, plan);
  EXPECT_EQ(
      take_sent().back(),
      fmt::format(
          "request_vm_migration_target to 2 {}/0@1 shared=false from 0 to 2 at fd00::3 port 4444",
          kVm));
  MigrateVirtualMachine opt{0, 2, "fd00::3", 4444};
  // The brackets keep the colons of the IPv6 address apart from the one before the port; they
  // belong to the URI, not to target_host.
  EXPECT_EQ(opt.tcp_uri(), "tcp:[fd00::3]:4444");
}

TEST_F(Migration, WhatIsNeverMoved) {
  // A count of zero per cluster marks this as a per-node instance; it is a virtual machine
  // otherwise, so only the count can hold it back.
  WorkloadStats per_node = vm(kVm, 1001, 1);
  per_node.per_cluster_cnt = 0;
  WorkloadStats container = vm(kVm, 0, 1);
  container.unit_type = UnitType::Container;
  const std::string create =
      fmt::format("Creating a unit to migrate on for [{}](VirtualMachine) to node 1", kVm);
  struct Case {
    std::string name;
    NodeStatsList stats;
    std::vector<HubUnit> units;
    Strings lines;
  };
  const WorkloadStats in_flight = target(MigrationStatus::of(MigrationStatus::State::Setup));
  // In the first case a waiting destination is present, yet nothing is sent, since no node is in
  // maintenance. In the last, the second report claims index 2 and is dropped: its waiting
  // destination does not block a new move, and node 1, left without statistics, is passed over for
  // node 2.
  const std::vector<Case> cases{
      {"no node in maintenance",
       {node(0, {vm(kVm, 0, 1)}), node(1, {in_flight}), node(2)},
       units,
       {}},
      {"empty unit list", {node(0, {vm(kVm, 0, 1)}, true), node(1), node(2)}, {}, {}},
      {"per-node instances and other types stay",
       {node(0, {per_node, container}, true), node(1), node(2)},
       units,
       {}},
      {"only the first node in maintenance is drained",
       {node(0, {}, true), node(1, {vm(kVm, 0, 1)}, true), node(2)},
       units,
       {}},
      {"a new migration needs the exact version",
       {node(0, {vm(kVm, 0, 2)}, true), node(1), node(2)},
       units,
       {fmt::format("Hub unit not found for {}", kVm)}},
      {"first VM of the node only",
       {node(0, {vm(kVm, 0, 1), vm(kVm2, 0, 1)}, true), node(1), node(2)},
       units,
       {create}},
      {"a node claiming another index is ignored",
       {node(0, {vm(kVm, 0, 1)}, true), node(2, {in_flight}), node(2)},
       units,
       {fmt::format("Creating a unit to migrate on for [{}](VirtualMachine) to node 2", kVm)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass(c.stats, c.units), c.lines);
    const Strings sent = take_sent();
    // An unknown version is logged but must not lead to a request, so that line is treated like
    // silence. The cases that do start a move have their requests checked in other tests.
    if (c.lines.empty() || c.lines.front().starts_with("Hub unit")) {
      EXPECT_EQ(sent, Strings{});
    }
  }
}

TEST_F(Migration, InFlightUsesFirstKnownVersion) {
  // Version 2 comes first although the running instance has version 1. The order goes out as @2: a
  // move under way takes the first entry with the UUID, whereas a new one insists on the exact
  // version.
  units = {vm_unit(kVm, 2), vm_unit(kVm, 1)};
  pass({node(0, {vm(kVm, 0, 1)}, true),
        node(1, {target(MigrationStatus::of(MigrationStatus::State::Setup))}), node(2)},
       units);
  EXPECT_EQ(
      take_sent(),
      Strings{fmt::format(
          "request_vm_migration to 0 {}/0@2 shared=false from 0 to 1 at 10.0.0.2 port 4444", kVm)});
}

// A source left paused by a move whose destination holds nothing: it is moved
// no further, a destination that waits for it in vain goes, and once every
// node has answered and none lists the guest, the source continues it.
TEST_F(Migration, PausedSourceWithoutDestination) {
  // The status says the source is sending, but in most cases below no destination reports the
  // move.
  WorkloadStats paused = vm(kVm, 0, 1, UnitStatus::MigratingSrc);
  const std::string resume = fmt::format("request_vm_unpause to 0 {}/0@1 shared=false", kVm);
  const std::string resumed = fmt::format(
      "No node holds the guest of unit [{}](VirtualMachine): it continues on its source, node 0",
      kVm);
  WorkloadStats stuck = target(MigrationStatus::of(MigrationStatus::State::Setup));
  // One second past the limit of 120 s. The clock is not held still in this fixture, but time
  // passing during the test only makes the order older.
  stuck.scheduled_at -= 121;
  struct Case {
    std::string name;
    NodeStatsList stats;
    Strings sent;
    Strings lines;
  };
  // Resuming the source needs an answer from each node, as a silent one might hold the guest and
  // it would then run twice. When a destination reports completion, the unpause goes to node 1 and
  // the source is removed; when one has waited too long, only that destination goes.
  const std::vector<Case> cases{
      {"every node answered, none holds it",
       {node(0, {paused}, true), node(1), node(2)},
       {resume},
       {resumed}},
      {"out of maintenance too", {node(0, {paused}), node(1), node(2)}, {resume}, {resumed}},
      {"a node that did not answer may hold it: no resume, no new move",
       {node(0, {paused}, true), std::nullopt, node(2)},
       {},
       {}},
      {"a node lists it: the move goes on",
       {node(0, {paused}, true), node(1, {target(MigrationStatus::completed(1, 1, 1, {}))}),
        node(2)},
       {fmt::format("request_vm_unpause to 1 {}/0@1 shared=false", kVm),
        fmt::format("remove_unit to 0 {}/0@1", kVm)},
       {fmt::format("Done migrating unit [{}](VirtualMachine)", kVm)}},
      {"a destination waiting in vain goes",
       {node(0, {paused}, true), node(1, {stuck}), node(2)},
       {fmt::format("remove_unit to 1 {}/0@1", kVm)},
       {fmt::format("Unit [{}](VirtualMachine) on node 1 waited more than 120 s for a source that "
                    "does not send to it",
                    kVm)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass(c.stats, units), c.lines);
    EXPECT_EQ(take_sent(), c.sent);
  }
  // A refused resume is said, and tried again next pass.
  fake.failing = {"request_vm_unpause"};
  // Unlike a refused unpause on the destination, this one removes nothing: the source may be the
  // only copy of the guest, so the request is the single entry recorded.
  EXPECT_EQ(pass({node(0, {paused}, true), node(1), node(2)}, units),
            Strings{fmt::format("Could not continue unit [{}](VirtualMachine) on node 0: Failed to "
                                "unpause a vm",
                                kVm)});
  EXPECT_EQ(take_sent(), Strings{resume});
}

}  // namespace
}  // namespace quarlod
