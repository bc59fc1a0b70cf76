#pragma once
// The waits of the daemon's rules (the refresh's 6 s, the restarts' 1 s and
// 2 s, the start-up's 2 s and 10 s), shortened in tests by the time scale.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "vavizeduzi/time_scale.hpp"

namespace quarloshared {

using vavizeduzi::scaled_duration;

// Sleeps scaled_duration(d) on the process-wide clock.
boost::asio::awaitable<void> daemon_wait(std::chrono::nanoseconds d);

}  // namespace quarloshared
