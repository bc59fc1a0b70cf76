#pragma once
// The test time scale: tests shorten the programs' waits all at once with
// QUARLO_TEST_TIME_SCALE, a factor read here and nowhere else; unset (or not a
// positive number) it is 1 and changes nothing.

#include <chrono>

namespace vavizeduzi {

// The factor of QUARLO_TEST_TIME_SCALE, read once per process.
double test_time_scale();

// `d` multiplied by the factor.
std::chrono::nanoseconds scaled_duration(std::chrono::nanoseconds d);

}  // namespace vavizeduzi
