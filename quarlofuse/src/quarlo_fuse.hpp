#pragma once
// The FUSE front end: turns each kernel request into calls of the replicated
// file system and answers with an entry, attributes, data, a handle or an errno.

#include <cstdint>
#include <memory>
#include <string>

#include "quarlofs/replicated_fs.hpp"

namespace quarlofuse {

inline constexpr double ATTR_TTL = 1.0;

class FuseFrontend {
 public:
  explicit FuseFrontend(std::unique_ptr<quarlofs::ReplicatedFs> fs) : fs_(std::move(fs)) {}
  quarlofs::ReplicatedFs& fs() { return *fs_; }

 private:
  std::unique_ptr<quarlofs::ReplicatedFs> fs_;
};

// Mounts `frontend` at `mount_point` and serves it on `threads` worker
// threads until the file system is unmounted. Throws vavizeduzi::Error when
// the mount fails.
void mount_and_serve(FuseFrontend& frontend, const std::string& mount_point, uint64_t threads);

}  // namespace quarlofuse
