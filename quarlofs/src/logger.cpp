// The library logger's levels, line format with optional colour, and the writes to
// standard output under one lock.

#include "quarlofs/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quarlofs {

// Case is ignored, and an unknown or empty name gives Info: "WARN" is Warn, but "warning" is Info.
LogLevel log_level_from_name(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return LogLevel::Info;
}

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

namespace {

std::string_view colour_code(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Trace:
      return "\x1b[36m";
  }
  return "";
}

// Colours only on a terminal, unless the environment says otherwise.
bool stdout_wants_colour() {
  // Checked first, so it wins over NO_COLOR and a non-terminal output. Empty or "0" does not force
  // colour and falls through to the other checks.
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && *force && std::string_view(force) != "0") return true;
  // Being set is enough, even to an empty value.
  if (std::getenv("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::mutex& stdout_lock() {
  // Created on first use, so logging also works while other static objects are being built.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string fs_log_line(LogLevel level, std::string_view message, bool colour) {
  std::string line;
  // 32 is the exact most that is added: 14 for "main [ERROR] " and the newline, 18 for two 5-byte
  // colours and two 4-byte resets.
  line.reserve(message.size() + 32);
  const std::string_view reset = "\x1b[0m";
  if (colour) {
    line += colour_code(LogLevel::Debug);  // the context is blue
    line += "main";
    line += reset;
  } else {
    line += "main";
  }
  line += " [";
  if (colour) line += colour_code(level);
  line += log_level_text(level);
  if (colour) line += reset;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void fs_log_write(LogLevel level, std::string_view message) {
  // Decided at the first write and kept; later changes to the environment have no effect.
  static const bool colour = stdout_wants_colour();
  std::string line = fs_log_line(level, message, colour);
  // Held across the whole loop, because a line may take several writes and another thread's line
  // must not land between them.
  std::lock_guard lk(stdout_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output must not stop the caller
    // A write may accept only part of the line; the loop goes on from the first unwritten byte.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace detail {
// Turns "../src/a.cpp" and 12 into "[src/a:12]: ".
std::string fs_log_location(const char* file, int line) {
  std::string_view path(file);
  // A build that names sources relative to its own folder gives "../path".
  while (path.substr(0, 3) == "../" || path.substr(0, 2) == "./")
    path.remove_prefix(path[0] == '.' && path[1] == '/' ? 2 : 3);
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // Only a dot after the last slash starts an extension, so "a.b/main" stays whole.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    path = path.substr(0, dot);
  return fmt::format("[{}:{}]: ", path, line);
}
}  // namespace detail

}  // namespace quarlofs
