// The rolling reboot's decisions against fake nodes, its waits shortened a
// hundredfold (a 10 s poll is 100 ms, a 60 s poll 600 ms).

#include "quarlod/scheduling/reboot_task.hpp"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlod/election/cluster_state.hpp"
#include "quarloshared/node_stats.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarloshared::NodeStats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeNode;

// Drives the whole roll and the procedure for a single node, and judges them by the commands each
// fake node received, the error thrown and the captured log. The helper here builds the stats
// replies the nodes are scripted with. make() sets up nodes, config and recorded leader, so it
// comes first in a test; run() then blocks on one procedure and hands back its output. A test
// steers a procedure through the order of the scripted replies, since each poll consumes the next
// one.
json stats(uint8_t index, uint64_t uptime, bool vm = false) {
  NodeStats s;
  s.node_uuid = "node-" + std::to_string(index);
  s.node_index = index;
  s.mem_pct = 50;
  s.uptime = uptime;
  if (vm) {
    quarloshared::WorkloadStats w;
    w.unit_uuid = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e0001";
    w.unit_type = quarloshared::UnitType::VirtualMachine;
    w.per_cluster_cnt = 1;
    w.status = quarloshared::UnitStatus::Running;
    s.workloads.push_back(w);
  }
  return s.to_json();
}

// Three fake nodes; this node is `own`, the recorded leader.
struct Reboot : ::testing::Test {
  // The factor is read once per process: set it before any wait of this suite, and only for this
  // suite (ctest runs each test in a process of its own), so other suites keep real durations.
  static void SetUpTestSuite() { ::setenv("QUARLO_TEST_TIME_SCALE", "0.01", 1); }

  // `own` must be 0 to 2, as it indexes the nodes built here. Each node starts with an uptime of
  // 5000, no workloads and a reboot request that succeeds; a test overrides just the replies it
  // cares about.
  void make(uint8_t own) {
    auto c = std::make_shared<quarloshared::ClusterCfg>();
    c->cluster_uuid = "cluster-1";
    for (uint8_t i = 0; i < 3; ++i) {
      apis.push_back(std::make_unique<FakeNode>());
      apis.back()->script_stats({stats(i, 5000)});
      apis.back()->script("request_reboot",
                          {FakeNode::ok({{"request_written", "Reboot requested"}})});
      quarloshared::ClusterNodeAddrs a;
      a.index = i;
      a.node_uuid = "node-" + std::to_string(i);
      a.backend_ips.push_back(apis.back()->endpoint());
      c->nodes.push_back(a);
    }
    // Has to follow the loop, because the entry for `own` exists only once the nodes are filled
    // in.
    c->local_node = c->nodes[own];
    cfg = c;
    lead(own);
  }
  // Leadership is held in the cluster state behind a free function, not in the config, so a test
  // can change it while a procedure is already running.
  void lead(uint8_t leader) {
    rt.block_on(cluster_state_update([leader](ClusterState& s) { s.leader = leader; }));
  }
  // Returns what was logged even when the procedure throws, because the error is caught before the
  // capture is read.
  std::string run(std::function<boost::asio::awaitable<void>()> f, std::string* error = nullptr) {
    ::testing::internal::CaptureStdout();
    try {
      rt.block_on(f());
    } catch (const vavizeduzi::Error& e) {
      // `error` is written only on a throw. A caller that reuses one string clears it first, or a
      // run that succeeds would still show the previous text.
      if (error) *error = e.text();
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared first and so destroyed last: the fake nodes and the config go while the runtime still
  // exists.
  quarloshared::Runtime rt{2};
  std::vector<std::unique_ptr<FakeNode>> apis;
  CfgRef cfg;
};

TEST_F(Reboot, AnUnreachableNodeStopsTheRollBeforeAnythingChanges) {
  make(1);
  apis[2]->stop();
  std::string log = run([this] { return rolling_reboot(cfg); });
  EXPECT_THAT(log, HasSubstr("Rolling Cluster Reboot started. Total Nodes: 3"));
  // Node 1 is this node and node 2 is down, yet the message names node 0: the roll checks that all
  // nodes are up before it touches its first target.
  EXPECT_THAT(log, HasSubstr("Failed to reboot node 0: Not continuing reboot with node 0 because "
                             "not all nodes are up"));
  EXPECT_THAT(log, Not(HasSubstr("Good night")));
  for (auto& a : apis) {
    EXPECT_TRUE(a->requests("request_maintenance").empty());
    EXPECT_TRUE(a->requests("request_reboot").empty());
  }
}

TEST_F(Reboot, ANodeIsDoneOnceItsUptimeIsBelowTheTimeSinceTheRequest) {
  make(0);
  // Walk, maintenance wait (a VM still there, then gone), two reboot polls.
  apis[1]->script_stats(
      {stats(1, 5000), stats(1, 5000, true), stats(1, 5000), stats(1, 5000), stats(1, 0)});
  std::string log = run([this] { return reboot_node(cfg, 1); });
  // Five replies meet five stats calls: one for the walk, two for the migration wait and two after
  // the reboot request. One poll more or less would shift the later replies to the wrong step.
  EXPECT_THAT(apis[1]->commands(),
              ElementsAre("get_node_stats", "request_maintenance", "get_node_stats",
                          "get_node_stats", "request_reboot", "get_node_stats", "get_node_stats"));
  EXPECT_THAT(log, HasSubstr("Maintenance more requested on node 1"));
  EXPECT_THAT(log, HasSubstr("Maintenance mode set on node 1"));
  EXPECT_THAT(log, HasSubstr("Waiting for eligible units to migrate on node 1"));
  EXPECT_THAT(log, HasSubstr("Done migrating eligible units on node 1"));
  EXPECT_THAT(log, HasSubstr("Requested reboot node 1: Reboot requested"));
  // The elapsed time is compared with the reported uptime: 0 < 5000 means the node still runs its
  // old boot. The fifth reply says uptime 0, and no elapsed time is below that, so the next poll
  // ends the wait.
  EXPECT_THAT(log, HasSubstr("Not yet rebooted: 0 < 5000"));
  EXPECT_THAT(log, HasSubstr("Node 1 done rebooting"));
}

TEST_F(Reboot, FailuresOfMaintenanceAndRebootRequestsEndTheNodesProcedure) {
  make(0);
  apis[1]->script("request_maintenance", {FakeNode::refuse("no")});
  std::string error;
  std::string log = run([this] { return reboot_node(cfg, 1); }, &error);
  EXPECT_EQ(error, "Failed to request maintenance mode");
  EXPECT_THAT(
      log,
      HasSubstr("Could not request maintenance mode on unit: Some(Could not connect to node: 1)"));

  apis[1]->script("request_maintenance", {FakeNode::ok()});
  apis[1]->script("request_reboot", {FakeNode::refuse("disk full")});
  error.clear();
  run([this] { return reboot_node(cfg, 1); }, &error);
  EXPECT_EQ(error, "Could not request reboot of node 1");

  // This reply is a success but lacks the request_written field that make() scripts, so the
  // procedure fails on reading the answer, not on the request.
  apis[1]->script("request_reboot", {FakeNode::ok()});
  error.clear();
  run([this] { return reboot_node(cfg, 1); }, &error);
  EXPECT_EQ(error, "Request Reboot: /request_written not found");
}

TEST_F(Reboot, LeadershipIsCheckedAgainJustBeforeTheRebootRequest) {
  make(0);
  apis[1]->script_stats({stats(1, 5000), stats(1, 5000, true)});  // the VM never leaves
  auto task = quarloshared::spawn(rt.executor(), reboot_node(cfg, 1));
  // The first stats call belongs to the walk, so three calls mean the procedure is already waiting
  // for the VM to leave.
  ASSERT_TRUE(testkit::eventually([&] { return apis[1]->requests("get_node_stats").size() >= 3; },
                                  5s, 10ms));
  // The leader changes before the VM is allowed to leave. In the other order the reboot request
  // could go out while this node was still the leader.
  lead(2);
  apis[1]->script_stats({stats(1, 5000)});  // now it leaves
  std::string error;
  try {
    task.get();
  } catch (const vavizeduzi::Error& e) {
    error = e.text();
  }
  EXPECT_EQ(error, "Not continuing reboot with node 1 because we lost leadership");
  EXPECT_TRUE(apis[1]->requests("request_reboot").empty());

  // With another leader recorded nothing starts at all.
  std::string log = run([this] { return rolling_reboot(cfg); }, &error);
  // This node is node 0, so the first target, and the one named in the failure, is node 1.
  EXPECT_THAT(
      log,
      HasSubstr(
          "Failed to reboot node 1: Not continuing reboot with node 1 because we lost leadership"));
}

}  // namespace
}  // namespace quarlod
