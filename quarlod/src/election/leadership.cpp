// The leader-side reads and changes of the cluster state: the safe copy, the
// step down, waiting while the leadership stays as it is.

#include "quarlod/election/leadership.hpp"

#include <algorithm>
#include <functional>

#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {

namespace asio = boost::asio;

// Each awaitable function hands cluster_state_update a callback and waits for it; what a callback
// reads comes back through a captured pointer or reference to a local, which the coroutine frame
// keeps alive across the await. Stepping down compares the recorded leader inside the callback, so
// a late call leaves another node's leadership alone.
asio::awaitable<std::shared_ptr<const ClusterState>> cluster_state_copy() {
  auto out = std::make_shared<ClusterState>();
  ClusterState* raw = out.get();
  std::function<void(ClusterState&)> copy = [raw](ClusterState& s) { *raw = s; };
  co_await cluster_state_update(copy);
  co_return out;
}

bool records_self_as_leader(const ClusterState& s, uint8_t own_index) {
  return s.leader.has_value() && *s.leader == own_index;
}

asio::awaitable<void> cluster_state_step_down(uint8_t own_index) {
  std::function<void(ClusterState&)> step = [own_index](ClusterState& s) {
    if (s.leader && *s.leader == own_index) {
      const u128 now = unix_time_nanos();
      s.leader.reset();
      s.leader_since_ns = now;
    }
  };
  co_await cluster_state_update(step);
}

// The caller is not told which end came: the limit passed, or a look found the leadership changed.
// A change undone between two looks goes unseen.
asio::awaitable<void> wait_while_leadership_is(uint8_t own_index, bool leader,
                                               std::chrono::nanoseconds limit) {
  using namespace std::chrono_literals;
  const auto end = vavizeduzi::clock().mono_now() + quarloshared::scaled_duration(limit);
  const auto step = quarloshared::scaled_duration(100ms);
  for (;;) {
    const auto now = vavizeduzi::clock().mono_now();
    if (now >= end) co_return;
    // The last sleep is cut to what remains: unscaled, a limit of 250 ms gives about 100, 100 and
    // 50.
    co_await quarloshared::sleep_for(std::min<std::chrono::nanoseconds>(step, end - now));
    bool names_own = false;
    std::function<void(ClusterState&)> look = [own_index, &names_own](ClusterState& s) {
      names_own = records_self_as_leader(s, own_index);
    };
    co_await cluster_state_update(look);
    if (names_own != leader) co_return;
  }
}

// A negative count would wrap to a huge unsigned value, so it becomes 0.
u128 to_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<u128>(d.count());
}

asio::awaitable<void> cluster_state_scale_limits(uint8_t own_index) {
  using std::chrono::seconds;
  // Staggered by index: before scaling, index 0 gets 10 s and index 2 gets 16 s.
  const u128 timeout = to_ns(quarloshared::scaled_duration(seconds(10) + seconds(3) * own_index));
  const u128 valid = to_ns(quarloshared::scaled_duration(seconds(5)));
  std::function<void(ClusterState&)> set = [timeout, valid](ClusterState& s) {
    s.leader_timeout_ns = timeout;
    s.leader_valid_ns = valid;
  };
  co_await cluster_state_update(set);
}

}  // namespace quarlod
