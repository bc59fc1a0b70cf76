#pragma once
// The library's own logger: "main [LEVEL] [path:line]: message" on standard
// output. Only ERROR and WARN are written; the level test comes before any
// formatting, so dropped messages cost almost nothing.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarlofs {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

inline constexpr LogLevel FS_LOG_MAX_LEVEL = LogLevel::Warn;

// The level a call site names: lower-cased; unknown names are Info.
LogLevel log_level_from_name(std::string_view name);
std::string_view log_level_text(LogLevel level);
inline bool fs_log_enabled(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(FS_LOG_MAX_LEVEL);
}

// One line "{context} [{level}] {message}\n", coloured when `colour`.
std::string fs_log_line(LogLevel level, std::string_view message, bool colour);

// Writes one whole line to standard output under the process-wide lock.
// Never fails towards the caller.
void fs_log_write(LogLevel level, std::string_view message);

namespace detail {
// "[path/without/extension:line]: "
std::string fs_log_location(const char* file, int line);
}  // namespace detail

}  // namespace quarlofs

// FS_LOG("warn", "{}: text", name)
#define FS_LOG(level_name, ...)                                                                  \
  do {                                                                                           \
    ::quarlofs::LogLevel fs_log_level_ = ::quarlofs::log_level_from_name(level_name);            \
    if (::quarlofs::fs_log_enabled(fs_log_level_))                                               \
      ::quarlofs::fs_log_write(                                                                  \
          fs_log_level_,                                                                         \
          ::quarlofs::detail::fs_log_location(__FILE__, __LINE__) + ::fmt::format(__VA_ARGS__)); \
  } while (0)

// As FS_LOG, naming `module_path` (a source path without extension) as the
// location, for code that logs as the module it belongs to from another file.
#define FS_LOG_FROM(module_path, level_name, ...)                                                 \
  do {                                                                                            \
    ::quarlofs::LogLevel fs_log_level_ = ::quarlofs::log_level_from_name(level_name);             \
    if (::quarlofs::fs_log_enabled(fs_log_level_))                                                \
      ::quarlofs::fs_log_write(fs_log_level_, ::fmt::format("[{}:{}]: ", module_path, __LINE__) + \
                                                  ::fmt::format(__VA_ARGS__));                    \
  } while (0)
