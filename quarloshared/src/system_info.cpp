// The system snapshot read from /proc, statfs and the interfaces: uptime, load,
// disks, memory, processor, kernel, host name, links and the busy share.

#include "quarloshared/system_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "quarloshared/runtime.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_lines.hpp"

// Collects one snapshot of the machine for status reports. SystemInfo::gather reads its sources in
// turn, most of them files below a replaceable root, and hands the text to parsers in
// system_info_detail that do no input or output. Uptime, load average and memory are required, so
// failing to read them throws; the other parts fall back to a placeholder or stay empty. Processor
// load compares two readings of /proc/stat with a sleep between them, which is why
// gather_system_info runs the work through run_blocking. Sums and products saturate, so odd kernel
// values clamp instead of wrapping.
extern char** environ;

namespace quarloshared {

namespace {

using namespace std::chrono_literals;

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The results are views into s, which must outlive them. Runs of whitespace count as one break,
// and blank text gives an empty list.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A float turned into an unsigned whole number: the fraction dropped, a
// negative or not-a-number value 0, one too large the largest value.
uint64_t to_u64_saturating(double v) {
  // Written as a negation because NaN fails every comparison and so lands here too.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double past the range; casting it or anything larger would be
  // undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

uint64_t sat_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  // Compares before adding, since the sum itself could wrap.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

std::string read_text(const std::string& path, size_t cap) {
  std::string s = read_small_file(path, cap);
  // The text ends up in JSON, and nlohmann's dump throws on invalid UTF-8 by default.
  if (!vavizeduzi::is_valid_utf8(s)) throw vavizeduzi::Error("stream did not contain valid UTF-8");
  return s;
}

std::optional<std::string> try_read_text(const std::string& path, size_t cap) {
  try {
    return read_text(path, cap);
  } catch (const vavizeduzi::Error&) {
    return std::nullopt;
  }
}

std::string cpu_model_of(const std::optional<std::string>& cpuinfo) {
  if (!cpuinfo) return "Unknown CPU";
  for (auto line : vavizeduzi::split_lines(*cpuinfo)) {
    if (!line.starts_with("model name")) continue;
    size_t c = line.find(':');
    if (c == std::string_view::npos) return "Unknown CPU";
    std::string_view rest = line.substr(c + 1);
    // Keeps what lies between the first and second colon: "model name : A: B" gives "A". The first
    // such line wins, as each processor repeats it.
    return std::string(vavizeduzi::trim_ws(rest.substr(0, rest.find(':'))));
  }
  return "Unknown CPU";
}

std::string kernel_of(const std::optional<std::string>& version) {
  if (!version || version->empty()) return "unknown";
  return std::string(vavizeduzi::split_lines(*version).front());
}

// Standard output of `program` (looked up on PATH), at most a few MiB;
// nothing when it cannot be started.
std::optional<std::string> program_output(const std::string& program) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of children started elsewhere; the dup2 action gives
  // this child a standard output without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  // The child has its own copy of the write end by now. The parent must close its copy, or the
  // read loop below would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns the error number and does not report through errno.
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  bool too_long = false;
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > kProcFileCap) {
      too_long = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Closing the pipe might not stop the child, because an ignored SIGPIPE is inherited across
  // exec. Without the kill, waitpid could block for good. The output read so far is still
  // returned.
  if (too_long) ::kill(pid, SIGKILL);
  // Reaps the child so no zombie stays behind; its exit status is not looked at.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

std::string hostname_of(const SnapshotSources& src) {
  // A readable /etc/hostname wins even when blank. The program runs only when the file cannot be
  // read.
  if (auto text = try_read_text(under_root(src.root, "/etc/hostname"), kProcFileCap)) {
    return std::string(vavizeduzi::trim_ws(*text));
  }
  auto out = program_output(src.hostname_program);
  if (!out) return "unknown";
  return std::string(vavizeduzi::trim_ws(vavizeduzi::from_utf8_lossy(*out)));
}

std::vector<SystemNetwork> networks_of(const std::string& root) {
  std::vector<SystemNetwork> out;
  std::string dir = under_root(root, "/sys/class/net");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // Closes the directory on every way out, including an exception.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = vavizeduzi::from_utf8_lossy(raw);
    // Leaves out loopback and dotted names, such as the VLAN interface eth0.100.
    if (name == "lo" || name.find('.') != std::string::npos) continue;
    std::string speed = "unknown";
    // Uses the raw name for the path, since the lossy one may differ from the real entry. A failed
    // read, usual for a link that is down, leaves "unknown".
    if (auto text = try_read_text(dir + "/" + std::string(raw) + "/speed", kSysAttrCap)) {
      speed = std::string(vavizeduzi::trim_ws(*text)) + "Mbps";
    }
    out.push_back(SystemNetwork{std::move(name), std::move(speed)});
  }
  return out;
}

// "\040" and the other octal escapes of /proc/mounts back to their bytes.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Needs three octal digits after the backslash; anything else is copied as it is. "\040" gives
    // 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Together with the loop's own step this passes all four characters.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Matches whole type names. Plain "overlay" is not among them, so a container's root file system
// still counts.
bool is_pseudo_fs(std::string_view type) {
  static const std::set<std::string_view> pseudo = {
      "proc",     "sysfs",         "devtmpfs",  "devpts",  "tmpfs",    "cgroup",
      "cgroup2",  "securityfs",    "pstore",    "debugfs", "tracefs",  "configfs",
      "fusectl",  "mqueue",        "hugetlbfs", "bpf",     "autofs",   "binfmt_misc",
      "efivarfs", "rpc_pipefs",    "nsfs",      "ramfs",   "squashfs", "selinuxfs",
      "nfsd",     "overlayfs-meta"};
  return pseudo.contains(type);
}

bool is_remote_fs(std::string_view type) {
  static const std::set<std::string_view> remote = {
      "nfs", "nfs4", "cifs",   "smb3",  "smbfs", "ceph",    "glusterfs",
      "9p",  "afs",  "lustre", "davfs", "sshfs", "virtiofs"};
  // The prefix covers "fuse.sshfs" and also "fuseblk", so a local disk served through FUSE takes
  // the time-limited route too.
  return remote.contains(type) || type.starts_with("fuse");
}

struct Sizes {
  uint64_t total = 0;
  uint64_t available = 0;
};

std::optional<Sizes> statvfs_sizes(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  // Both counts are in units of f_frsize. f_bavail leaves out the blocks reserved for root, so
  // this is what ordinary users can still fill.
  return Sizes{sat_mul(sv.f_blocks, sv.f_frsize), sat_mul(sv.f_bavail, sv.f_frsize)};
}

// statvfs on a network or FUSE mount runs on a thread of its own and is given
// up after a while; while one call to a mount point is outstanding, that mount
// point is not asked again, so a dead server ties up at most one thread per mount.
std::optional<Sizes> statvfs_limited(const std::string& path) {
  // Static, because a detached thread may outlive the call that started it and later calls must
  // see its mark.
  static std::mutex pending_mu;
  static std::set<std::string> pending;
  {
    std::lock_guard lk(pending_mu);
    if (!pending.insert(path).second) return std::nullopt;
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Sizes> sizes;
  };
  // Shared ownership: after a timeout the caller is gone while the thread still writes its result
  // here.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, path] {
      auto sizes = statvfs_sizes(path);
      {
        // The mark goes before the result is announced, so a caller that got an answer can ask
        // again at once. The inner scope means the two mutexes are never held together.
        std::lock_guard lk(pending_mu);
        pending.erase(path);
      }
      std::lock_guard lk(shared->mu);
      shared->sizes = sizes;
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread will clear the mark now; left in place, it would shut this mount out until the
    // process ends.
    std::lock_guard lk(pending_mu);
    pending.erase(path);
    return std::nullopt;
  }
  std::unique_lock lk(shared->mu);
  // The predicate covers a thread that finished before the wait began as well as spurious
  // wake-ups. After a timeout the mark stays until statvfs returns.
  if (!shared->cv.wait_for(lk, 500ms, [&] { return shared->done; })) return std::nullopt;
  return shared->sizes;
}

}  // namespace

namespace system_info_detail {

// Text that does not parse counts as 0 seconds. 93784.5 gives 1 day, then 7384.5 s left for 2
// hours, then 184.5 s for 3 minutes: "1d 2h 3m".
std::string uptime_text(const std::string& proc_uptime) {
  double s = 0;
  auto w = words(proc_uptime);
  if (!w.empty()) {
    auto parsed = vavizeduzi::parse_f64(w[0]);
    if (parsed.ok()) s = parsed.value();
  }
  uint64_t days = to_u64_saturating(s / 86400.0);
  uint64_t hours = to_u64_saturating(std::fmod(s, 86400.0) / 3600.0);
  uint64_t minutes = to_u64_saturating(std::fmod(s, 3600.0) / 60.0);
  return fmt::format("{}d {}h {}m", days, hours, minutes);
}

std::vector<double> load_values(const std::string& proc_loadavg) {
  std::vector<double> out;
  auto w = words(proc_loadavg);
  // The first three fields are the 1, 5 and 15 minute averages. One that does not parse is
  // dropped, so the result may be shorter.
  for (size_t i = 0; i < w.size() && i < 3; ++i) {
    auto parsed = vavizeduzi::parse_f64(w[i]);
    if (parsed.ok()) out.push_back(parsed.value());
  }
  return out;
}

SystemMemory memory_of(const std::string& proc_meminfo) {
  std::map<std::string, uint64_t, std::less<>> table;
  for (auto line : vavizeduzi::split_lines(proc_meminfo)) {
    size_t c = line.find(':');
    // Only lines with exactly one colon are taken.
    if (c == std::string_view::npos || line.find(':', c + 1) != std::string_view::npos) continue;
    std::string_view name = vavizeduzi::trim_ws(line.substr(0, c));
    std::string_view value = vavizeduzi::trim_ws(line.substr(c + 1));
    auto w = words(value);
    // "MemTotal: 2048 kB" yields 2048; a missing or unreadable number is stored as 0, the same as
    // an absent key.
    std::string_view first = w.empty() ? std::string_view("0") : w[0];
    auto parsed = vavizeduzi::parse_u64(first);
    table[std::string(name)] = parsed.ok() ? parsed.value() : 0;
  }
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = table.find(k);
    return it == table.end() ? 0 : it->second;
  };
  uint64_t total = get("MemTotal"), free = get("MemFree"), buffers = get("Buffers"),
           cached = get("Cached");
  uint64_t swap_total = get("SwapTotal"), swap_free = get("SwapFree");
  SystemMemory m;
  m.total = sat_mul(total, 1024);
  // The kernel reports kB, hence the factor 1024. Total 1000, free 200, buffers 50 and cached 250
  // leave 500 kB, or 512000 bytes. Each subtraction stops at 0.
  m.used = sat_mul(sat_sub(sat_sub(sat_sub(total, free), buffers), cached), 1024);
  m.fs_cache = sat_mul(sat_add(buffers, cached), 1024);
  m.free_excl_cache = sat_mul(free, 1024);
  m.swap_used = sat_mul(sat_sub(swap_total, swap_free), 1024);
  return m;
}

// Joins two lists by mount point: proc_mounts decides which mounts appear, disks supplies their
// sizes. A mount without a size entry is left out.
std::vector<SystemDisk> disks_of(const std::string& proc_mounts,
                                 const std::vector<MountedDisk>& disks) {
  std::vector<SystemDisk> out;
  for (auto line : vavizeduzi::split_lines(proc_mounts)) {
    auto w = words(line);
    if (w.size() < 2) continue;
    std::string_view mp = w[1];
    if (mp.starts_with("/dev") || mp.starts_with("/proc") || mp.starts_with("/sys") ||
        mp.starts_with("/run")) {
      continue;
    }
    auto it = std::find_if(disks.begin(), disks.end(), [&](const MountedDisk& d) {
      return d.mount == mp && vavizeduzi::is_valid_utf8(d.mount);
    });
    // A total of 0 would divide by zero below.
    if (it == disks.end() || it->total == 0) continue;
    // 128 bits keep the product with 100 from overflowing. The share is rounded down: 1 of 3 gives
    // 33.
    auto pct = static_cast<unsigned __int128>(it->available) * 100 / it->total;
    out.push_back(
        SystemDisk{std::string(mp), pct > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(pct)});
  }
  // Stable, so entries with the same mount point keep their order from the mount table.
  std::stable_sort(out.begin(), out.end(),
                   [](const SystemDisk& a, const SystemDisk& b) { return a.mount < b.mount; });
  return out;
}

std::pair<uint64_t, uint64_t> stat_cpu_of(const std::string& proc_stat) {
  auto ls = vavizeduzi::split_lines(proc_stat);
  if (ls.empty()) return {0, 0};
  auto w = words(ls.front());
  // Takes user, nice, system, idle, iowait, irq, softirq and steal. The guest times that follow
  // are already contained in user and nice, so adding them would count them twice.
  uint64_t n[8] = {};
  size_t count = 0;
  for (size_t i = 1; i < w.size() && count < 8; ++i) {
    auto parsed = vavizeduzi::parse_u64(w[i]);
    if (parsed.ok()) n[count++] = parsed.value();
  }
  uint64_t total = 0;
  for (uint64_t v : n) total = sat_add(total, v);
  // Waiting for input or output counts as idle.
  return {total, sat_add(n[3], n[4])};
}

double cpu_load_of(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second) {
  // Counters that stand still or go back give 0, which avoids a division by zero and unsigned
  // wrap-around.
  if (second.first <= first.first) return 0.0;
  double dt = static_cast<double>(second.first - first.first);
  // The kernel's iowait counter may decrease, so the idle sum can too; that is taken as no idle
  // time.
  double di =
      second.second < first.second ? 0.0 : static_cast<double>(second.second - first.second);
  // From {1000, 800} to {1200, 950} the total grows by 200 and idle by 150, so the load is 25.0.
  return (dt - di) / dt * 100.0;
}

}  // namespace system_info_detail

std::pair<uint64_t, uint64_t> read_proc_stat_cpu(const std::string& root) {
  return system_info_detail::stat_cpu_of(read_text(under_root(root, "/proc/stat"), kProcFileCap));
}

// Reads the live mount table whatever root the snapshot uses; gather calls it only when its
// sources bring no disks function.
std::vector<MountedDisk> mounted_disks() {
  std::vector<MountedDisk> out;
  std::optional<std::string> text = try_read_text("/proc/self/mounts", kProcFileCap);
  if (!text) return out;
  for (auto line : vavizeduzi::split_lines(*text)) {
    auto w = words(line);
    if (w.size() < 3 || is_pseudo_fs(w[2])) continue;
    std::string path = unescape_mount(w[1]);
    auto sizes = is_remote_fs(w[2]) ? statvfs_limited(path) : statvfs_sizes(path);
    if (!sizes) continue;
    // The name is stored still escaped, because disks_of compares it with the escaped text of the
    // mount table. Only the size query needs the real path.
    out.push_back(MountedDisk{std::string(w[1]), sizes->total, sizes->available});
  }
  return out;
}

SystemInfo SystemInfo::gather() {
  return gather(SnapshotSources{});
}

SystemInfo SystemInfo::gather(const SnapshotSources& src) {
  namespace d = system_info_detail;
  const std::string& root = src.root;
  SystemInfo info;
  info.uptime = d::uptime_text(read_text(under_root(root, "/proc/uptime"), kProcFileCap));
  info.load = d::load_values(read_text(under_root(root, "/proc/loadavg"), kProcFileCap));
  if (auto mounts = try_read_text(under_root(root, "/proc/mounts"), kProcFileCap)) {
    info.disks = d::disks_of(*mounts, src.disks ? src.disks() : mounted_disks());
  }
  info.memory = d::memory_of(read_text(under_root(root, "/proc/meminfo"), kProcFileCap));
  info.cpu_model = cpu_model_of(try_read_text(under_root(root, "/proc/cpuinfo"), kProcFileCap));
  info.kernel = kernel_of(try_read_text(under_root(root, "/proc/version"), kProcFileCap));
  info.hostname = hostname_of(src);
  info.networks = networks_of(root);
  // An unreadable /proc/stat leaves the processor load at 0: the rest of the
  // snapshot is still worth having.
  std::optional<std::pair<uint64_t, uint64_t>> first;
  try {
    first = read_proc_stat_cpu(root);
  } catch (const vavizeduzi::Error&) {
  }
  // /proc/stat advances in clock ticks, commonly 100 a second, so 200 ms gives about 20 ticks per
  // processor to compare.
  blocking_sleep_for(200ms);
  if (first) {
    try {
      info.cpu_load = d::cpu_load_of(*first, read_proc_stat_cpu(root));
    } catch (const vavizeduzi::Error&) {
    }
  }
  return info;
}

nlohmann::json SystemInfo::to_json() const {
  // Started as an array so that an empty list prints as [] and not as null.
  nlohmann::json disks_j = nlohmann::json::array();
  for (const auto& d : disks) disks_j.push_back(d.serialize());
  nlohmann::json nets = nlohmann::json::array();
  for (const auto& n : networks) nets.push_back(n.serialize());
  return nlohmann::json{{"uptime", uptime},
                        {"load", load},
                        {"disks", std::move(disks_j)},
                        {"memory", memory.serialize()},
                        {"cpu_model", cpu_model},
                        {"kernel", kernel},
                        {"hostname", hostname},
                        {"networks", std::move(nets)},
                        {"cpu_load", cpu_load}};
}

// The snapshot sleeps and may wait for slow mounts; run directly in the coroutine, it would hold
// up a thread of the event loop.
boost::asio::awaitable<SystemInfo> gather_system_info() {
  auto info = co_await run_blocking([] { return SystemInfo::gather(); });
  co_return info;
}

}  // namespace quarloshared
