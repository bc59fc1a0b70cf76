#pragma once
// The mesh's time limits and body caps, and how tests shorten the limits.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "quarloshared/daemon_wait.hpp"

namespace quarlod {

// The whole handling of one request must end within this time.
inline constexpr std::chrono::seconds kMeshRequestLimit{600};
// Reading a request's header (counted from the connection's start, the TLS
// handshake included).
inline constexpr std::chrono::seconds kMeshHeaderLimit{5};
// The longest pause allowed between two pieces of a request body.
inline constexpr std::chrono::seconds kMeshBodyIdleLimit{10};
// Connecting to a target, and its TLS handshake, each.
inline constexpr std::chrono::seconds kMeshConnectLimit{5};
// Bodies are held in memory whole, so both are capped.
inline constexpr std::uint64_t kMeshMaxRequestBody = 32ull << 20;
inline constexpr std::uint64_t kMeshMaxResponseBody = 128ull << 20;

// `d` as the test time scale makes it: tests shorten the waits, but never
// below a second on a loaded machine.
inline std::chrono::steady_clock::duration scaled_limit(std::chrono::seconds d) {
  using Duration = std::chrono::steady_clock::duration;
  return std::max<Duration>(std::chrono::duration_cast<Duration>(quarloshared::scaled_duration(d)),
                            std::chrono::seconds(1));
}

}  // namespace quarlod
