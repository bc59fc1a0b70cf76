// Keeps the node's shared storage mounted: restarts quarlofuse whenever it ends
// (first detaching the dead FUSE mount it leaves behind), or mounts NFS again
// whenever /proc/mounts no longer shows it.

#include <boost/asio/this_coro.hpp>

#include "quarlod/storage/fs_mount_task.hpp"
#include "quarlod/tasks/leftovers.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/daemon_wait.hpp"
#include "quarloshared/dir_util.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

#include <fstream>
#include <sstream>

namespace quarlod {
namespace {

// The kernel writes blanks and backslashes inside a field of /proc/mounts as a backslash and three
// octal digits. For \040 the sum is 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal
// digits after it is copied as it stands.
std::string unescape_field(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    auto oct = [&](size_t k) { return f[k] >= '0' && f[k] <= '7'; };
    if (f[i] == '\\' && i + 3 < f.size() && oct(i + 1) && oct(i + 2) && oct(i + 3)) {
      out.push_back(
          static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

// The views point into the caller's text and must not outlive it. Runs of blanks count as one
// separator, so no field is empty.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The file is read through run_blocking, away from the coroutine's own flow. If it cannot be
// opened the text is empty, and callers see no mounts at all.
boost::asio::awaitable<std::vector<MountEntry>> read_mounts() {
  auto text = co_await quarloshared::run_blocking([] {
    std::ifstream in("/proc/mounts");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  });
  co_return parse_mounts(text);
}

// After quarlofuse dies its mount stays behind, dead (ENOTCONN), and a new
// quarlofuse cannot mount over it: detach it first.
boost::asio::awaitable<void> release_dead_fuse_mount(const std::string& mount_point) {
  auto mounts = co_await read_mounts();
  if (!fuse_mounted(mounts, mount_point)) co_return;
  QLOG("Unmounting stale quarlofs mount {}", mount_point);
  auto ex = co_await boost::asio::this_coro::executor;
  int errnum = 0;
  // The -z makes the detach lazy, so it also works while processes still hold files open under the
  // mount point.
  const quarloshared::Command cmd("fusermount", {"-u", "-z", mount_point});
  auto child = quarloshared::Child::try_spawn(ex, cmd, errnum);
  // The exit status is not looked at: a mount that stayed is found again on the next round of
  // quarlofs_loop.
  if (child) co_await child->wait();
}

// Takes its settings by value, so they live in the coroutine's frame across every suspension;
// release_dead_fuse_mount borrows the mount point from there. Ends only when the mount point
// cannot be created.
Task quarlofs_loop(quarloshared::QuarlofsCfg q, std::string instance) {
  QLOG("FsMountTask starting quarlofs: {}", vavizeduzi::debug_str_list(q.blockservers));
  try {
    quarloshared::create_dir_with_mode(q.mount_point);
  } catch (const vavizeduzi::Error& e) {
    QLOG("Failed to create quarlofs mount point {}: {}", q.mount_point, e.text());
    co_return;
  }
  quarloshared::Command cmd("quarlofuse", quarlofuse_args(q));
  // The record lets end_leftovers find and end a quarlofuse that outlived the previous run. With
  // an empty instance name there is no record.
  cmd.record = child_record(instance, "quarlofuse");
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Waiting at the top puts a second between attempts on each path, including the continue after
    // a failed start.
    co_await quarloshared::daemon_wait(std::chrono::seconds(1));
    co_await release_dead_fuse_mount(q.mount_point);
    int errnum = 0;
    auto child = quarloshared::Child::try_spawn(ex, cmd, errnum);
    if (!child) {
      QLOG("Failed to start quarlofuse: {}", vavizeduzi::os_error_text(errnum));
      continue;
    }
    co_await child->wait();
    QLOG("quarlofuse exited; restarting...");
  }
}

// The mount command ends once its work is done, so unlike quarlofuse there is no child to watch,
// and the mount table is asked instead. While mounted it is read about every 61 s (60 s here plus
// 1 s at the top), which is how long a lost mount may go unnoticed; a failed mount is tried again
// after 1 s.
Task nfs_loop(quarloshared::NfsCfg n) {
  try {
    quarloshared::create_dir_with_mode(n.mount_point);
  } catch (const vavizeduzi::Error& e) {
    QLOG("Failed to create NFS mount point {}: {}", n.mount_point, e.text());
    co_return;
  }
  QLOG("FsMountTask mounting NFS {} {}", n.server, n.mount_point);
  const quarloshared::Command cmd("mount", nfs_mount_args(n));
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    co_await quarloshared::daemon_wait(std::chrono::seconds(1));
    auto mounts = co_await read_mounts();
    if (nfs_mounted(mounts, n.server, n.mount_point)) {
      QLOG("NFS already mounted...");
      co_await quarloshared::daemon_wait(std::chrono::seconds(60));
      continue;
    }
    int errnum = 0;
    auto child = quarloshared::Child::try_spawn(ex, cmd, errnum);
    if (!child) {
      QLOG("Failed to run mount: {}", vavizeduzi::os_error_text(errnum));
      continue;
    }
    auto status = co_await child->wait();
    if (status.success()) {
      QLOG("NFS mounted successfully");
      co_await quarloshared::daemon_wait(std::chrono::seconds(60));
    } else {
      QLOG("NFS mount failed");
    }
  }
}

}  // namespace

// Each block server gets its own -b and the mount point comes last: servers A and B with /mnt give
// -b A -b B /mnt.
std::vector<std::string> quarlofuse_args(const quarloshared::QuarlofsCfg& q) {
  std::vector<std::string> args;
  for (const auto& b : q.blockservers) {
    args.push_back("-b");
    args.push_back(b);
  }
  args.push_back(q.mount_point);
  return args;
}

// The -- ends the options, so a server or path that begins with a dash is not read as one.
std::vector<std::string> nfs_mount_args(const quarloshared::NfsCfg& n) {
  return {"-t", "nfs", "--", n.server, n.mount_point};
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields_of(line);
    // Source, target and type are the first three fields; a shorter line is dropped, since f[2]
    // would lie beyond its end.
    if (f.size() < 3) continue;
    // Unescaped only after the split, or a space within a path would cut it in two. This also
    // copies the views into strings that outlive the text.
    out.push_back({unescape_field(f[0]), unescape_field(f[1]), unescape_field(f[2])});
  }
  return out;
}

// Both strings must match the table exactly, so another export mounted at the same place does not
// count.
bool nfs_mounted(const std::vector<MountEntry>& mounts, std::string_view server,
                 std::string_view mount_point) {
  for (const auto& m : mounts) {
    if (m.target == mount_point && m.source == server) return true;
  }
  return false;
}

// The prefix test accepts a type with a subtype, such as fuse.NAME, as well as plain fuse. The
// source is not compared.
bool fuse_mounted(const std::vector<MountEntry>& mounts, std::string_view mount_point) {
  for (const auto& m : mounts) {
    if (m.target == mount_point && m.fstype.starts_with("fuse")) return true;
  }
  return false;
}

// Runs one of the two loops for the life of the task, handing it a copy of its settings. With
// neither kind configured it logs that and ends.
Task fs_mount_task(CfgRef cfg) {
  const auto& s = cfg->shared_storage;
  if (const auto* q = s.quarlofs()) {
    co_await quarlofs_loop(*q, cfg->instance);
  } else if (const auto* n = s.nfs()) {
    co_await nfs_loop(*n);
  } else {
    // Its location is named in the documentation: written out, so it stays whatever line it moves
    // to.
    quarloshared::logger_log(
        fmt::format("[quarlod/src/fs_mount_task:22]: FsMountTask: shared storage disabled"));
  }
}

}  // namespace quarlod
