#pragma once
// Directories the daemon owns are private to it.

#include <string>

namespace quarloshared {

// Creates `path` with all missing parents (0777 before the umask; an existing
// directory is fine), then sets the directory's own bits to 0700. Logs and throws
// Error("create_dir_all failed {os error}") or Error("set_permissions failed {os error}").
void create_dir_with_mode(const std::string& path);

}  // namespace quarloshared
