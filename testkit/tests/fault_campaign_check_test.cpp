// The campaign's judgement of a mesh answer against the answering node's
// looks at its workloads.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/fault_campaign.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::listed_about_then;
using testkit::WorkloadLook;
using T = std::chrono::steady_clock::time_point;

TEST(CampaignMeshCheck, JudgesAnAnswerByTheLooksAroundIt) {
  const T t0{};
  const std::string id = "hello-i0v1";
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<T::duration>(std::chrono::duration<double>(s));
  };
  struct Case {
    const char* what;
    std::vector<WorkloadLook> looks;
    std::optional<bool> want;
  };
  // The answer is asked at 10 s and comes at 10.5 s.
  const std::vector<Case> cases{
      // A slow look asked before the instance started comes back after the
      // answer; the next look lists it.
      {"new instance, slow look", {{at(8.0), at(10.4), {}}, {at(11.0), at(11.1), {id}}}, true},
      {"never listed", {{at(8.0), at(8.1), {}}, {at(11.0), at(11.1), {}}}, false},
      {"listed only before (removed since)",
       {{at(9.0), at(9.1), {id}}, {at(11.0), at(11.1), {}}},
       true},
      // No look after the answer yet (the node was slow to every look): not judged.
      {"no look after the answer", {{at(8.0), at(10.4), {}}}, std::nullopt},
      {"looks too far away", {{at(1.0), at(1.1), {id}}, {at(20.0), at(20.1), {}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed_about_then(c.looks, id, at(10.0), at(10.5)), c.want) << c.what;
  }
}

}  // namespace
