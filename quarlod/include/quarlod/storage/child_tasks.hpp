#pragma once
// The child programs the daemon keeps running: the block server and the
// shared storage (quarlofuse or an NFS mount), and the clean-up of stale
// mounts before they start.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/task_set.hpp"
#include "quarloshared/storage_cfg.hpp"

namespace quarlod {

// --- block server ---
void log_blockserver_skipped();
// --engine E --path P (--listen A)... --uuid U [--meta-path M]
std::vector<std::string> blockserver_args(const quarloshared::BlockserverCfg& bs, const std::string& node_uuid);
// Starts the block server at once and again 2 s after every end.
Task blockserver_task(quarloshared::BlockserverCfg bs, CfgRef cfg);

// --- shared storage ---
// (-b VALUE)... MOUNT_POINT
std::vector<std::string> quarlofuse_args(const quarloshared::QuarlofsCfg& q);
// -t nfs -- SERVER MOUNT_POINT: a server text can never be read as an option.
std::vector<std::string> nfs_mount_args(const quarloshared::NfsCfg& n);

struct MountEntry {
  std::string source, target, fstype;
};
// The entries of /proc/mounts text, fields unescaped (\040 and the like).
std::vector<MountEntry> parse_mounts(std::string_view text);
// True when `server` is mounted on `mount_point`.
bool nfs_mounted(const std::vector<MountEntry>& mounts, std::string_view server, std::string_view mount_point);
// True when a FUSE file system sits on `mount_point`.
bool fuse_mounted(const std::vector<MountEntry>& mounts, std::string_view mount_point);

// Keeps quarlofuse running or the NFS export mounted.
Task fs_mount_task(CfgRef cfg);

// --- stale mounts ---
// The trimmed, non-empty lines of findmnt's output.
std::vector<std::string> findmnt_lines(std::string_view output);
// Each findmnt, fusermount and umount of the clean-up is given up after this:
// an unmount of an unreachable NFS server may never return.
inline constexpr std::chrono::seconds kStaleMountCommandLimit{10};

// Unmounts FUSE (any subtype) and NFS mounts left on this instance's own mount
// points by an earlier run; other mounts of the host are not touched. A
// command that runs past `limit` is killed, logged and left behind.
boost::asio::awaitable<void> clean_stale_mounts(std::vector<std::string> own_mount_points,
                                                std::chrono::nanoseconds limit = kStaleMountCommandLimit);

}  // namespace quarlod
