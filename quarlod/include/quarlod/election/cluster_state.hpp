#pragma once
// The node's view of the cluster leadership: one process-wide record behind
// one FIFO async mutex. Writers change a few fields under the lock; readers
// take a snapshot and decide on the copy.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

using u128 = unsigned __int128;

inline constexpr u128 kNanosPerSec = 1'000'000'000;
inline constexpr u128 kLeaderTimeoutNs = 10 * kNanosPerSec;
inline constexpr u128 kLeaderValidNs = 5 * kNanosPerSec;

// Nanoseconds since the Unix epoch from the process clock. Throws
// vavizeduzi::Error "Time went backwards" for a clock before the epoch.
u128 unix_time_nanos();
// Nanoseconds of the process clock's monotonic time: what lengths of time on
// this node are measured with, as a step of the wall clock moves none of them.
u128 mono_time_nanos();

struct ClusterState {
  std::optional<quarloshared::ClusterCfg> config;
  u128 leader_timeout_ns = kLeaderTimeoutNs;
  // Wall-clock times, as shown and sent.
  u128 last_seen_ns = 0;
  u128 leader_since_ns = 0;
  u128 leader_valid_ns = kLeaderValidNs;
  // The monotonic time of last_seen_ns and of this record's creation (this
  // process's start as far as the election is concerned): a promise to a
  // leader runs on these, as the leader's lease does (leader_lease.hpp).
  u128 last_seen_mono_ns = 0;
  u128 started_mono_ns = 0;
  std::optional<uint8_t> leader;
  std::optional<uint8_t> vote;

  // A copy of the process-wide record, taken under its lock.
  static boost::asio::awaitable<ClusterState> snapshot();

  // The recorded leader, heard from less than leader_valid_ns ago.
  bool leader_valid() const { return leader_valid_at(mono_time_nanos()); }
  // The recorded leader while heard from at most leader_timeout_ns ago.
  std::optional<uint8_t> leader_fresh() const { return leader_fresh_at(mono_time_nanos()); }
  // Whole periods of 10 s since the leader was last heard, on the wall clock.
  u128 elapsed() const { return elapsed_at(unix_time_nanos()); }

  // The same at a given monotonic time.
  bool leader_valid_at(u128 mono_now) const;
  std::optional<uint8_t> leader_fresh_at(u128 mono_now) const;
  // Longer than leader_timeout_ns since a leader was last heard (or the task started).
  bool silence_over_at(u128 mono_now) const;
  // At a given wall time; the difference wraps modulo 2^128, so a clock
  // stepped back behind the last contact gives a huge figure.
  u128 elapsed_at(u128 now) const;
  // Within leader_valid_ns of the record's creation: a promise an earlier
  // process of this node made to a leader may still run, and nothing here
  // remembers it (see leader_lease.hpp).
  bool starting_at(u128 mono_now) const { return mono_now - started_mono_ns < leader_valid_ns; }

  // Seconds this node has been leader according to leader_since_ns.
  uint64_t leader_since_secs(u128 now) const;
};

// The node heard from (or lost) a leader: last_seen becomes now, vote is
// cleared, and leader_since becomes now unless the same leader (or again no
// leader) is recorded.
boost::asio::awaitable<void> cluster_state_touch_leader(std::optional<uint8_t> leader);

// What came of a leader's heartbeat.
struct PingAnswer {
  bool adopted = false;
  // When refused: the leader still recorded as valid, if any.
  std::optional<uint8_t> holder;
};

// A leader's heartbeat, from another node (cluster_ping) or from this node
// leading: under one hold of the lock, when no other leader is recorded as
// valid, the touch above with `leader`. Refused, nothing changes. While the
// record is starting, only a leader that says it already holds its lease
// (`holding`) is adopted. One hold, so two leaders' pings arriving together
// cannot both be adopted.
boost::asio::awaitable<PingAnswer> cluster_state_adopt_ping(uint8_t leader, bool holding);

// Start of the cluster task: keeps a copy of the configuration and sets the
// long limit to 10 s + 3 s per own index.
boost::asio::awaitable<void> cluster_state_start(const quarloshared::ClusterCfg& cfg);

// Runs `fn` on the record under its lock (the voter; tests that set the leadership).
boost::asio::awaitable<void> cluster_state_update(std::function<void(ClusterState&)> fn);

// The rolling-reboot request: raised by the leader's hub pass when the hub asks
// for a cluster reboot, lowered by the reboot task before it starts one.
boost::asio::awaitable<void> set_rolling_reboot_requested(bool value);
boost::asio::awaitable<bool> rolling_reboot_requested();

}  // namespace quarlod
