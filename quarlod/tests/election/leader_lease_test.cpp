// The leader's lease: held while a quorum of acks, counted from their sending,
// lasts.

#include "quarlod/election/leader_lease.hpp"

#include <gtest/gtest.h>

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using Time = LeaderLease::Time;

TEST(LeaderLease, HeldWhileAQuorumOfAcksCountedFromTheirSendingLasts) {
  const Time t0 = Time() + 1000s;
  // Five positions, this node at 0: quorum 3 needs two followers' acks.
  LeaderLease lease(5, 3, 3s);
  EXPECT_EQ(lease.holders(t0), 1u);
  EXPECT_FALSE(lease.held(t0));
  EXPECT_EQ(lease.lapses_at(), Time::min());

  lease.acked(1, t0);
  lease.acked(3, t0 + 1s);
  lease.acked(4, t0 + 2s);
  // A reply that comes back late for an older ping does not shorten the ack.
  lease.acked(4, t0 - 5s);
  EXPECT_EQ(lease.holders(t0 + 1s), 4u);
  // The quorum rests on the second latest ack: position 3's, until t0 + 4 s.
  EXPECT_EQ(lease.lapses_at(), t0 + 4s);
  EXPECT_TRUE(lease.held(t0 + 4s - 1ns));
  EXPECT_FALSE(lease.held(t0 + 4s));
  EXPECT_EQ(lease.holders(t0 + 4s), 2u);

  // One node counted alone never loses its quorum.
  LeaderLease alone(2, 1, 3s);
  EXPECT_TRUE(alone.held(t0));
  EXPECT_EQ(alone.lapses_at(), Time::max());
}

}  // namespace
}  // namespace quarlod
