// A failed test that ran a cluster of real daemons shows their last log lines.

#include <gtest/gtest.h>

#include "testkit/cluster.hpp"

namespace {

[[maybe_unused]] const bool registered = [] {
  testkit::Cluster::test_failed = [] { return ::testing::Test::HasFailure(); };
  return true;
}();

}  // namespace
