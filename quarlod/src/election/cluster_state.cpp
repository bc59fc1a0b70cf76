// The process-wide leadership record behind its lock, the snapshots taken of it
// and the writes the election makes to it.

#include "quarlod/election/cluster_state.hpp"

#include <chrono>

#include "quarloshared/async_sync.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {

namespace {

// Holds one leadership record for the process and serialises access to it: each coroutine that
// reads or writes the record keeps the mutex until it returns. Readers take a snapshot and
// question the copy without the lock. Validity and silence are judged on monotonic times, so a
// changed wall clock cannot lengthen or cut a leader's promise; wall times serve the ages and the
// read-outs.
struct Shared {
  quarloshared::AsyncMutex mu;
  ClusterState st;
};

ClusterState fresh_state() {
  ClusterState s;
  s.last_seen_ns = unix_time_nanos();
  s.leader_since_ns = unix_time_nanos();
  s.last_seen_mono_ns = mono_time_nanos();
  s.started_mono_ns = s.last_seen_mono_ns;
  return s;
}

// Created on first use; lives until the process ends. A clock before the
// epoch fails the creation, which is then tried again on the next use.
Shared& shared() {
  static auto* s = new Shared{{}, fresh_state()};
  return *s;
}

}  // namespace

u128 unix_time_nanos() {
  auto since = vavizeduzi::clock().wall_now().time_since_epoch();
  if (since.count() < 0) throw vavizeduzi::Error("Time went backwards");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<u128>(ns);
}

u128 mono_time_nanos() {
  auto since = vavizeduzi::clock().mono_now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<u128>(ns);
}

// Take mono_now after the snapshot: the subtraction is unsigned, and an earlier reading would wrap
// to a huge age.
bool ClusterState::leader_valid_at(u128 mono_now) const {
  return leader.has_value() && mono_now - last_seen_mono_ns < leader_valid_ns;
}

std::optional<uint8_t> ClusterState::leader_fresh_at(u128 mono_now) const {
  if (leader && mono_now - last_seen_mono_ns <= leader_timeout_ns) return leader;
  return std::nullopt;
}

// Ignores whether a leader is recorded, so a node that knows none still waits out its full limit.
// Exactly at the limit a leader is still fresh and the silence not yet over.
bool ClusterState::silence_over_at(u128 mono_now) const {
  return mono_now - last_seen_mono_ns > leader_timeout_ns;
}

// Counts whole ten-second steps: 25 s of silence gives 2.
u128 ClusterState::elapsed_at(u128 now) const {
  return (now - last_seen_ns) / (10 * kNanosPerSec);
}

// A wall clock set back before the start of the leadership reads as 0 instead of wrapping.
uint64_t ClusterState::leader_since_secs(u128 now) const {
  if (now < leader_since_ns) return 0;
  return static_cast<uint64_t>((now - leader_since_ns) / kNanosPerSec);
}

boost::asio::awaitable<ClusterState> ClusterState::snapshot() {
  auto& s = shared();
  auto g = co_await s.mu.lock();
  ClusterState copy = s.st;
  co_return copy;
}

// Passing no leader also restarts the silence count and frees the vote.
boost::asio::awaitable<void> cluster_state_touch_leader(std::optional<uint8_t> leader) {
  auto& s = shared();
  auto g = co_await s.mu.lock();
  // Read the clock before writing anything: a failure leaves the record as it was.
  const u128 now = unix_time_nanos();
  s.st.last_seen_ns = now;
  s.st.last_seen_mono_ns = mono_time_nanos();
  if (s.st.leader != leader) s.st.leader_since_ns = now;
  s.st.leader = leader;
  s.st.vote.reset();
}

// Check and write share one hold of the lock, so no other leader can be adopted in between.
boost::asio::awaitable<PingAnswer> cluster_state_adopt_ping(uint8_t leader, bool holding) {
  auto& s = shared();
  auto g = co_await s.mu.lock();
  const u128 now = unix_time_nanos();
  const u128 mono_now = mono_time_nanos();
  const bool valid = s.st.leader_valid_at(mono_now);
  if (valid && s.st.leader != leader) co_return PingAnswer{false, s.st.leader};
  // Past the check above, a valid leader here can only be the pinging one, so the refusal names
  // either it or nobody.
  if (!holding && s.st.starting_at(mono_now))
    co_return PingAnswer{false, valid ? s.st.leader : std::nullopt};
  s.st.last_seen_ns = now;
  s.st.last_seen_mono_ns = mono_now;
  if (s.st.leader != leader) s.st.leader_since_ns = now;
  s.st.leader = leader;
  s.st.vote.reset();
  co_return PingAnswer{true, std::nullopt};
}

boost::asio::awaitable<void> cluster_state_start(const quarloshared::ClusterCfg& cfg) {
  auto& s = shared();
  auto g = co_await s.mu.lock();
  s.st.config = cfg;
  // 64-bit arithmetic, as the index is at most 255.
  const uint64_t timeout = 10'000'000'000ULL + 3'000'000'000ULL * cfg.local_node.index;
  // Index 0 waits 10 s, index 2 waits 16 s: lower indexes stand first, which spreads out the
  // ballots.
  s.st.leader_timeout_ns = timeout;
}

// fn runs under the lock, so its changes appear to snapshots as one step.
boost::asio::awaitable<void> cluster_state_update(std::function<void(ClusterState&)> fn) {
  auto& s = shared();
  auto g = co_await s.mu.lock();
  fn(s.st);
}

namespace {

quarloshared::AsyncFlag& reboot_flag() {
  static auto* f = new quarloshared::AsyncFlag;  // process-wide, never destroyed
  return *f;
}

}  // namespace

// The flag lives outside the record and is set without the record's lock.
boost::asio::awaitable<void> set_rolling_reboot_requested(bool value) {
  co_await reboot_flag().set(value);
}

boost::asio::awaitable<bool> rolling_reboot_requested() {
  const bool requested = co_await reboot_flag().get();
  co_return requested;
}

}  // namespace quarlod
