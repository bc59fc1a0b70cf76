// The node's telemetry against plain reads of the same kernel files.
//
//   bench_telemetry [time scale]      (as root; default 0.05)
//
//   1. one system snapshot, against a plain loop reading the same /proc and
//      /sys files and asking statvfs of the same mount points, with the same
//      200 ms pause;
//   2. one simulated hour of the metrics task (a manual clock drives the
//      15-second schedule: 240 records), against 240 rounds of those plain
//      reads, each formatting one line and appending it to a file;
//   3. the real quarlod of this build, a one-node cluster against the test
//      hub, running every task (metrics, log upload, clean-up, JSON log, and
//      the rest of the daemon) for one daemon hour: its waits are scaled by
//      the time scale, so the hour takes 3600 x scale seconds and holds one
//      hour's work of every task, except that the snapshot's 200 ms sample
//      is not scaled (at 0.05 a metrics record comes every 0.95 s instead of
//      0.75 s: about 190 records instead of 240). Its CPU (user plus system,
//      all threads) is counted from the end of start-up, its RSS read at the
//      end. Against, in a fresh process, the plain reads on the schedule the
//      daemon kept (one round per metrics record written) plus, on the
//      upload's schedule (60 passes), a walk of the log tree reading what
//      each file gained.
// Measurements 1 and 2 run in child processes of their own, so their CPU time
// and peak resident memory are the child's alone; the thread that advances
// the manual clock is not counted.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "quarlod/logs/node_log_metrics_task.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/runtime.hpp"
#include "quarloshared/system_info.hpp"
#include "quarloshared/task.hpp"
#include "testkit/daemon_launch.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_hub.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/clock.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::slurp;

struct Cost {
  double cpu_ms = 0;
  long peak_kb = 0;
};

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
  c.cpu_ms = bench::rusage_ms(ru) - skip;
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

void gather_lists() {
  auto info = quarloshared::SystemInfo::gather();
  g_mounts.clear();
  g_ifaces.clear();
  for (auto& d : info.disks) g_mounts.push_back(d.mount);
  for (auto& n : info.networks) g_ifaces.push_back(n.iface);
}

// The snapshot's files read plainly; the length of what was read.
size_t plain_snapshot_reads(bool pause) {
  size_t n = 0;
  for (auto* p : {"/proc/uptime", "/proc/loadavg", "/proc/mounts", "/proc/meminfo", "/proc/cpuinfo",
                  "/proc/version", "/etc/hostname"}) {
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

std::shared_ptr<quarloshared::ClusterCfg> bench_cfg(const fs::path& log_dir,
                                                    const std::string& hub) {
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
  double start = bench::thread_cpu_ms();
  auto end = mc.mono_now() + 1h;
  while (mc.mono_now() < end) {
    while (mc.pending() < parked) std::this_thread::sleep_for(20us);
    mc.advance(200ms);
  }
  return bench::thread_cpu_ms() - start;
}

void print(const char* what, Cost ours, Cost plain) {
  std::printf("%-34s %10.1f ms %8ld KiB | plain %9.1f ms %8ld KiB | CPU x%.2f, peak memory x%.2f\n",
              what, ours.cpu_ms, ours.peak_kb, plain.cpu_ms, plain.peak_kb,
              plain.cpu_ms > 0 ? ours.cpu_ms / plain.cpu_ms : 0.0,
              plain.peak_kb > 0
                  ? static_cast<double>(ours.peak_kb) / static_cast<double>(plain.peak_kb)
                  : 0.0);
  std::fflush(stdout);
}

// The plain form of the daemon's telemetry on its schedule: `rounds` rounds of
// the snapshot's reads, each formatting one line and appending it to a file,
// and, spread over them, `walks` walks of the log tree that read what each
// file gained since the last walk.
void plain_hour_rounds(const fs::path& log_dir, const fs::path& out, long rounds, long walks) {
  int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::map<std::string, uint64_t> known;
  std::vector<char> buf(1 << 16);
  long walked = 0;
  for (long i = 0; i < rounds; ++i) {
    size_t n = plain_snapshot_reads(false);
    std::string line = fmt::format("{{\"read\":{},\"i\":{}}}\n", n, i);
    (void)!::write(fd, line.data(), line.size());
    for (; walked * rounds < (i + 1) * walks; ++walked) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(log_dir, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        uint64_t& at = known[it->path().string()];
        int f = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) continue;
        ssize_t got;
        while ((got = ::pread(f, buf.data(), buf.size(), static_cast<off_t>(at))) > 0)
          at += static_cast<uint64_t>(got);
        ::close(f);
      }
    }
  }
  ::close(fd);
}

// Runs plain_hour_rounds in a fresh process of this program, so its peak
// memory is the loop's own and not that of a copy of this process.
Cost plain_hour(const fs::path& log_dir, const fs::path& out, size_t rounds, size_t walks) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self,         "--plain-hour",         log_dir.string(),
                                out.string(), std::to_string(rounds), std::to_string(walks)};
  for (auto& m : g_mounts) args.push_back("--mount=" + m);
  for (auto& i : g_ifaces) args.push_back("--iface=" + i);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, av.data(), environ) != 0) std::exit(1);
  int ws = 0;
  rusage ru{};
  ::wait4(pid, &ws, 0, &ru);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "plain loop failed\n");
    std::exit(1);
  }
  return Cost{bench::rusage_ms(ru), ru.ru_maxrss};
}

// A "Name:   N kB" line of /proc/PID/status.
long status_kb(pid_t pid, const std::string& name) {
  std::istringstream in(slurp(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr const char* kEarlierRun = "1704000000";

// The file of `prefix` in `dir` that this start of the daemon writes (not an
// earlier run's), or an empty path.
fs::path run_file(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name != prefix + kEarlierRun) return e.path();
  }
  return {};
}

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
  return testkit::eventually(cond, limit, 50ms);
}

struct DaemonFigures {
  Cost cost;        // CPU over the window, peak RSS of the whole run
  long rss_kb = 0;  // RSS at the end of the window
  double window_s = 0;
  size_t metrics_records = 0, chunk_uploads = 0;
  fs::path log_dir;
};

constexpr const char* kClusterUuid = "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f";
constexpr const char* kNodeUuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";

// The real quarlod (this build's) as a one-node cluster against the test hub,
// in the bench's own network namespace, with a private mount namespace in
// which the hub's CA is the system's bundle. Every daemon wait is scaled by
// `scale`, so one daemon hour takes 3600 * scale seconds: its CPU is counted
// from the end of start-up (specs uploaded, first metrics record) for that
// long.
DaemonFigures run_daemon(const fs::path& tmp, double scale) {
  DaemonFigures d;
  const std::string instance = fmt::format("qbench{}", ::getpid());
  const fs::path log_dir = tmp / "daemon-log";
  d.log_dir = log_dir;
  fs::create_directories(log_dir / "mesh");
  {
    // An earlier run's files, as a node has them.
    const std::string stamp = kEarlierRun;
    std::ofstream(log_dir / ("quarlod.log." + stamp)) << std::string(200000, 'q');
    std::ofstream(log_dir / ("metrics.log." + stamp)) << std::string(100000, 'm');
    std::ofstream(log_dir / ("mesh/mesh-json.log." + stamp)) << std::string(50000, 'j');
  }
  testkit::TestHub hub;
  nlohmann::json cfg = {{"local_node", {{"index", 0}}},
                        {"cluster", {{"uuid", kClusterUuid}, {"log_dir", log_dir.string()}}},
                        {"node0",
                         {{"node_uuid", kNodeUuid},
                          {"frontend_ips", {"127.0.0.1"}},
                          {"backend_ips", {"127.0.0.1"}},
                          {"is_storage_server", true}}}};
  hub.script("h_get_current_node_config_files",
             testkit::TestHub::ok({{"cfg", cfg}, {"units", nlohmann::json::array()}}));
  hub.script("h_upload_node_specs", testkit::TestHub::ok());
  hub.script("h_upload_node_log_chunk", testkit::TestHub::reply_store_chunk());
  // The node leads its one-node cluster: a steady hub pass with no units.
  hub.script_hub_pass();

  const std::string etc = "/etc/" + instance, state = "/var/lib/" + instance;
  fs::create_directories(etc);
  std::ofstream(etc + "/node.cfg") << "[node]\nuuid = \"" << kNodeUuid << "\"\n";
  fs::create_directories(state + "/hub");
  std::ofstream(state + "/cluster.cfg") << quarloshared::cluster_cfg_text_from_json(cfg);
  std::ofstream(state + "/hub/1000.cfg") << "[hub]\nurl = \"" << hub.https_url() << "\"\n";
  fs::create_directories(tmp / "bin");

  std::vector<std::string> argv = testkit::quarlod_trusting(hub.ca_file(), instance);
  std::vector<std::string> env = testkit::quarlod_env((tmp / "bin").string(), scale);
  const std::string out = (tmp / "daemon-stdout").string();
  bench::SpawnOptions so;
  so.env = env;
  so.out = out;
  so.err_too = true;
  so.null_in = true;
  bench::Child daemon(argv, so);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "quarlod run failed: %s; its output:\n%s\n", what, slurp(out).c_str());
    daemon.end();
    std::error_code ec;
    for (auto& dir : {etc, state, "/var/log/" + instance, tmp.string()}) fs::remove_all(dir, ec);
    std::exit(1);
  };
  if (!daemon) fail("cannot start it");

  // Start-up is over once the specs went up and the first metrics record is written.
  bool started = wait_until(
      [&] {
        fs::path m = run_file(log_dir, "metrics.log.");
        return !hub.requests("h_upload_node_specs").empty() && !m.empty() &&
               count_lines(slurp(m)) >= 1;
      },
      60s);
  if (!started) fail("it did not start its telemetry within 60 s");
  const fs::path metrics_file = run_file(log_dir, "metrics.log.");
  const size_t records0 = count_lines(slurp(metrics_file));
  const size_t chunks0 = hub.requests("h_upload_node_log_chunk").size();
  const double cpu0 = bench::process_cpu_ms(daemon.pid());
  d.window_s = 3600 * scale;
  std::this_thread::sleep_for(std::chrono::duration<double>(d.window_s));
  const double cpu1 = bench::process_cpu_ms(daemon.pid());
  d.rss_kb = status_kb(daemon.pid(), "VmRSS");
  d.cost.peak_kb = status_kb(daemon.pid(), "VmHWM");
  if (cpu0 < 0 || cpu1 < 0 || d.rss_kb < 0) fail("it ended during the measurement");
  d.cost.cpu_ms = cpu1 - cpu0;
  d.metrics_records = count_lines(slurp(metrics_file)) - records0;
  d.chunk_uploads = hub.requests("h_upload_node_log_chunk").size() - chunks0;

  daemon.end();
  std::error_code ec;
  for (auto& dir : {etc, state, "/var/log/" + instance}) fs::remove_all(dir, ec);
  return d;
}

struct Figures {
  Cost snap, snap_plain, metrics, metrics_plain;
  DaemonFigures daemon;
  Cost daemon_plain;
  size_t walks = 0;
};

// The three measurements; false when the network namespace cannot be made.
bool measure(const fs::path& tmp, double scale, Figures& f) {
  f.snap = in_child([] {
    auto info = quarloshared::SystemInfo::gather();
    return info.uptime.empty() ? 1e9 : 0.0;
  });
  f.snap_plain = in_child([] { return plain_snapshot_reads(true) == 0 ? 1e9 : 0.0; });

  // Objects the children never tear down live here: the child ends with _exit.
  f.metrics = in_child([&] {
    auto* rt = new quarloshared::Runtime;
    auto* mc = new vavizeduzi::ManualClock;
    vavizeduzi::set_clock(mc);
    auto* h = new quarloshared::TaskHandle<void>(
        quarloshared::spawn_scoped(rt->executor(), "node_log_metrics",
                                   quarlod::node_log_metrics_task(bench_cfg(tmp / "m", ""))));
    (void)h;
    return drive_hour(*mc, 1);
  });
  f.metrics_plain = in_child([&] {
    fs::create_directories(tmp / "p");
    int fd =
        ::open((tmp / "p/metrics.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < 240; ++i) {
      size_t n = plain_snapshot_reads(false);
      std::string line = fmt::format("{{\"read\":{},\"i\":{}}}\n", n, i);
      (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
    return 0.0;
  });

  // The daemon's node API port and the hub live in a network namespace of
  // their own; the plain loop reads what the daemon sees there.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "cannot make a network namespace\n");
    return false;
  }
  gather_lists();
  f.daemon = run_daemon(tmp, scale);
  // The plain loop follows the schedule the daemon kept: one round per
  // metrics record written, one walk per upload pass (every 60 s, scaled).
  f.walks = static_cast<size_t>(std::lround(f.daemon.window_s / (60 * scale)));
  f.daemon_plain =
      plain_hour(f.daemon.log_dir, tmp / "p-all.log", f.daemon.metrics_records, f.walks);
  return true;
}

void report(const Figures& f, double scale) {
  print("one snapshot", f.snap, f.snap_plain);
  print("metrics task, one hour", f.metrics, f.metrics_plain);
  print("quarlod, one daemon hour", f.daemon.cost, f.daemon_plain);
  const DaemonFigures& d = f.daemon;
  std::printf(
      "(quarlod over %.0f s at time scale %g, counted after start-up: %zu metrics records, %zu "
      "upload passes, %zu\n"
      " chunks uploaded; CPU %.1f ms per daemon hour = %.3f%% of one core; RSS at the end %ld KiB, "
      "peak %ld KiB)\n",
      d.window_s, scale, d.metrics_records, f.walks, d.chunk_uploads, d.cost.cpu_ms,
      d.cost.cpu_ms / 3600e3 * 100, d.rss_kb, d.cost.peak_kb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--plain-hour") {
    for (int i = 6; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--mount=", 0) == 0) g_mounts.push_back(a.substr(8));
      if (a.rfind("--iface=", 0) == 0) g_ifaces.push_back(a.substr(8));
    }
    plain_hour_rounds(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
    return 0;
  }
  const double scale = argc > 1 ? std::atof(argv[1]) : 0.05;
  if (!(scale > 0)) {
    std::fprintf(stderr, "usage: bench_telemetry [time scale, default 0.05]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(
        stderr,
        "bench_telemetry runs as root: it starts quarlod in a network namespace of its own\n");
    return 1;
  }
  gather_lists();

  testkit::TempDir tmp("quarlo-bench-");
  Figures f;
  if (!measure(tmp.path(), scale, f)) return 1;
  report(f, scale);
  return 0;
}
