#pragma once
// Writing whole files so that a crash never leaves a half-written one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vavizeduzi {

// Replaces the file at `path` with `content` so that it holds either its old or
// the complete new content, also across a crash: the content goes to
// "{path}.tmp-{pid}" in the same directory (missing directories are created),
// is synced, renamed over the target, and the directory is synced. Throws Error
// ("Invalid output path: {path}" when the path names no file, else the os error).
// Two writes of the same target within one process must not overlap.
// Without `mode` the file is created 0666 before the umask; with it the new
// file has exactly those permission bits from the moment it exists, whatever
// the umask.
void write_file_atomic(const std::string& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

}  // namespace vavizeduzi
