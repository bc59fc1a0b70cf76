// Clears what an earlier run of this instance left on its own mount points: a
// FUSE or NFS mount findmnt shows there is unmounted, each command within a time
// limit; other file systems stay.

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "quarlod/storage/stale_mounts.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Runs `program args` (its output to the daemon's streams unless piped) and
// waits at most `limit`; nothing when it was given up.
boost::asio::awaitable<std::optional<quarloshared::Output>> run_bounded(
    quarloshared::Command cmd, std::chrono::nanoseconds limit) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) line += " " + a;
  std::optional<quarloshared::Output> out;
  try {
    out = co_await quarloshared::run_within(std::move(cmd), limit);
  } catch (const std::exception&) {
    co_return std::nullopt;  // missing program: nothing to clean
  }
  if (!out) {
    QLOG("Gave up on `{}` after {} ms; the mount stays as it is", line,
         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  co_return out;
}

// FUSE file systems show as "fuse" or, with a subtype, "fuse.NAME" (as
// libfuse's high-level API mounts them by default).
bool is_fuse_type(std::string_view t) {
  return t == "fuse" || t == "fuseblk" || t.starts_with("fuse.");
}
bool is_nfs_type(std::string_view t) {
  return t == "nfs" || t == "nfs4";
}

// Unmounts what sits on `mount_point` when it is FUSE or NFS; other file
// systems there are left alone.
boost::asio::awaitable<void> unmount_stale(std::string mount_point,
                                           std::chrono::nanoseconds limit) {
  quarloshared::Command find("findmnt", {"-n", "-o", "FSTYPE", "--mountpoint", mount_point});
  find.in = quarloshared::Stdio::null();
  find.out = quarloshared::Stdio::piped();
  find.err = quarloshared::Stdio::piped();
  auto out = co_await run_bounded(std::move(find), limit);
  if (!out) co_return;
  // findmnt fails when nothing is mounted there: no lines.
  bool fuse = false, nfs = false;
  for (const auto& type : findmnt_lines(out->out)) {
    fuse = fuse || is_fuse_type(type);
    nfs = nfs || is_nfs_type(type);
  }
  // Named first: g++ 12 refuses a braced list inside a co_await expression.
  if (fuse) {
    quarloshared::Command unmount("fusermount", {"-u", mount_point});
    co_await run_bounded(std::move(unmount), limit);
  }
  if (nfs) {
    quarloshared::Command unmount("umount", {mount_point});
    co_await run_bounded(std::move(unmount), limit);
  }
}

}  // namespace

std::vector<std::string> findmnt_lines(std::string_view output) {
  std::vector<std::string> out;
  // findmnt's output is taken as UTF-8; invalid bytes cannot match a mount point of ours anyway.
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

boost::asio::awaitable<void> clean_stale_mounts(std::vector<std::string> own_mount_points,
                                                std::chrono::nanoseconds limit) {
  // Only mounts an earlier run of this instance left on its own mount points:
  // other instances', the container engine's and the user's stay.
  std::sort(own_mount_points.begin(), own_mount_points.end());
  own_mount_points.erase(std::unique(own_mount_points.begin(), own_mount_points.end()),
                         own_mount_points.end());
  for (auto& mp : own_mount_points) co_await unmount_stale(mp, limit);
}

}  // namespace quarlod
