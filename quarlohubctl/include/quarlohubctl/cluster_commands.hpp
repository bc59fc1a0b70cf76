#pragma once
// Helpers of the cluster family that stand on their own.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarlohubctl {

// Whether `name` is a zone or link name of the system's IANA time-zone
// database (compared exactly). The name list is read from the database's own
// index file, never from a path built from `name`.
bool is_iana_time_zone(std::string_view name);

// "12:00 AM" .. "11:59 PM" for minutes after midnight.
std::string schedule_time_text(uint64_t minutes);

}  // namespace quarlohubctl
