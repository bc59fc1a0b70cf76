// The test time scale, read once.

#include "vavizeduzi/time_scale.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "vavizeduzi/parse_forms.hpp"

namespace vavizeduzi {

double test_time_scale() {
  // The static runs the lambda once, on the first call, so later changes to the variable have no
  // effect. Unset, unparsable, non-finite, zero or negative values all mean 1.0.
  static const double factor = [] {
    const char* v = std::getenv("QUARLO_TEST_TIME_SCALE");
    if (v == nullptr) return 1.0;
    auto parsed = parse_f64(v);
    if (!parsed.ok() || !std::isfinite(parsed.value()) || parsed.value() <= 0) return 1.0;
    return parsed.value();
  }();
  return factor;
}

std::chrono::nanoseconds scaled_duration(std::chrono::nanoseconds d) {
  double f = test_time_scale();
  // Skips the trip through double, which can lose single nanoseconds above 2^53.
  if (f == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f));
}

}  // namespace vavizeduzi
