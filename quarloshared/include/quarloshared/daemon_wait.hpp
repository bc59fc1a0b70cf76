#pragma once
// The waits of the daemon's rules (the refresh's 6 s, the restarts' 1 s and
// 2 s, the start-up's 2 s and 10 s). Tests shorten all of them at once with
// QUARLO_TEST_TIME_SCALE, a factor read here and nowhere else; unset (or not
// a positive number) it is 1 and changes nothing.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quarloshared {

// The factor of QUARLO_TEST_TIME_SCALE, read once per process.
double test_time_scale();

// `d` multiplied by the factor.
std::chrono::nanoseconds scaled_duration(std::chrono::nanoseconds d);

// Sleeps scaled_duration(d) on the process-wide clock.
boost::asio::awaitable<void> daemon_wait(std::chrono::nanoseconds d);

}  // namespace quarloshared
