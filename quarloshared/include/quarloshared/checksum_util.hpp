#pragma once
// Checksums of files on disk.

#include <string>

namespace quarloshared {

// The SHA-256 of a file's content as 64 lower-case hex digits. Blocks while it
// reads. Throws Error("Failed to open file for checksum: {path}") or
// Error("Failed to read file for checksum: {path}") with the os error as cause.
std::string file_sha256(const std::string& path);

}  // namespace quarloshared
