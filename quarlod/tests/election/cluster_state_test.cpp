// The leadership record: its limits at their boundaries, its writers under the
// lock, and what a node that has just started grants and follows.

#include "quarlod/election/cluster_state.hpp"

#include <gtest/gtest.h>

#include "quarlod/election/cluster_cmd_handlers.hpp"

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr u128 kSec = kNanosPerSec;

TEST(ClusterState, LimitsAndElapsedAtTheirBoundaries) {
  const u128 t0 = 1'700'000'000 * kSec;
  ClusterState s;
  // The same moment on both clocks, for the figures below.
  s.last_seen_ns = s.last_seen_mono_ns = t0;
  s.leader_since_ns = t0;
  // No leader recorded: neither valid nor fresh, nothing elapsed yet.
  EXPECT_FALSE(s.leader_valid_at(t0));
  EXPECT_EQ(s.leader_fresh_at(t0), std::nullopt);
  EXPECT_EQ(s.elapsed_at(t0), 0u);

  s.leader = 3;
  s.leader_timeout_ns = 16 * kSec;
  EXPECT_TRUE(s.leader_valid_at(t0 + 5 * kSec - 1));
  EXPECT_FALSE(s.leader_valid_at(t0 + 5 * kSec));
  EXPECT_EQ(s.leader_fresh_at(t0 + 16 * kSec), std::optional<uint8_t>(3));
  EXPECT_EQ(s.leader_fresh_at(t0 + 16 * kSec + 1), std::nullopt);
  EXPECT_EQ(s.elapsed_at(t0 + 9'900'000'000), 0u);
  EXPECT_EQ(s.elapsed_at(t0 + 25 * kSec), 2u);
  // A wall clock stepped back behind the stamp: the difference wraps.
  EXPECT_GT(s.elapsed_at(t0 - 1), u128(1) << 90);
}

TEST(ClusterState, WritersUnderTheLock) {
  vavizeduzi::ManualClock clk;
  vavizeduzi::ScopedClock use(clk);
  quarloshared::Runtime rt(2);
  auto snap = [&] { return rt.block_on(ClusterState::snapshot()); };
  auto touch = [&](std::optional<uint8_t> l) { rt.block_on(cluster_state_touch_leader(l)); };
  const u128 start = unix_time_nanos();
  rt.block_on(cluster_state_update([start](ClusterState& s) {
    s = ClusterState{};
    s.last_seen_ns = s.leader_since_ns = start;
  }));

  // No leader, again none: leader_since stays.
  clk.advance(1s);
  touch(std::nullopt);
  EXPECT_EQ(snap().leader_since_ns, start);
  EXPECT_EQ(snap().last_seen_ns, start + kSec);

  struct Step {
    std::optional<uint8_t> leader;
    bool resets_since;
  };
  const Step steps[] = {
      {1, true}, {1, false}, {2, true}, {std::nullopt, true}, {std::nullopt, false}};
  for (const auto& st : steps) {
    const u128 before = snap().leader_since_ns;
    rt.block_on(cluster_state_update([](ClusterState& s) { s.vote = 5; }));
    clk.advance(2s);
    touch(st.leader);
    auto s = snap();
    EXPECT_EQ(s.leader, st.leader);
    EXPECT_EQ(s.vote, std::nullopt);
    EXPECT_EQ(s.last_seen_ns, unix_time_nanos());
    EXPECT_EQ(s.last_seen_mono_ns, mono_time_nanos());
    EXPECT_EQ(s.leader_since_ns, st.resets_since ? unix_time_nanos() : before);
  }

  quarloshared::ClusterCfg cfg;
  cfg.local_node.index = 2;
  rt.block_on(cluster_state_start(cfg));
  EXPECT_EQ(snap().leader_timeout_ns, 16 * kSec);
  ASSERT_TRUE(snap().config.has_value());

  clk.advance(3s);
  touch(2);
  EXPECT_EQ(snap().leader_since_secs(unix_time_nanos() + 150 * kSec), 150u);

  // A clock before the epoch fails the touch and leaves the record alone.
  clk.set_wall(vavizeduzi::Clock::WallTime(-1s));
  EXPECT_THROW(
      {
        try {
          touch(7);
        } catch (const vavizeduzi::Error& e) {
          EXPECT_EQ(e.text(), "Time went backwards");
          throw;
        }
      },
      vavizeduzi::Error);
  EXPECT_EQ(snap().leader, std::optional<uint8_t>(2));
}

TEST(ClusterState,
     AStartingNodeGrantsNoVoteAndFollowsOnlyALeaderThatHoldsItsLeaseForAPromisesLength) {
  using nlohmann::json;
  vavizeduzi::ManualClock clk;
  vavizeduzi::ScopedClock use(clk);
  quarloshared::Runtime rt(2);
  auto snap = [&] { return rt.block_on(ClusterState::snapshot()); };
  // The record as a process that has just started makes it.
  const u128 start = unix_time_nanos(), mono_start = mono_time_nanos();
  rt.block_on(cluster_state_update([start, mono_start](ClusterState& s) {
    s = ClusterState{};
    s.last_seen_ns = s.leader_since_ns = start;
    s.last_seen_mono_ns = s.started_mono_ns = mono_start;
  }));
  auto vote = [&](uint8_t candidate) {
    return rt.block_on(cmd_i_want_to_be_leader(json::object(), candidate, {}));
  };
  auto ping = [&](uint8_t leader, bool holding) {
    return rt.block_on(cmd_cluster_ping(json{{"holding", holding}}, leader, {}));
  };

  // To the last nanosecond of a promise its earlier process may have made:
  // no vote, and no ping of a leader whose lease does not hold yet.
  clk.advance(std::chrono::nanoseconds(static_cast<int64_t>(kLeaderValidNs)) - 1ns);
  EXPECT_EQ(vote(2), json({{"accepted", false}, {"reason", "Node just started"}}));
  EXPECT_EQ(ping(2, false), json({{"last_leader", nullptr}, {"new_leader", 2}}));
  // A leader that does not say counts as one that does not hold.
  EXPECT_EQ(rt.block_on(cmd_cluster_ping(json::object(), 2, {})),
            json({{"last_leader", nullptr}, {"new_leader", 2}}));
  EXPECT_EQ(snap().leader, std::nullopt);
  // A leader holding its lease is followed at once, and then held to as ever.
  EXPECT_EQ(ping(1, true), json({{"new_leader", 1}}));
  EXPECT_EQ(snap().leader, std::optional<uint8_t>(1));
  EXPECT_EQ(ping(2, true), json({{"last_leader", 1}, {"new_leader", 2}}));

  // Past the window, and past leader 1's promise: the usual rules.
  clk.advance(5s);
  EXPECT_EQ(vote(2), json({{"accepted", true}, {"reason", "Try succeeded"}}));
  EXPECT_EQ(ping(2, false), json({{"new_leader", 2}}));
}

TEST(ClusterState, AWallClockSteppedBackEndsNoPromiseEarly) {
  using nlohmann::json;
  vavizeduzi::ManualClock clk;
  vavizeduzi::ScopedClock use(clk);
  quarloshared::Runtime rt(2);
  auto vote = [&](uint8_t candidate) {
    return rt.block_on(cmd_i_want_to_be_leader(json::object(), candidate, {}));
  };
  auto ping = [&](uint8_t leader) {
    return rt.block_on(cmd_cluster_ping(json{{"holding", true}}, leader, {}));
  };
  auto step_back = [&] { clk.set_wall(clk.wall_now() - std::chrono::hours(1)); };
  const u128 mono_start = mono_time_nanos();
  rt.block_on(cluster_state_update([mono_start](ClusterState& s) {
    s = ClusterState{};
    s.last_seen_ns = s.leader_since_ns = unix_time_nanos();
    s.last_seen_mono_ns = s.started_mono_ns = mono_start;
  }));

  // A node that has just started, its clock stepped back: the window of its
  // earlier process's promise still runs.
  clk.advance(1s);
  step_back();
  EXPECT_EQ(vote(2), json({{"accepted", false}, {"reason", "Node just started"}}));

  // Past the window, it follows leader 1; the clock steps back 1 s later. The
  // promise to leader 1 runs its whole length, which leader 1's lease counts on.
  clk.advance(5s);
  EXPECT_EQ(ping(1), json({{"new_leader", 1}}));
  clk.advance(1s);
  step_back();
  EXPECT_EQ(vote(2), json({{"accepted", false}, {"leader", 1}, {"reason", "Leader still valid"}}));
  EXPECT_EQ(ping(2), json({{"last_leader", 1}, {"new_leader", 2}}));
  EXPECT_TRUE(rt.block_on(ClusterState::snapshot()).leader_valid());
  // And it ends on time.
  clk.advance(std::chrono::nanoseconds(static_cast<int64_t>(kLeaderValidNs)) - 1s);
  EXPECT_EQ(ping(2), json({{"new_leader", 2}}));
}

}  // namespace
}  // namespace quarlod
