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

boost::asio::awaitable<void> unmount_listed(std::string types, std::string unmount_program,
                                            std::vector<std::string> unmount_flags,
                                            std::vector<std::string> own_mount_points) {
  quarloshared::Command find("findmnt", {"-t", types, "-n", "-o", "TARGET"});
  find.in = quarloshared::Stdio::null();
  std::optional<quarloshared::Output> out;
  try {
    out = co_await quarloshared::run_output(std::move(find));
  } catch (const std::exception&) {
    co_return;  // findmnt missing: nothing to clean
  }
  for (const auto& target : findmnt_targets(out->out)) {
    // Only mounts an earlier run of this instance left behind: other
    // instances', the container engine's and the user's stay.
    if (std::find(own_mount_points.begin(), own_mount_points.end(), target) == own_mount_points.end()) continue;
    auto args = unmount_flags;
    args.push_back(target);
    co_await run_ignoring(unmount_program, std::move(args));
  }
}

}  // namespace

std::vector<std::string> findmnt_targets(std::string_view output) {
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
  std::string fuse_types = "fuse,fuse3", fuse_unmount = "fusermount";
  std::vector<std::string> fuse_flags{"-u"};
  co_await unmount_listed(fuse_types, fuse_unmount, fuse_flags, own_mount_points);
  std::string nfs_types = "nfs,nfs4", nfs_unmount = "umount";
  co_await unmount_listed(nfs_types, nfs_unmount, std::vector<std::string>(), own_mount_points);
}

}  // namespace quarlod
