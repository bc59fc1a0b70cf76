#pragma once
// What a leader can prove of its leadership. A follower that adopts a ping
// refuses every other candidate and every other leader's ping for
// leader_valid_ns from the moment it took it, which is after the moment it
// was sent: counted from the sending, and a margin shorter, the follower's
// ack cannot overlap its promise to anyone else. The leadership holds while
// this node and enough followers for the quorum hold such acks; the leader
// itself keeps the same promise, as it adopts its own ping at every round.
//
// A restarted daemon has forgotten the promise of its earlier process, which
// may run for up to leader_valid_ns after the restart while a leader A still
// counts that ack. So for leader_valid_ns after it starts a node grants no
// vote, and adopts only the pings of a leader that says it already holds its
// lease (ClusterState::starting_at). That is safe whoever it is: say leader C
// held its lease when it sent the ping, on acks it had back by then, so none
// of them is this node's new one. Were A's lease to hold at any later time
// on acks A has back, its quorum and C's would share a node other than this
// one (two majorities meet, and C's lacks this node's new ack). That node
// kept both promises in memory, and it adopts a second leader's ping only
// once the first promise is over, by which time the first leader's ack from
// it lapsed two fifths of a promise earlier: the two acks never both hold.
// A leader that does not hold its lease yet (the first round after a ballot)
// could be the one that pairs with A over this node alone, so it waits.
// Votes bind nobody here; refusing them keeps a ballot from being won on the
// forgotten promise only to fail in its first round of pings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vavizeduzi/clock.hpp"

namespace quarlod {

class LeaderLease {
 public:
  using Time = vavizeduzi::Clock::MonoTime;

  // One slot per position of the node list (the own one is never acked),
  // each ack valid for `ack_life` from its ping's sending.
  LeaderLease(size_t positions, uint8_t quorum, std::chrono::nanoseconds ack_life);

  // The follower at `pos` adopted a ping sent at `sent`.
  void acked(size_t pos, Time sent);
  // Nodes that hold a valid ack at `now`, this node included.
  size_t holders(Time now) const;
  bool held(Time now) const { return holders(now) >= quorum_; }
  // The moment the leadership stops being held unless an ack comes first:
  // Time::max() when this node alone is a quorum, Time::min() when too few
  // followers ever acked.
  Time lapses_at() const;

 private:
  std::vector<Time> valid_until_;
  uint8_t quorum_;
  std::chrono::nanoseconds ack_life_;
};

}  // namespace quarlod
