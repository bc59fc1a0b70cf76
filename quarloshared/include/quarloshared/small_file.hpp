#pragma once
// Whole-file reads of kernel and configuration files with a size ceiling, so a
// file that never ends (a pipe, a device) or a huge one cannot hang or flood
// the reader. Only regular files are read.

#include <chrono>
#include <cstddef>
#include <string>

namespace quarloshared {

// A /sys attribute never holds more than one page.
inline constexpr std::size_t kSysAttrCap = 4096;
// /proc files and short program outputs.
inline constexpr std::size_t kProcFileCap = std::size_t{4} << 20;

// The bytes of the regular file at `path`. Throws vavizeduzi::Error with the os
// error text, "not a regular file" or "file larger than {cap} bytes".
std::string read_small_file(const std::string& path, std::size_t cap);

// `root` joined with the absolute path `abs` ("/" leaves `abs` as it is), so a
// caller can read a fixture tree instead of the machine's own files.
std::string under_root(const std::string& root, const std::string& abs);

// Blocks the calling thread for `d` on the process-wide clock: with a manual
// clock installed it returns once a test has advanced the clock that far.
void blocking_sleep_for(std::chrono::nanoseconds d);

}  // namespace quarloshared
