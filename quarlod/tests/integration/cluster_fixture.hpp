// What the tests of real clusters share: the hub they are given and the wait for a leader.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/cluster.hpp"
#include "testkit/test_hub.hpp"
#include "testkit/test_util.hpp"

// The node every running node names as leader, once they agree within `limit`
// (a failed expectation and node 0 when they do not).
inline size_t wait_for_leader(const testkit::Cluster& c,
                              std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  std::optional<size_t> leader;
  EXPECT_TRUE(testkit::eventually(
      [&] {
        leader = c.agreed_leader();
        return leader.has_value();
      },
      limit));
  return leader.value_or(0);
}

// A hub with the cluster's default settings and no units for it.
inline void script_hub(testkit::TestHub& hub, bool should_reboot = false) {
  hub.script("c_get_cluster_cfg", testkit::TestHub::reply_cluster_cfg());
  hub.script("c_get_cluster_units", testkit::TestHub::ok({{"units", nlohmann::json::array()},
                                                          {"should_reboot", should_reboot}}));
}
