#pragma once
// The clean-up of stale mounts left on this instance's own mount points, run
// before the shared storage starts.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarlod {

// The trimmed, non-empty lines of findmnt's output.
std::vector<std::string> findmnt_lines(std::string_view output);
// Each findmnt, fusermount and umount of the clean-up is given up after this:
// an unmount of an unreachable NFS server may never return.
inline constexpr std::chrono::seconds kStaleMountCommandLimit{10};

// Unmounts FUSE (any subtype) and NFS mounts left on this instance's own mount
// points by an earlier run; other mounts of the host are not touched. A
// command that runs past `limit` is killed, logged and left behind.
boost::asio::awaitable<void> clean_stale_mounts(
    std::vector<std::string> own_mount_points,
    std::chrono::nanoseconds limit = kStaleMountCommandLimit);

}  // namespace quarlod
