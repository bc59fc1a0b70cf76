// The demo's scenario end to end, as scripts/run.sh runs it: the sample hub,
// four real quarlod nodes with their block servers and shared storage,
// quarlohubctl, the mesh and a leader fail-over; then nothing may be left.

#include "testkit/demo_scenario.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::IsEmpty;

TEST(Demo, WholeClusterRunsUnitsSharesFilesAndSurvivesItsLeader) {
  const std::string logs = "/tmp/quarlo-demo-test-" + std::to_string(::getpid());
  testkit::DemoFootprint footprint;
  {
    testkit::DemoOptions o;
    o.build_dir = QUARLO_BUILD_DIR;
    o.log_root = logs;
    o.print = [](const std::string& line) { std::cout << line << std::endl; };
    testkit::DemoScenario demo(o);
    const bool ok = demo.run();
    for (const auto& s : demo.steps()) EXPECT_TRUE(s.ok) << s.line;
    EXPECT_TRUE(ok) << "logs in " << logs;
    EXPECT_EQ(demo.steps().size(), 6u);
    const auto& seen = demo.seen();
    if (ok) {
      // Placement honours the units' counts: distinct nodes for the two instances.
      EXPECT_EQ(seen.cmd_nodes.size(), seen.cmd_count);
      EXPECT_EQ(seen.container_nodes.size(), seen.container_count);
      // Every node's mesh answered, from a node that runs the unit.
      EXPECT_EQ(seen.mesh_answers.size(), 4u);
      for (const auto& a : seen.mesh_answers) {
        EXPECT_TRUE(a.has_value() && std::find(seen.cmd_nodes.begin(), seen.cmd_nodes.end(), *a) !=
                                         seen.cmd_nodes.end());
      }
      // The container unit's own page, through the mesh of a node that does not run it.
      EXPECT_TRUE(seen.web_via.has_value());
      if (seen.web_via) {
        EXPECT_THAT(seen.container_nodes, ::testing::Not(::testing::Contains(*seen.web_via)));
      }
      EXPECT_THAT(seen.web_answer.value_or(""), ::testing::HasSubstr("hello from the test image"));
      EXPECT_THAT(seen.status_page, ::testing::HasSubstr("<html"));
      // The file read on another node is the one written.
      EXPECT_GT(seen.written_bytes, 0u);
      EXPECT_TRUE(seen.read_back_equal);
      // A new leader holds the cluster IP within the election's limits: the
      // lowest surviving node stands after 10 s + 3 s per index of silence
      // (at most node 3's 19 s), scaled, plus a heartbeat cycle and slack.
      EXPECT_TRUE(seen.first_leader && seen.second_leader);
      EXPECT_NE(seen.first_leader, seen.second_leader);
      EXPECT_EQ(seen.cluster_ip_holder, seen.second_leader);
      EXPECT_LT(seen.failover_seconds, (19 + 5) * o.time_scale + 10);
      // The unit still answers at the cluster IP, from a live node that runs it.
      EXPECT_TRUE(seen.answer_after_failover.has_value());
      if (seen.answer_after_failover) {
        EXPECT_NE(seen.answer_after_failover, seen.first_leader);
        EXPECT_THAT(seen.cmd_nodes_after_failover,
                    ::testing::Contains(*seen.answer_after_failover));
      }
    }
    // Ctrl-C reaches the demo's whole process group: the daemons and what
    // they run stop before the clean-up starts.
    for (const auto& ns : demo.footprint().namespaces) {
      std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -INT").c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The containers the clean-up found are part of what must be gone.
    demo.stop();
    footprint = demo.footprint();
  }
  EXPECT_THAT(testkit::DemoScenario::leftovers(footprint), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(logs + "/node0"));
  if (!HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all(logs, ec);
  }
}

}  // namespace
