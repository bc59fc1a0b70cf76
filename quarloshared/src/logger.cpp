#include "quarloshared/logger.hpp"

#include <cstdio>

namespace quarloshared {

// Provisional sink: standard output only.
void logger_log(std::string_view message) {
  std::string line = "main " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void logger_configure(const std::string&, uint64_t) {}

std::string logger_scope(std::string_view name) { return std::string(name); }

namespace detail {
std::string log_location(const char* file, int line) {
  std::string_view f(file);
  if (auto dot = f.rfind('.'); dot != std::string_view::npos && f.find('/', dot) == f.npos) {
    f = f.substr(0, dot);
  }
  return fmt::format("[{}:{}]: ", f, line);
}
}  // namespace detail

}  // namespace quarloshared
