// The node's telemetry against plain reads of the same kernel files.
//
//   bench_telemetry
//
// Each measurement runs in a child process of its own, so its CPU time (user
// plus system) and its peak resident memory are the child's alone:
//   1. one system snapshot, against a plain loop reading the same /proc and
//      /sys files and asking statvfs of the same mount points, with the same
//      200 ms pause;
//   2. one simulated hour of the metrics task (a manual clock drives the
//      15-second schedule: 240 records), against 240 rounds of those plain
//      reads, each formatting one line and appending it to a file;
//   3. one simulated hour of all four telemetry tasks on the daemon's runtime
//      (metrics, log upload to the test hub, clean-up, JSON log), against the
//      plain reads on the metrics schedule plus a plain walk and read of the
//      log directory on the upload schedule (59 passes).
// The thread that advances the manual clock is not counted.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarlod/task_set.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/system_info.hpp"
#include "quarloshared/task.hpp"
#include "testkit/test_hub.hpp"
#include "vavizeduzi/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Cost {
  double cpu_ms = 0;
  long peak_kb = 0;
};

double thread_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Runs `fn` in a child; `fn` returns the CPU time (ms) of work not to count.
// The child ends at once after it, without tearing down what `fn` started.
template <typename F>
Cost in_child(F fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    double skip = fn();
    (void)!::write(fds[1], &skip, sizeof skip);
    ::_exit(0);
  }
  ::close(fds[1]);
  double skip = 0;
  (void)!::read(fds[0], &skip, sizeof skip);
  ::close(fds[0]);
  int ws = 0;
  rusage ru{};
  ::wait4(pid, &ws, 0, &ru);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "measurement child failed\n");
    std::exit(1);
  }
  Cost c;
  c.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3 - skip;
  c.peak_kb = ru.ru_maxrss;
  return c;
}

std::string plain_read(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> g_mounts;  // the snapshot's mount points, found once before measuring
std::vector<std::string> g_ifaces;

// The snapshot's files read plainly; the length of what was read.
size_t plain_snapshot_reads(bool pause) {
  size_t n = 0;
  for (auto* p : {"/proc/uptime", "/proc/loadavg", "/proc/mounts", "/proc/meminfo", "/proc/cpuinfo", "/proc/version",
                  "/etc/hostname"}) {
    n += plain_read(p).size();
  }
  for (auto& m : g_mounts) {
    struct statvfs sv {};
    n += ::statvfs(m.c_str(), &sv) == 0 ? 1 : 0;
  }
  for (auto& i : g_ifaces) n += plain_read("/sys/class/net/" + i + "/speed").size();
  n += plain_read("/proc/stat").size();
  if (pause) std::this_thread::sleep_for(200ms);
  n += plain_read("/proc/stat").size();
  return n;
}

std::shared_ptr<quarloshared::ClusterCfg> bench_cfg(const fs::path& log_dir, const std::string& hub) {
  auto c = std::make_shared<quarloshared::ClusterCfg>();
  c->log_dir = log_dir.string();
  c->start_tstamp = 1704067200;
  c->cluster_uuid = "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f";
  c->local_node.node_uuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";
  c->hostname = "bench";
  c->hub = hub;
  return c;
}

// Advances `mc` by one simulated hour in 200 ms steps, each once `parked`
// tasks wait on it; returns the driving thread's CPU time.
double drive_hour(vavizeduzi::ManualClock& mc, size_t parked) {
  double start = thread_cpu_ms();
  auto end = mc.mono_now() + 1h;
  while (mc.mono_now() < end) {
    while (mc.pending() < parked) std::this_thread::sleep_for(20us);
    mc.advance(200ms);
  }
  return thread_cpu_ms() - start;
}

void print(const char* what, Cost ours, Cost plain) {
  std::printf("%-34s %10.1f ms %8ld KiB | plain %9.1f ms %8ld KiB | CPU x%.2f, peak memory x%.2f\n", what,
              ours.cpu_ms, ours.peak_kb, plain.cpu_ms, plain.peak_kb, plain.cpu_ms > 0 ? ours.cpu_ms / plain.cpu_ms : 0.0,
              plain.peak_kb > 0 ? static_cast<double>(ours.peak_kb) / static_cast<double>(plain.peak_kb) : 0.0);
}

}  // namespace

int main() {
  auto first = quarloshared::SystemInfo::gather();
  for (auto& d : first.disks) g_mounts.push_back(d.mount);
  for (auto& n : first.networks) g_ifaces.push_back(n.iface);

  std::string tmpl = (fs::temp_directory_path() / "quarlo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path tmp = tmpl;

  Cost snap = in_child([] {
    auto info = quarloshared::SystemInfo::gather();
    return info.uptime.empty() ? 1e9 : 0.0;
  });
  Cost snap_plain = in_child([] { return plain_snapshot_reads(true) == 0 ? 1e9 : 0.0; });
  print("one snapshot", snap, snap_plain);

  // Objects the children never tear down live here: the child ends with _exit.
  Cost metrics = in_child([&] {
    auto* rt = new quarloshared::Runtime;
    auto* mc = new vavizeduzi::ManualClock;
    vavizeduzi::set_clock(mc);
    auto* h = new quarloshared::TaskHandle<void>(quarloshared::spawn_scoped(
        rt->executor(), "node_log_metrics", quarlod::node_log_metrics_task(bench_cfg(tmp / "m", ""))));
    (void)h;
    return drive_hour(*mc, 1);
  });
  Cost metrics_plain = in_child([&] {
    fs::create_directories(tmp / "p");
    int fd = ::open((tmp / "p/metrics.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < 240; ++i) {
      size_t n = plain_snapshot_reads(false);
      std::string line = fmt::format("{{\"read\":{},\"i\":{}}}\n", n, i);
      (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
    return 0.0;
  });
  print("metrics task, one hour", metrics, metrics_plain);

  testkit::TestHub hub;
  hub.script("h_upload_node_specs", testkit::TestHub::ok());
  hub.script("h_upload_node_log_chunk", testkit::TestHub::reply_store_chunk());
  fs::path logs = tmp / "all";
  fs::create_directories(logs / "mesh");
  {
    // An earlier run's files, as a node has them.
    std::ofstream(logs / "quarlod.log.1704000000") << std::string(200000, 'q');
    std::ofstream(logs / "metrics.log.1704000000") << std::string(100000, 'm');
    std::ofstream(logs / "mesh/mesh-json.log.1704000000") << std::string(50000, 'j');
  }
  Cost all = in_child([&] {
    auto* rt = new quarloshared::Runtime;
    auto* mc = new vavizeduzi::ManualClock;
    vavizeduzi::set_clock(mc);
    auto cfg = bench_cfg(logs, hub.http_url());
    auto ex = rt->executor();
    new quarloshared::TaskHandle<void>(quarloshared::spawn_scoped(ex, "node_log_metrics", quarlod::node_log_metrics_task(cfg)));
    new quarloshared::TaskHandle<void>(
        quarloshared::spawn_scoped(ex, "node_log_upload", quarlod::node_log_upload_task(cfg, cfg->log_max_upload_size)));
    new quarloshared::TaskHandle<void>(quarloshared::spawn_scoped(ex, "log_cleanup", quarlod::log_cleanup_task(cfg)));
    new quarloshared::TaskHandle<void>(quarloshared::spawn_scoped(ex, "json_log", quarlod::json_log_task(cfg)));
    return drive_hour(*mc, 4);
  });
  Cost all_plain = in_child([&] {
    int fd = ::open((tmp / "p/metrics.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < 240; ++i) {
      size_t n = plain_snapshot_reads(false);
      std::string line = fmt::format("{{\"read\":{},\"i\":{}}}\n", n, i);
      (void)!::write(fd, line.data(), line.size());
      if (i % 4 == 0 && i / 4 < 59) {
        // The upload's schedule: walk the tree and look at every file's size.
        for (auto& e : fs::recursive_directory_iterator(logs)) n += e.is_regular_file() ? e.file_size() : 0;
      }
    }
    ::close(fd);
    return 0.0;
  });
  print("all telemetry tasks, one hour", all, all_plain);
  std::printf("(one hour of the four tasks: %.1f ms of CPU per hour, peak RSS %ld KiB)\n", all.cpu_ms, all.peak_kb);

  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
