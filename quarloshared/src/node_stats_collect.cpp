// A node's own statistics, read from /proc.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "quarloshared/node_stats.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarloshared {

namespace {

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The aggregate "cpu" line: user nice system idle iowait irq softirq steal
// (guest time is already inside user and nice).
CpuTimes read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  in >> label;
  CpuTimes t;
  if (label != "cpu") return t;
  uint64_t v[8] = {};
  for (auto& x : v) in >> x;
  for (auto x : v) t.total += x;
  const uint64_t idle = v[3] + v[4];
  t.busy = t.total - idle;
  return t;
}

// MemAvailable as a share of MemTotal; without MemAvailable free memory plus
// the page cache and buffers stands in; 0 when the total is 0.
uint64_t available_mem_pct() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool has_available = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:")
      total = value;
    else if (key == "MemAvailable:")
      available = value, has_available = true;
    else if (key == "MemFree:")
      free = value;
    else if (key == "Buffers:")
      buffers = value;
    else if (key == "Cached:")
      cached = value;
  }
  if (!has_available) available = free + buffers + cached;
  if (total == 0) return 0;
  return available * 100 / total;
}

double load1() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// Truncation toward zero; negative and NaN give 0, too large the largest value.
uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

asio::awaitable<NodeStats> NodeStats::collect(const ClusterCfg& cfg,
                                              std::vector<WorkloadStats> workloads, bool is_leader,
                                              bool mesh_map_available, bool maintenance) {
  const CpuTimes before = read_cpu_times();
  co_await sleep_for(std::chrono::milliseconds(200));
  const CpuTimes after = read_cpu_times();
  const uint64_t total = after.total - before.total;
  const float cpu = total == 0 ? 0.0f
                               : static_cast<float>(after.busy - before.busy) * 100.0f /
                                     static_cast<float>(total);

  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;

  NodeStats s;
  s.node_uuid = cfg.local_node.node_uuid;
  s.node_index = cfg.local_node.index;
  s.is_leader = is_leader;
  s.placement_tag_mask = cfg.local_node.placement_tag_mask;
  s.cpu_pct = to_u64(cpu);
  s.mem_pct = available_mem_pct();
  s.load1_pct = to_u64(load1() / static_cast<double>(cpus) * 100.0);
  // A clock set back before the start reads as a fresh start, not as ages.
  const uint64_t now = vavizeduzi::time_util::unix_now_secs();
  s.uptime = now >= cfg.start_tstamp ? now - cfg.start_tstamp : 0;
  s.mesh_map_available = mesh_map_available;
  s.maintenance = maintenance;
  s.version = cfg.version;
  s.workloads = std::move(workloads);
  co_return s;
}

}  // namespace quarloshared
