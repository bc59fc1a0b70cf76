#pragma once
// The FUSE front end: turns each kernel request into calls of the replicated
// file system and answers with an entry, attributes, data, a handle or an errno.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "quarlofs/replicated_fs.hpp"

namespace quarlofuse {

inline constexpr double ATTR_TTL = 1.0;

// How far the kernel reads ahead on the mount: a sequential read asks for
// 1 MiB at a time, one server round per MiB instead of eight.
inline constexpr int READ_AHEAD_KB = 1024;

// After a burst of requests, this long without one counts as quiet: the
// memory freed during the burst goes back to the system then.
inline constexpr std::chrono::seconds IDLE_TRIM_PERIOD{2};
// A write whose data holds at least this many bytes of whole pages gives them
// back once copied.
inline constexpr std::size_t DROP_WRITE_PAGES_FROM = 256 * 1024;

class FuseFrontend {
 public:
  quarlofs::ReplicatedFs& fs() { return *fs_; }
  void set_fs(std::unique_ptr<quarlofs::ReplicatedFs> fs) { fs_ = std::move(fs); }

  // Called by every request: the first one after the kernel has taken the
  // mount's settings sets its read-ahead (a failure costs only speed).
  void after_init();
  void set_mount_point(std::string path) { mount_point_ = std::move(path); }

  // Counts every request, for finding quiet moments.
  void count_request() { requests_.fetch_add(1, std::memory_order_relaxed); }
  // Until `stop`: once requests have paused for a whole period after some
  // came, frees the shared pool's block buffers and hands the heaps' free
  // pages back to the system. The allocator keeps what the burst freed
  // otherwise, and a mount idles as large as at its busiest.
  void trim_when_idle(std::stop_token stop);

 private:
  std::atomic<uint64_t> requests_{0};
  std::unique_ptr<quarlofs::ReplicatedFs> fs_;
  std::string mount_point_;
  std::once_flag tuned_;
};

// Mounts `frontend` at `mount_point`, gives it the file system `make_fs`
// makes, and serves it on `threads` worker threads until the file system is
// unmounted. The mount comes first: it forks a helper whose child allocates
// memory, which can hang for ever once other threads (the file system's)
// run. Throws vavizeduzi::Error when the mount fails, and what `make_fs`
// throws after unmounting.
void mount_and_serve(FuseFrontend& frontend, const std::string& mount_point, uint64_t threads,
                     const std::function<std::unique_ptr<quarlofs::ReplicatedFs>()>& make_fs);

}  // namespace quarlofuse
