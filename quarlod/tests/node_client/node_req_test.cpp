// The daemon's node requests against fake nodes: statistics with gaps for
// failures, removals, and the migration steps' bodies and replies.

#include "quarlod/node_client/node_req.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "quarlod/scheduling/hub_task.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using nlohmann::json;
using quarloshared::NodeStats;
using quarloshared::WorkloadStats;
using ::testing::HasSubstr;
using testkit::FakeNode;

constexpr const char* kUnit = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0001";

// A cluster of fake nodes; node i of the configuration is apis[i].
struct Cluster {
  // Node 0 doubles as the local node: its UUID "node-0" is the one the requests carry as the
  // sender, and it is still asked over its endpoint like the others. The configuration is filled
  // through a mutable pointer and handed to cfg only once complete.
  explicit Cluster(size_t n) {
    auto c = std::make_shared<quarloshared::ClusterCfg>();
    c->cluster_uuid = "cluster-1";
    c->local_node.node_uuid = "node-0";
    for (size_t i = 0; i < n; ++i) {
      apis.push_back(std::make_unique<FakeNode>());
      quarloshared::ClusterNodeAddrs a;
      // The index is eight bits wide, so n may be at most 256; a larger cluster would wrap and
      // give two nodes the same index.
      a.index = static_cast<uint8_t>(i);
      a.node_uuid = "node-" + std::to_string(i);
      a.backend_ips.push_back(apis.back()->endpoint());
      c->nodes.push_back(a);
    }
    cfg = c;
  }
  FakeNode& api(size_t i) { return *apis.at(i); }

  // Declared first and therefore destroyed last, after the configuration and the fake nodes.
  quarloshared::Runtime rt{2};
  // Held by pointer so that a reference from api() does not depend on where the vector keeps its
  // elements.
  std::vector<std::unique_ptr<FakeNode>> apis;
  CfgRef cfg;
};

// Builds the same value on each call with the same arguments, so it serves both as the scripted
// reply and as the expected result. The CPU figure follows the index (node 0 gives 10, node 5
// gives 15), which tells reports apart.
NodeStats stats_of(uint8_t index, std::vector<WorkloadStats> workloads = {}) {
  NodeStats s;
  s.node_uuid = "node-" + std::to_string(index);
  s.node_index = index;
  s.cpu_pct = 10 + index;
  s.mem_pct = 50;
  s.workloads = std::move(workloads);
  // Overwrites whatever node the workload was built with, so a report never disagrees with its own
  // workloads.
  for (auto& w : s.workloads) w.node_index = index;
  return s;
}

WorkloadStats workload(uint8_t node, uint64_t instance) {
  WorkloadStats w;
  w.node_index = node;
  w.unit_uuid = kUnit;
  w.unit_name = "web";
  w.unit_version = 4;
  w.instance = instance;
  w.unit_type = quarloshared::UnitType::Container;
  w.status = quarloshared::UnitStatus::Running;
  // A constant instead of the clock, because two separately built workloads have to compare equal.
  w.scheduled_at = 1700000000;
  return w;
}

// Runs f while googletest holds back stdout and returns what was printed. Only one capture may be
// open at a time, and an exception leaving f would skip the closing call, so callers catch
// expected errors inside f.
template <typename F>
std::string captured(F f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// One healthy node and three that fail in different ways: no connection, a reply without the
// wanted key, and a well-formed reply for the wrong node. Each failure must become an empty slot
// at its own position, not a shorter list.
TEST(NodeStatsRequests, OneEntryPerNodeInOrderWithGapsForFailures) {
  Cluster c(4);
  c.api(0).script_stats({stats_of(0, {workload(0, 1)}).to_json()});
  c.api(1).stop();
  c.api(2).script("get_node_stats", {FakeNode::ok({{"other", 1}})});  // no "stats"
  c.api(3).script_stats({stats_of(5).to_json()});                     // claims another index

  std::vector<std::optional<NodeStats>> all;
  // The result is assigned from inside the lambda because captured() returns only the log.
  auto log = captured([&] { all = c.rt.block_on(get_all_node_stats(c.cfg)); });
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], stats_of(0, {workload(0, 1)}));
  EXPECT_EQ(all[1], std::nullopt);
  EXPECT_EQ(all[2], std::nullopt);
  EXPECT_EQ(all[3], std::nullopt);

  EXPECT_THAT(log, HasSubstr("[quarlod/src/node_req:"));
  // The stopped node leaves two lines: this one about the connection, and the next from the loop
  // that goes over the nodes.
  EXPECT_THAT(log, HasSubstr("]: Could not get node stats: Some(Could not connect to node: 1)\n"));
  EXPECT_THAT(
      log,
      HasSubstr(
          "]: Failed to get stats for node 1, due to: Could not get node stats from node 1\n"));
  // Only the prefix is compared; the rest is the parser's wording for the missing key.
  EXPECT_THAT(log, HasSubstr("]: Failed to get stats for node 2, due to: NodeStats: "));
  EXPECT_THAT(
      log,
      HasSubstr(
          "]: Failed to get stats for node 3, due to: Node 3 reported statistics of node 5\n"));
  // The missing stats and the wrong index are no transport failures.
  EXPECT_EQ(log.find("Could not get node stats: Some(Could not connect to node: 2)"),
            std::string::npos);

  // The whole body is compared, so an additional key in the request would fail the test too.
  const json expected_body = {{"cluster_uuid", "cluster-1"}, {"node_uuid", "node-0"}};
  ASSERT_EQ(c.api(0).requests().size(), 1u);
  EXPECT_EQ(c.api(0).requests()[0].command, "get_node_stats");
  EXPECT_EQ(c.api(0).requests()[0].body, expected_body);
}

TEST(NodeRemovals, EachWorkloadIsSentAndAFailureDoesNotStopTheList) {
  Cluster c(3);
  // The stopped node sits in the middle, so the request that reaches node 2 proves that the loop
  // went on after the failure.
  c.api(1).stop();
  // Each instance number is the node index plus one, which the body check below relies on: node 2
  // must receive instance 3.
  std::vector<WorkloadStats> list = {workload(0, 1), workload(1, 2), workload(2, 3)};
  auto log = captured([&] { c.rt.block_on(remove_units(c.cfg, list)); });

  for (size_t i : {0u, 2u}) {
    ASSERT_EQ(c.api(i).requests().size(), 1u);
    auto r = c.api(i).requests()[0];
    EXPECT_EQ(r.command, "remove_unit");
    // The literals are signed while parsed numbers may be unsigned; nlohmann compares them by
    // value, so 4 matches either way.
    EXPECT_EQ(r.body, json({{"cluster_uuid", "cluster-1"},
                            {"node_uuid", "node-0"},
                            {"unit_uuid", kUnit},
                            {"unit_version", 4},
                            {"instance", i + 1}}));
  }
  EXPECT_THAT(log, HasSubstr("]: Removing unit: " + workload(0, 1).text() + " on node 0\n"));
  // The announcement is expected for the unreachable node as well, so it does not depend on the
  // removal succeeding.
  EXPECT_THAT(log, HasSubstr("]: Removing unit: " + workload(1, 2).text() + " on node 1\n"));
  EXPECT_THAT(log, HasSubstr("]: Removing unit: " + workload(2, 3).text() + " on node 2\n"));
  EXPECT_THAT(log, HasSubstr("[quarlod/src/node_req:"));
  EXPECT_THAT(log, HasSubstr("]: Could not remove unit: Some(Could not connect to node: 1)\n"));
  EXPECT_THAT(log, HasSubstr("[quarlod/src/hub_task:"));
  // The error of the single request ends up in this line and does not leave remove_units;
  // otherwise block_on would throw out of the capture.
  EXPECT_THAT(log, HasSubstr("]: Couldn't remove unit " + quarloshared::workload_label(list[1]) +
                             " on node 1: Some(Failed to remove unit)\n"));
  EXPECT_EQ(log.find("Could not remove unit: Some(Could not connect to node: 0)"),
            std::string::npos);
}

quarloshared::RuntimeUnit runtime_unit(uint8_t node) {
  quarloshared::RuntimeUnit ru;
  ru.unit.unit_uuid = kUnit;
  ru.unit.unit_name = "vm";
  ru.unit.unit_type = quarloshared::UnitType::VirtualMachine;
  ru.instance = 1;
  ru.node_index = node;
  return ru;
}

// Three rounds on one cluster: successful steps with their bodies, a successful reply that lacks
// the port, and a stopped node where each step must fail with its own texts.
TEST(MigrationRequests, BodiesRepliesAndFailures) {
  Cluster c(3);
  quarloshared::MigrateVirtualMachine opt{0, 1, "127.0.0.1", 12010};
  auto ru = runtime_unit(1);

  // The scripted port 12013 differs from the 12010 in opt, so the value returned can only come
  // from the reply.
  c.api(1).script("request_free_migration_port", {FakeNode::ok({{"port", 12013}})});
  EXPECT_EQ(c.rt.block_on(node_req_request_free_migration_port(c.cfg, 1)), 12013u);
  c.rt.block_on(node_req_request_vm_migration_target(c.cfg, ru, opt));
  // The receiver follows from the unit's node_index, not from the order: with the same opt, the
  // target request for ru goes to node 1 while this one, built for node 0, goes to the source.
  c.rt.block_on(node_req_request_vm_migration(c.cfg, runtime_unit(0), opt));
  c.rt.block_on(node_req_request_vm_unpause(c.cfg, ru));

  EXPECT_EQ(c.api(0).commands(), std::vector<std::string>{"request_vm_migration"});
  EXPECT_EQ(c.api(1).commands(),
            (std::vector<std::string>{"request_free_migration_port", "request_vm_migration_target",
                                      "request_vm_unpause"}));
  const json base = {{"cluster_uuid", "cluster-1"}, {"node_uuid", "node-0"}};
  EXPECT_EQ(c.api(1).requests()[0].body, base);
  // The target request carries the unit and the migration order, the unpause request below only
  // the unit.
  json target = base;
  target["unit"] = ru.to_json();
  target["migrate_opt"] = opt.to_json();
  EXPECT_EQ(c.api(1).requests()[1].body, target);
  json unpause = base;
  unpause["unit"] = ru.to_json();
  EXPECT_EQ(c.api(1).requests()[2].body, unpause);

  // Success without /port: the getter's message, nothing logged.
  c.api(2).script("request_free_migration_port", {FakeNode::ok()});
  std::string err;
  auto log = captured([&] {
    try {
      c.rt.block_on(node_req_request_free_migration_port(c.cfg, 2));
    } catch (const vavizeduzi::Error& e) {
      err = e.text();
    }
  });
  EXPECT_EQ(err, "request_free_migration_port: /port not found");
  EXPECT_EQ(log, "");

  // Each step logs its own message and returns its own error.
  c.api(2).stop();
  // Holds a function instead of a ready awaitable, since an awaitable can be awaited only once and
  // does not start until then; calling run creates it inside the capture.
  struct Case {
    std::function<boost::asio::awaitable<void>()> run;
    std::string logged;
    std::string error;
  };
  auto on2 = runtime_unit(2);
  const Case cases[] = {
      {[&]() -> boost::asio::awaitable<void> {
         // This request yields a port, but the table wants awaitables of void, so a small
         // coroutine awaits it and drops the value.
         co_await node_req_request_free_migration_port(c.cfg, 2);
       },
       "Could not request free migration port on unit: Some(Could not connect to node: 2)",
       "Failed to request free migration port"},
      {[&]() { return node_req_request_vm_migration_target(c.cfg, on2, opt); },
       "Could not create vm migration target on unit: Some(Could not connect to node: 2)",
       "Failed to create vm migration target"},
      {[&]() { return node_req_request_vm_migration(c.cfg, on2, opt); },
       "Could not request vm migration on unit: Some(Could not connect to node: 2)",
       "Failed to request vm migration"},
      {[&]() { return node_req_request_vm_unpause(c.cfg, on2); },
       "Could not request vm unpause on unit: Some(Could not connect to node: 2)",
       "Failed to unpause a vm"},
      // An index beyond the configured nodes is refused like an unreachable node.
      {[&]() { return node_req_request_vm_unpause(c.cfg, runtime_unit(9)); },
       "Could not request vm unpause on unit: Some(Node 9 is not configured)",
       "Failed to unpause a vm"},
  };
  for (const auto& k : cases) {
    // Fresh for each case, so that a step which does not throw leaves it empty and cannot pass on
    // the text of the case before.
    std::string e;
    auto l = captured([&] {
      try {
        c.rt.block_on(k.run());
      } catch (const vavizeduzi::Error& x) {
        e = x.text();
      }
    });
    EXPECT_EQ(e, k.error);
    EXPECT_THAT(l, HasSubstr("[quarlod/src/node_req:"));
    EXPECT_THAT(l, HasSubstr("]: " + k.logged + "\n"));
  }
}

}  // namespace
}  // namespace quarlod
