#pragma once
// Private stand-in for the shared directory helper until it lands in this
// library; same contract: all missing parents, then permission bits 0700.

#include <string>

namespace quarloshared::stand_in {

// Throws vavizeduzi::Error "create_dir_all failed {}" / "set_permissions failed {}".
void create_dir_with_mode(const std::string& path);

}  // namespace quarloshared::stand_in
