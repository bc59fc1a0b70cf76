#pragma once
// The nightly clean-up of old log files: files are grouped by the part of
// their name before the last '.', the newest of each group (largest number
// after the '.') is kept, and older ones go once they are 35 days old.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarlod/tasks/task_set.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {

inline constexpr uint64_t kLogMaxAgeSecs = 3024000;

// The number after the last '.' of the file's own name; 0 when there is none.
uint64_t log_file_timestamp(std::string_view path);

// Time from `now` to the next 01:00 in the local time zone (TZ); 3600 s when
// the computed target lies in the past.
std::chrono::nanoseconds next_cleanup_delay_at(vavizeduzi::Clock::WallTime now);
// The same from the process-wide clock.
std::chrono::nanoseconds next_cleanup_delay();

// One pass over the tree below `log_dir`; logs what it deletes and the names
// it cannot read a number from. Blocking. Throws vavizeduzi::Error on the
// first error that ends the pass.
void log_cleanup_pass(const std::string& log_dir);

Task log_cleanup_task(CfgRef cfg);

}  // namespace quarlod
