// The leader's count of followers' acks still within their lease, and when the
// lease lapses.

#include "quarlod/election/leader_lease.hpp"

#include <algorithm>
#include <functional>

namespace quarlod {

LeaderLease::LeaderLease(size_t positions, uint8_t quorum, std::chrono::nanoseconds ack_life)
    : valid_until_(positions, Time::min()), quorum_(quorum), ack_life_(ack_life) {}

void LeaderLease::acked(size_t pos, Time sent) {
  // Replies may come back out of order: the latest sending counts.
  valid_until_.at(pos) = std::max(valid_until_.at(pos), sent + ack_life_);
}

size_t LeaderLease::holders(Time now) const {
  return 1 + static_cast<size_t>(std::count_if(valid_until_.begin(), valid_until_.end(),
                                               [now](Time t) { return t > now; }));
}

LeaderLease::Time LeaderLease::lapses_at() const {
  if (quorum_ <= 1) return Time::max();
  const size_t needed = quorum_ - 1u;
  if (valid_until_.size() < needed) return Time::min();
  // The quorum holds until the needed-th latest ack runs out.
  std::vector<Time> ends = valid_until_;
  std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(needed - 1), ends.end(),
                   std::greater<>());
  return ends[needed - 1];
}

}  // namespace quarlod
