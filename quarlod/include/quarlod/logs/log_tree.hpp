#pragma once
// Walks of the log directory for the upload and the clean-up. Nothing below
// the log directory is reached through a symbolic link: directories are
// opened one component at a time without following links, and a file is read
// or deleted only through a descriptor or a directory it was found in, so a
// link placed in the tree (or swapped in after the walk) cannot lead a read or
// a delete elsewhere.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace quarlod {

// Why `log_dir` must not be walked: a relative path, one with a ".." component,
// or the root itself would upload and prune the whole system. Nothing when it
// is fine.
std::optional<std::string> log_dir_refusal(const std::string& log_dir);

struct LogFileEntry {
  std::string path;  // the full path
  std::string name;  // relative to the log directory, lossy UTF-8, "/" between parts
  std::string rel;   // relative to the log directory, raw bytes
};

// Depth first with a stack: the files of a directory, then those of the
// subdirectory listed last, and so on. Throws vavizeduzi::Error with the os
// error text (or the refusal) on the first failure.
std::vector<LogFileEntry> collect_log_files(const std::string& log_dir);

// Depth first in listing order, a subdirectory walked as soon as it is listed;
// appends every regular file. Throws like collect_log_files.
void list_log_files(const std::string& log_dir, std::vector<LogFileEntry>& out);

// Opens the regular file `rel` below `log_dir` for reading without following
// links; throws vavizeduzi::Error (os error, or "not a regular file").
int open_log_file(const std::string& log_dir, const std::string& rel);

// lstat-like metadata of `rel` below `log_dir`; throws the os error.
struct stat stat_log_file(const std::string& log_dir, const std::string& rel);

// Deletes `rel` below `log_dir` when it is still a regular file there; throws
// the os error (or "not a regular file").
void delete_log_file(const std::string& log_dir, const std::string& rel);

}  // namespace quarlod
