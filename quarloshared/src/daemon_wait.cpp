// The daemon's waits scaled by the test time scale.

#include "quarloshared/daemon_wait.hpp"

#include "quarloshared/runtime.hpp"

namespace quarloshared {

boost::asio::awaitable<void> daemon_wait(std::chrono::nanoseconds d) {
  co_await sleep_for(scaled_duration(d));
}

}  // namespace quarloshared
