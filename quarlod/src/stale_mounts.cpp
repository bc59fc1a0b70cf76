#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "quarlod/child_tasks.hpp"
#include "quarloshared/child.hpp"

namespace quarlod {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Runs `program args` with the daemon's streams and waits; failures are ignored.
boost::asio::awaitable<void> run_ignoring(std::string program, std::vector<std::string> args) {
  auto ex = co_await boost::asio::this_coro::executor;
  int errnum = 0;
  auto child = quarloshared::Child::try_spawn(ex, quarloshared::Command(std::move(program), std::move(args)), errnum);
  if (child) co_await child->wait();
}

// FUSE file systems show as "fuse" or, with a subtype, "fuse.NAME" (as
// libfuse's high-level API mounts them by default).
bool is_fuse_type(std::string_view t) { return t == "fuse" || t == "fuseblk" || t.starts_with("fuse."); }
bool is_nfs_type(std::string_view t) { return t == "nfs" || t == "nfs4"; }

// Unmounts what sits on `mount_point` when it is FUSE or NFS; other file
// systems there are left alone.
boost::asio::awaitable<void> unmount_stale(std::string mount_point) {
  std::vector<std::string> find_args{"-n", "-o", "FSTYPE", "--mountpoint", mount_point};
  quarloshared::Command find("findmnt", std::move(find_args));
  find.in = quarloshared::Stdio::null();
  std::optional<quarloshared::Output> out;
  try {
    out = co_await quarloshared::run_output(std::move(find));
  } catch (const std::exception&) {
    co_return;  // findmnt missing: nothing to clean
  }
  // findmnt fails when nothing is mounted there: no lines.
  bool fuse = false, nfs = false;
  for (const auto& type : findmnt_lines(out->out)) {
    fuse = fuse || is_fuse_type(type);
    nfs = nfs || is_nfs_type(type);
  }
  // Named locals: g++ 12 cannot take string literals or braced lists as
  // arguments of an awaited call.
  if (fuse) {
    std::string program = "fusermount";
    std::vector<std::string> args{"-u", mount_point};
    co_await run_ignoring(std::move(program), std::move(args));
  }
  if (nfs) {
    std::string program = "umount";
    std::vector<std::string> args{mount_point};
    co_await run_ignoring(std::move(program), std::move(args));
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

boost::asio::awaitable<void> clean_stale_mounts(std::vector<std::string> own_mount_points) {
  // Only mounts an earlier run of this instance left on its own mount points:
  // other instances', the container engine's and the user's stay.
  std::sort(own_mount_points.begin(), own_mount_points.end());
  own_mount_points.erase(std::unique(own_mount_points.begin(), own_mount_points.end()), own_mount_points.end());
  for (auto& mp : own_mount_points) co_await unmount_stale(mp);
}

}  // namespace quarlod
