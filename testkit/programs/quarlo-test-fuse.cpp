// A FUSE file system for tests: an empty, read-only root directory. Takes the
// usual libfuse command line (MOUNT_POINT, -f to stay in the foreground, -o
// options), so tests get real FUSE mounts, live or dead, wherever they need one.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

int root_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
  return 0;
}

int root_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct fuse_operations ops {};
  ops.getattr = root_getattr;
  ops.readdir = root_readdir;
  return fuse_main(argc, argv, &ops, nullptr);
}
