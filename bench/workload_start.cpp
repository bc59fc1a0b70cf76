// Times how long a scheduled workload takes to come up through the process
// monitor: a command unit until its process runs, a container unit until its
// web port answers, next to a bare `podman run` of the same image from the
// same registry until the same port answers. The pass interval (a workload
// waits 0 to 3 s for the next pass) is left out and shown apart: each
// schedule runs one pass at once. Ends with the resident memory of this
// process while 100 command units run.
//
// Runs as root: it makes its own network and mount namespaces.
//
//   bench_workload_start [container runs]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "quarlod/workloads/proc_mon_task.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/port_mgr.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/container_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;
using quarlod::UnitStatus;
using quarlod::WorkloadTable;
using quarloshared::RuntimeUnit;

using bench::median;
using bench::ms_since;

// Makes one attempt over loopback and is true only once a byte of a reply has arrived. An accepted
// connection is not enough, since a port forwarder can accept before the server behind it is
// ready. A refused connection, a failed send or a close without data gives false, so callers can
// poll.
bool answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    // The closing null of the string is not sent. MSG_NOSIGNAL turns a peer that has already
    // closed into a failed send instead of a SIGPIPE that would end the benchmark.
    ok = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0;
    char buf[256];
    ok = ok && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

// Polls `cond` with 2 ms pauses, so a time measured through it can be late by about that much plus
// one check. The limit is looked at only between checks: a `cond` that blocks can overrun it.
// False means the limit passed.
template <typename F>
bool wait_for(F cond, std::chrono::seconds limit = 120s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The kernel gives VmRSS in kB. stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB"
// gives 5120. Without such a line the result is -1.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// `n` fills the last twelve hex digits: 1000 ends in 0000000003e8. The measurements use separate
// ranges (from 0, from 1000, from 5000), so their units do not share a uuid as long as there are
// at most 4000 container runs.
std::string uuid_n(int n) {
  return fmt::format("5a4b3c2d-1e0f-4a9b-8c7d-{:012x}", n);
}

// The process monitor of this process, driven one pass at a time.
struct Monitor {
  explicit Monitor(std::shared_ptr<quarloshared::ClusterCfg> c) : cfg(std::move(c)) {}
  std::shared_ptr<quarloshared::ClusterCfg> cfg;
  quarloshared::Runtime rt;
  WorkloadTable& table = WorkloadTable::instance();

  // The unit has to be in the table before the pass, or the pass would not find it. Returning
  // means the pass has finished, not that the unit is up, so callers poll afterwards.
  void schedule_and_pass(const RuntimeUnit& ru) {
    rt.block_on(table.add(ru, std::nullopt));
    rt.block_on(quarlod::proc_mon_pass(cfg));
  }
  UnitStatus status(const std::string& n) { return rt.block_on(table.get_status(n)); }
  // Only asks for the removal, then polls until the table no longer knows the unit. It runs no
  // pass of its own.
  void remove(const std::string& n) {
    rt.block_on(table.set_status(n, UnitStatus::RemoveRequested));
    wait_for([&] { return status(n) == UnitStatus::Unknown; });
  }
};

RuntimeUnit cmd_unit(int n) {
  RuntimeUnit ru;
  ru.unit.unit_uuid = uuid_n(n);
  ru.unit.unit_type = quarloshared::UnitType::Cmd;
  ru.unit.version = 1;
  // Ten minutes outlast the waits of both measurements that use this unit, so the process does not
  // end by itself before its removal is asked for.
  ru.unit.details = {{"cmd", "sleep 600"}};
  return ru;
}

// Command units: schedule to Running.
std::vector<double> measure_commands(Monitor& m) {
  std::vector<double> cmd_ms;
  // One unit at a time, each removed before the next starts, so that earlier units do not load the
  // machine during a later sample.
  for (int i = 0; i < 20; ++i) {
    RuntimeUnit ru = cmd_unit(i);
    std::string name = quarloshared::workload_instance_name(ru);
    auto t = Clock::now();
    m.schedule_and_pass(ru);
    wait_for([&] { return m.status(name) == UnitStatus::Running; });
    // Taken before the removal, so teardown is not part of the sample.
    cmd_ms.push_back(ms_since(t));
    m.remove(name);
  }
  return cmd_ms;
}

// Container units: schedule to the first HTTP answer, against bare podman run.
bool measure_containers(Monitor& m, const testkit::TestRegistry& registry,
                        const std::string& instance, int runs, std::vector<double>& unit_ms,
                        std::vector<double>& bare_ms) {
  std::string image = fmt::format("{}/{}:serve", registry.url(), testkit::kTestImageRepo);
  // A prefix: the run number is appended below, so run 0 stores under bare0 and run 1 under bare1.
  // Each bare run thus begins with empty storage and has to pull the image.
  std::string bare_root = fmt::format("/var/lib/{}/bare", instance);
  for (int i = 0; i < runs; ++i) {
    RuntimeUnit ru;
    ru.unit.unit_uuid = uuid_n(1000 + i);
    ru.unit.unit_type = quarloshared::UnitType::Container;
    ru.unit.version = 1;
    ru.unit.details = {{"image", std::string(testkit::kTestImageRepo) + ":serve"},
                       {"registry_method", "docker://"},
                       {"registry_url", registry.url()}};
    ru.unit.web_access = quarloshared::HubWebAccess{};
    ru.unit.web_access->internal_port = 8080;
    std::string name = quarloshared::workload_instance_name(ru);
    auto t = Clock::now();
    m.schedule_and_pass(ru);
    // The port is asked for after the pass, inside the timed span; at(0) throws if the unit has
    // none.
    uint16_t port = m.rt.block_on(m.table.get_ports(name)).at(0);
    // A container that stays silent for the whole limit ends the measurement, so a timeout never
    // enters the samples as if it were a start time.
    if (!wait_for([&] { return answers(port); })) {
      std::fprintf(stderr, "container unit never answered\n");
      return false;
    }
    unit_ms.push_back(ms_since(t));
    // The unit goes away before the bare run starts, so the two do not compete.
    m.remove(name);

    std::string podman =
        fmt::format("podman --root {}{}/root --runroot {}{}/rr", bare_root, i, bare_root, i);
    t = Clock::now();
    // With -d podman returns once the container has started, and the polling takes over. Pull,
    // creation and start all fall inside the timed span.
    std::system(fmt::format("{} run -d --rm --name bare{} -p 43999:8080 {} >/dev/null 2>&1", podman,
                            i, image)
                    .c_str());
    if (!wait_for([&] { return answers(43999); })) {
      std::fprintf(stderr, "bare podman run never answered\n");
      return false;
    }
    bare_ms.push_back(ms_since(t));
    // Frees port 43999 for the next run; otherwise the old container could answer in place of the
    // new one. With --rm, stopping also deletes the container.
    std::system(fmt::format("{} stop -t 1 bare{} >/dev/null 2>&1", podman, i).c_str());
  }
  return true;
}

// The resident memory of this process with 100 command units running at once.
long measure_many(Monitor& m) {
  std::vector<std::string> many;
  // All units are added first, so the single pass below finds the hundred together.
  for (int i = 0; i < 100; ++i) {
    RuntimeUnit ru = cmd_unit(5000 + i);
    many.push_back(quarloshared::workload_instance_name(ru));
    m.rt.block_on(m.table.add(ru, std::nullopt));
  }
  m.rt.block_on(quarlod::proc_mon_pass(m.cfg));
  wait_for([&] {
    return std::all_of(many.begin(), many.end(),
                       [&](auto& n) { return m.status(n) == UnitStatus::Running; });
  });
  std::this_thread::sleep_for(3s);
  // Read while the units still run. VmRSS covers this process alone, not the sleep processes.
  long rss = rss_kib();
  // Marks every unit before waiting once, so the removals can overlap, unlike repeated calls of
  // Monitor::remove.
  for (auto& n : many) m.rt.block_on(m.table.set_status(n, UnitStatus::RemoveRequested));
  wait_for([&] { return m.rt.block_on(m.table.entries()).empty(); });
  return rss;
}

// A ratio above 1 means the monitor is slower than podman alone: medians of 900 ms and 600 ms
// print 1.50.
void report(const std::vector<double>& cmd_ms, const std::vector<double>& unit_ms,
            const std::vector<double>& bare_ms, int runs, long rss) {
  double c = median(cmd_ms), u = median(unit_ms), b = median(bare_ms);
  std::printf("pass wait (not included): 0 to 3000 ms, the process monitor's interval\n");
  std::printf("command unit, schedule to running:      median %8.1f ms over %zu\n", c,
              cmd_ms.size());
  std::printf("container unit, schedule to answering:  median %8.1f ms over %d\n", u, runs);
  std::printf("bare podman run, start to answering:    median %8.1f ms over %d\n", b, runs);
  std::printf("ratio container unit / bare podman run: %.2f\n", u / b);
  std::printf("RSS with 100 command units running:     %ld KiB\n", rss);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // A new network namespace starts with its loopback down, and every probe goes through 127.0.0.1.
  // unshare moves only the calling thread, so it comes before other threads are started, which
  // then inherit the namespace.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "needs root: it runs in network and mount namespaces of its own\n");
    return 1;
  }
  std::string instance = fmt::format("qb{}", ::getpid());
  std::string work = fmt::format("/tmp/qbench-{}", ::getpid());
  fs::create_directories(work);
  auto sandbox = testkit::ContainerSandbox::enter(work + "/sb");
  auto registry =
      std::make_unique<testkit::TestRegistry>(work + "/reg", testkit::TestRegistry::Options{});

  auto cfg = std::make_shared<quarloshared::ClusterCfg>();
  cfg->instance = instance;
  cfg->hostname = "bench";
  cfg->cluster_storage = "/var/lib/" + instance + "/cluster-storage";
  cfg->log_dir = work + "/log";
  cfg->start_tstamp = 1;
  quarloshared::logger_configure(cfg->log_dir, 1);
  // The daemon's log goes to its file only.
  std::fflush(stdout);
  // Keeps a second descriptor on the real standard output, because freopen gives up the first.
  // Standard error stays open for failure messages.
  int saved = ::dup(1);
  std::freopen("/dev/null", "w", stdout);

  Monitor m(cfg);
  // The bare run's port 43999 lies outside this range, so it cannot clash with a port handed out
  // from it.
  m.rt.block_on(quarloshared::PortMgr::instance().set_range(43000, 43500));
  std::vector<double> cmd_ms = measure_commands(m);
  std::vector<double> unit_ms, bare_ms;
  if (!measure_containers(m, *registry, instance, runs, unit_ms, bare_ms)) return 1;
  long rss = measure_many(m);

  // Text still buffered must go to /dev/null before the descriptor is switched back, or it would
  // land in the report.
  std::fflush(stdout);
  ::dup2(saved, 1);
  report(cmd_ms, unit_ms, bare_ms, runs, rss);

  // Unmounts before the deletion below, which would otherwise descend into live mounts. The
  // reverse sort puts a nested mount before the one that holds it.
  std::system(
      fmt::format(
          "umount -R /var/lib/{} 2>/dev/null; grep -o ' /var/lib/{}[^ ]*' /proc/self/mountinfo | "
          "sort -r | xargs -r -n1 umount -l 2>/dev/null",
          instance, instance)
          .c_str());
  // The registry works under `work`, so it is shut down before that directory is deleted.
  registry.reset();
  std::error_code ec;
  fs::remove_all("/var/lib/" + instance, ec);
  fs::remove_all(work, ec);
  return 0;
}
