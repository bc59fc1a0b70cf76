// Directories made with their parents and kept private to their owner.

#include "quarloshared/dir_util.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

// The two messages keep the locations that operators' log filters know, wherever the lines move.
void create_dir_with_mode(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    auto text = vavizeduzi::os_error_text(ec.value());
    logger_log(fmt::format("[quarloshared/src/dir_util:19]: Failed to create directory '{}': {}",
                           path, text));
    throw vavizeduzi::Error("create_dir_all failed " + text);
  }
  const int rc = ::chmod(path.c_str(), 0700);
  if (rc != 0) {
    auto text = vavizeduzi::os_error_text(errno);
    logger_log(fmt::format(
        "[quarloshared/src/dir_util:25]: Failed to set permissions on directory '{}': {}", path,
        text));
    throw vavizeduzi::Error("set_permissions failed " + text);
  }
}

}  // namespace quarloshared
