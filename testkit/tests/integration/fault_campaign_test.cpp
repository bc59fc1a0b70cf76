// A short fault campaign: a four-node cluster with its storage and units,
// one round of each of a few faults, every invariant checked from outside.

#include "testkit/fault_campaign.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(FaultCampaign, ShortRunKeepsEveryInvariant) {
  const std::string logs = "/tmp/quarlo-campaign-test-" + std::to_string(::getpid());
  testkit::CampaignOptions o;
  o.seed = 7;
  o.rounds = 3;
  o.faults = {"kill-blockserver", "kill-quarlofuse", "bs-two-down"};
  o.in_order = true;
  o.build_dir = QUARLO_BUILD_DIR;
  o.log_root = logs;
  o.print = [](const std::string& line) { std::cout << line << std::endl; };
  testkit::FaultCampaign c(o);
  EXPECT_TRUE(c.run()) << "logs in " << logs;
  ASSERT_EQ(c.rounds().size(), 3u);
  for (const auto& r : c.rounds()) {
    EXPECT_TRUE(r.ok) << r.kind << ": " << ::testing::PrintToString(r.violations);
    // Load ran through every round and nothing acknowledged went missing.
    EXPECT_GT(r.records_written, 0u) << r.kind;
    EXPECT_EQ(r.records_verified, r.records_written) << r.kind;
    EXPECT_GT(r.mesh_answered, 0u) << r.kind;
    EXPECT_GE(r.from_heal.units, 0) << r.kind;
  }
  // Two block servers out of four: the writer saw its calls fail, quickly.
  EXPECT_GT(c.rounds()[2].file_errors, 0u);
  EXPECT_LT(c.rounds()[2].longest_file_call, 10);
  EXPECT_FALSE(c.peak_rss_kib().empty());
  if (!HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all(logs, ec);
  }
}

}  // namespace
