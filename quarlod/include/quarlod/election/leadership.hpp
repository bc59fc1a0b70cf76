#pragma once
// What the tasks that act for the leader need of the cluster state: a copy
// that is safe to keep in a coroutine frame, and the step down of a node
// whose cluster task leaves the leadership.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quarlod/election/cluster_state.hpp"

namespace quarlod {

// A copy of the process-wide cluster state, on the heap: a record with
// 128-bit fields kept across a suspension needs an alignment that g++ 12
// does not give coroutine frames.
boost::asio::awaitable<std::shared_ptr<const ClusterState>> cluster_state_copy();

// True when the recorded leader is `own_index`.
bool records_self_as_leader(const ClusterState& s, uint8_t own_index);

// The cluster task left the leadership (lost quorum, pushed out): when the
// record still names this node it names none from now on, so the hub pass,
// the cluster IP and the rolling reboot stop acting for it. last_seen is
// kept, so the silence before the next ballot counts from the last heartbeat.
boost::asio::awaitable<void> cluster_state_step_down(uint8_t own_index);

// Returns once the record's naming of `own_index` as leader is no longer
// `leader`, or after `limit` in test time (see daemon_wait), looking every
// 100 ms of it: the tasks that act for the leader stop soon after a step down.
boost::asio::awaitable<void> wait_while_leadership_is(uint8_t own_index, bool leader,
                                                      std::chrono::nanoseconds limit);

// The two limits of the cluster state in test time (see daemon_wait):
// 10 s + 3 s per own index, and 5 s.
boost::asio::awaitable<void> cluster_state_scale_limits(uint8_t own_index);

// Nanoseconds of `d` as the 128-bit count the cluster state keeps.
u128 to_ns(std::chrono::nanoseconds d);

}  // namespace quarlod
