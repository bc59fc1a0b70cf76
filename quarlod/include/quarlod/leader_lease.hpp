#pragma once
// What a leader can prove of its leadership. A follower that adopts a ping
// refuses every other candidate and every other leader's ping for
// leader_valid_ns from the moment it took it, which is after the moment it
// was sent: counted from the sending, and a margin shorter, the follower's
// ack cannot overlap its promise to anyone else. The leadership holds while
// this node and enough followers for the quorum hold such acks.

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
