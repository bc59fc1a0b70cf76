#pragma once
// The shared storage the daemon keeps mounted: quarlofuse, a child program
// restarted whenever it ends, or an NFS mount.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/storage_cfg.hpp"

namespace quarlod {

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
bool nfs_mounted(const std::vector<MountEntry>& mounts, std::string_view server,
                 std::string_view mount_point);
// True when a FUSE file system sits on `mount_point`.
bool fuse_mounted(const std::vector<MountEntry>& mounts, std::string_view mount_point);

// Keeps quarlofuse running or the NFS export mounted.
Task fs_mount_task(CfgRef cfg);

}  // namespace quarlod
