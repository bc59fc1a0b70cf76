#pragma once
// The daemon's logger: one line per message, prefixed with the logging scope and
// task number of the running task ("main" outside any scope), written to the
// log file (once configured) and to standard output. Library messages do not
// come here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarloshared {

// Writes one line. Never fails and never throws.
void logger_log(std::string_view message);

// Creates the log directory and sets the log file {log_dir}/quarlod.log.{start_tstamp}.
// Never fails: a directory that cannot be made is reported on standard output.
void logger_configure(const std::string& log_dir, uint64_t start_tstamp);

// The full name of a new scope: "<current>/<name>" inside a scope, else `name`.
std::string logger_scope(std::string_view name);

// The prefix of the running task: "<scope>-<task number>", or "main".
std::string log_prefix();

// Writes "<prefix> <message>\n" to the file at `path` (when given) and to
// standard output, and reports each sink's failure on the other.
void log_write_line(std::string_view prefix, const std::optional<std::string>& path,
                    std::string_view message);

// The two sinks. Each returns the error text, or nothing on success.
std::optional<std::string> log_append_file(const std::string& path, std::string_view bytes);
std::optional<std::string> log_write_stdout(std::string_view bytes);

// Whether standard output gets colour, from the terminal conventions (CLICOLOR,
// NO_COLOR, CLICOLOR_FORCE). `env` returns a variable's value or nullptr.
bool colour_wanted(bool stdout_is_terminal, const char* (*env)(const char*));
// The process's choice, settled on first use.
bool log_colour_enabled();

namespace detail {
// "[path/without/extension:line]: "
std::string log_location(const char* file, int line);
}  // namespace detail

}  // namespace quarloshared

// QLOG("text {}", v): logs "[<file without extension>:<line>]: text v".
#define QLOG(...)                                                                       \
  ::quarloshared::logger_log(::quarloshared::detail::log_location(__FILE__, __LINE__) + \
                             ::fmt::format(__VA_ARGS__))
