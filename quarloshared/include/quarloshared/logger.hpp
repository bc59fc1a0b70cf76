#pragma once
// The daemon's logger: one line per message, prefixed with the logging scope and
// task number of the running task ("main" outside any scope), written to the
// log file (once configured) and to standard output.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarloshared {

// Writes one line. Never fails and never throws.
void logger_log(std::string_view message);

// Creates the log directory and sets the log file {log_dir}/quarlod.log.{start_tstamp}.
void logger_configure(const std::string& log_dir, uint64_t start_tstamp);

// The full name of a new scope: "<current>/<name>" inside a scope, else `name`.
std::string logger_scope(std::string_view name);

namespace detail {
// "[path/without/extension:line]: "
std::string log_location(const char* file, int line);
}  // namespace detail

}  // namespace quarloshared

// QLOG("text {}", v): logs "[<file without extension>:<line>]: text v".
#define QLOG(...)                                                                     \
  ::quarloshared::logger_log(::quarloshared::detail::log_location(__FILE__, __LINE__) + \
                             ::fmt::format(__VA_ARGS__))
