// Waits the tests of real clusters share.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <gtest/gtest.h>

#include "testkit/cluster.hpp"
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
