// The cluster IP guard: the address only while the lease holds, and removed by
// the guard's own thread while the election loop is stalled.

#include "quarlod/election/lease_guard.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using Time = LeaseGuard::Time;

TEST(LeaseGuard, TheAddressComesOnlyWhileTheLeaseHoldsAndGoesAtItsLapse) {
  std::vector<std::string> changes;
  std::optional<std::string> add_error;
  LeaseGuard g(
      [&](bool add, const LeaseGuard::Address& a) -> std::optional<std::string> {
        changes.push_back((add ? "+" : "-") + a.dev);
        return add ? add_error : std::nullopt;
      },
      false);
  const LeaseGuard::Address eth0{"eth0", {}};
  const Time t0 = Time() + 1000s;

  // No lease yet, or one that has just run out: no address.
  EXPECT_EQ(g.add_if_held(eth0, t0), "the leader's lease does not hold");
  g.hold_until(t0 + 3s);
  EXPECT_EQ(g.add_if_held(eth0, t0 + 3s), "the leader's lease does not hold");
  EXPECT_TRUE(changes.empty());

  EXPECT_EQ(g.add_if_held(eth0, t0 + 1s), std::nullopt);
  g.lapse_due(t0 + 3s - 1ns);
  // Renewed before its end, the lease runs to the new end.
  g.hold_until(t0 + 5s);
  g.lapse_due(t0 + 4s);
  EXPECT_EQ(changes, std::vector<std::string>{"+eth0"});
  g.lapse_due(t0 + 5s);
  g.lapse_due(t0 + 6s);
  EXPECT_EQ(changes, (std::vector<std::string>{"+eth0", "-eth0"}));
  EXPECT_EQ(g.drops(), 1u);

  // An address found already there goes at the lapse too; a lease that holds
  // for good lapses only when told.
  changes.clear();
  add_error = "File exists";
  g.hold_until(Time::max());
  EXPECT_EQ(g.add_if_held(eth0, t0 + 10s), "File exists");
  g.lapse_due(t0 + 1000000s);
  EXPECT_EQ(changes, std::vector<std::string>{"+eth0"});
  g.lapse();
  EXPECT_EQ(changes, (std::vector<std::string>{"+eth0", "-eth0"}));
  EXPECT_EQ(g.drops(), 2u);
  // A refused add leaves nothing to remove.
  add_error = "No such device";
  g.hold_until(Time::max());
  EXPECT_EQ(g.add_if_held(eth0, t0), "No such device");
  g.lapse();
  EXPECT_EQ(g.drops(), 2u);
}

TEST(LeaseGuard, ItsOwnThreadRemovesTheAddressAtTheLapseWhileTheElectionLoopIsStalled) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> removed_at{0};
  LeaseGuard g([&](bool add, const LeaseGuard::Address&) -> std::optional<std::string> {
    if (!add) removed_at = Clock::now().time_since_epoch().count();
    return std::nullopt;
  });
  const auto start = Clock::now();
  g.hold_until(start + 300ms);
  ASSERT_EQ(g.add_if_held({"eth0", {}}, start), std::nullopt);
  // The loop that would renew the lease or step down never comes back.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(removed_at.load(), 0);
  testkit::eventually([&] { return removed_at.load() != 0; }, 10s, 10ms);
  ASSERT_NE(removed_at.load(), 0);
  EXPECT_GE(Clock::time_point(Clock::duration(removed_at.load())), start + 300ms);
}

}  // namespace
}  // namespace quarlod
