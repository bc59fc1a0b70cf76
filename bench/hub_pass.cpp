// The leader's hub pass as the cluster grows: 8 nodes running 250, 1000 and
// 4000 units (half with one instance per node, half with three cluster
// instances), 2 % of the instances missing (to schedule) and 2 % of the units
// gone from the hub with a workload left behind (to remove). Times the
// planning alone (the three sizes taking turns, `planning runs` rounds after an
// untimed one: the median wall and processor time, and the least processor
// time) and one whole pass against fake nodes and the test hub on loopback
// (median of three after an untimed one), and prints each time and the
// 4000/1000 ratios of processor time: linear growth keeps them near 4. Every
// size has the same mix of units, so each unit asks the same work.
//
//   bench_hub_pass [planning runs, default 31] [planning | pass: that part alone]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "quarlod/scheduling/hub_task.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/test_hub.hpp"

namespace {

using nlohmann::json;
using quarlod::HubUnit;
using quarlod::NodeStats;
using quarlod::NodeStatsList;
using quarlod::WorkloadStats;
using quarloshared::UnitStatus;
using quarloshared::UnitType;

constexpr size_t kNodes = 8;

std::string unit_uuid(size_t k) {
  return fmt::format("0a6c1f52-51a4-4c8e-9f41-{:012x}", k);
}

json unit_json(size_t k) {
  const bool per_node = k % 2 == 0;
  return {{"unit_uuid", unit_uuid(k)},
          {"unit_name", fmt::format("u{}", k)},
          {"unit_version", 1},
          {"unit_type", uint64_t(UnitType::Container)},
          {"per_cluster_cnt", per_node ? 0 : 3},
          {"per_node_cnt", per_node ? 1 : 0},
          {"details", {{"provision_mode", 2}}}};
}

struct Cluster {
  std::vector<HubUnit> units;
  NodeStatsList stats;
  size_t missing = 0, vanished = 0;
};

// A steady cluster of `count` units in which every 50th instance is missing
// and every 50th unit has left the hub.
Cluster make_cluster(size_t count) {
  Cluster c;
  for (size_t k = 0; k < count; ++k) c.units.push_back(HubUnit::from_json(unit_json(k)));
  c.stats.resize(kNodes);
  for (size_t n = 0; n < kNodes; ++n) {
    NodeStats s;
    s.node_uuid = fmt::format("9b8e7d6c-5a4b-4c3d-8e2f-{:012x}", n);
    s.node_index = static_cast<uint8_t>(n);
    s.cpu_pct = 10;
    s.mem_pct = 90;
    s.load1_pct = 10;
    s.mesh_map_available = true;
    c.stats[n] = s;
  }
  size_t placed = 0;
  auto run = [&](size_t k, uint64_t instance, size_t n) {
    if (++placed % 50 == 0) {
      ++c.missing;
      return;
    }
    WorkloadStats w;
    w.node_index = static_cast<uint8_t>(n);
    w.unit_uuid = unit_uuid(k);
    w.unit_name = fmt::format("u{}", k);
    w.unit_type = UnitType::Container;
    w.instance = instance;
    w.unit_version = 1;
    w.status = UnitStatus::Running;
    w.per_cluster_cnt = k % 2 == 0 ? 0 : 3;
    w.scheduled_at = 100;
    c.stats[n]->workloads.push_back(w);
  };
  for (size_t k = 0; k < count; ++k) {
    if (k % 2 == 0) {
      for (size_t n = 0; n < kNodes; ++n) run(k, quarlod::kNodeInstanceBase * (n + 1), n);
    } else {
      for (uint64_t i = 0; i < 3; ++i) run(k, i, (k + i) % kNodes);
    }
  }
  // Units the hub no longer lists, each with one workload left.
  for (size_t k = count; k < count + count / 50; ++k) {
    WorkloadStats w = c.stats[k % kNodes]->workloads.front();
    w.unit_uuid = unit_uuid(k);
    c.stats[k % kNodes]->workloads.push_back(w);
    ++c.vanished;
  }
  return c;
}

using bench::median;
using bench::ms_since;

double least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// The daemon's log lines go to /dev/null while a measurement runs.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Figures {
  double plan_ms = 0, plan_cpu_ms = 0, plan_min_ms = 0, pass_ms = 0, pass_cpu_ms = 0;
  size_t instances = 0, scheduled = 0, removed = 0;
};

// One planning of a cluster, timed when `times` and `cpu` are given. `seen` is
// the cluster's version map, kept from one planning to the next as the
// daemon keeps it.
void plan_once(const Cluster& c, quarlod::UnitVersionSeen& seen, Figures& f,
               std::vector<double>* times, std::vector<double>* cpu) {
  quarloshared::ClusterRuntimeConfig rc;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = bench::thread_cpu_ms();
  quarlod::PlacementPlan plan = quarlod::plan_instances(c.stats, c.units, c.units, rc, seen);
  const double cpu_used = bench::thread_cpu_ms() - cpu_start;
  const double wall = ms_since(start);
  if (times != nullptr) times->push_back(wall);
  if (cpu != nullptr) cpu->push_back(cpu_used);
  f.instances = plan.assignments.size();
  f.scheduled = plan.to_schedule.size();
  f.removed = plan.to_remove.size();
}

// The planning of every cluster, one untimed round and then `runs` rounds,
// the sizes taking turns within each round: a busy spell of the machine then
// falls on every size alike instead of on whichever was being measured, and
// every planning starts, as in the daemon, with other data in the caches. The
// untimed round fills each cluster's version map as the daemon's first pass
// does, so every timed planning is a later pass over a steady cluster.
void measure_planning(const std::vector<Cluster>& clusters, std::vector<Figures>& figures,
                      int runs) {
  std::vector<std::vector<double>> times(clusters.size()), cpu(clusters.size());
  std::vector<quarlod::UnitVersionSeen> seen(clusters.size());
  QuietStdout quiet;
  for (size_t i = 0; i < clusters.size(); ++i)
    plan_once(clusters[i], seen[i], figures[i], nullptr, nullptr);
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < clusters.size(); ++i)
      plan_once(clusters[i], seen[i], figures[i], &times[i], &cpu[i]);
  }
  for (size_t i = 0; i < clusters.size(); ++i) {
    figures[i].plan_ms = median(times[i]);
    figures[i].plan_cpu_ms = median(cpu[i]);
    figures[i].plan_min_ms = least(cpu[i]);
  }
}

// One whole hub pass over the cluster: hub requests, statistics of every
// node, schedules, removals and the mesh-map push, all on loopback. One
// untimed pass, then the median of three: wall time, and the processor time
// of this process (the daemon's side and the fake nodes; the test hub is a
// process of its own).
void measure_pass(size_t count, const Cluster& c, Figures& f) {
  ::setenv("no_proxy", "*", 1);
  testkit::TestHub hub;
  json units = json::array();
  for (size_t k = 0; k < count; ++k) units.push_back(unit_json(k));
  hub.script_hub_pass(units);
  std::vector<std::unique_ptr<testkit::FakeNode>> nodes;
  auto cfg = std::make_shared<quarloshared::ClusterCfg>();
  cfg->cluster_uuid = "7d3c1e8a-5b2f-4c1d-9e0a-6f4b3c2d1e0f";
  cfg->hub = hub.http_url();
  for (size_t n = 0; n < kNodes; ++n) {
    nodes.push_back(std::make_unique<testkit::FakeNode>());
    nodes.back()->script_stats({c.stats[n]->to_json()});
    quarloshared::ClusterNodeAddrs a;
    a.index = static_cast<uint8_t>(n);
    a.node_uuid = c.stats[n]->node_uuid;
    a.backend_ips.push_back(nodes.back()->endpoint());
    cfg->nodes.push_back(a);
  }
  cfg->local_node = cfg->nodes[0];
  quarlod::CfgRef shared_cfg = cfg;
  quarloshared::Runtime rt(8);
  quarlod::HubTaskState st(*cfg);
  rt.block_on(quarlod::cluster_state_update([](quarlod::ClusterState& s) { s.leader = 0; }));
  st.cluster_state = rt.block_on(quarlod::ClusterState::snapshot());
  std::vector<double> times, cpu;
  {
    QuietStdout quiet;
    for (int r = 0; r < 4; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = bench::process_cpu_ms();
      auto end = rt.block_on(quarlod::hub_pass(shared_cfg, st));
      const double cpu_used = bench::process_cpu_ms() - cpu_start;
      const double wall = ms_since(start);
      if (end != quarlod::HubPassEnd::Completed) {
        std::fprintf(stderr, "hub pass with %zu units did not complete\n", count);
        std::exit(1);
      }
      if (r == 0) continue;
      times.push_back(wall);
      cpu.push_back(cpu_used);
    }
  }
  f.pass_ms = median(times);
  f.pass_cpu_ms = median(cpu);
}

void report(const std::vector<size_t>& counts, const std::vector<Figures>& figures) {
  std::printf("%6s %10s %10s %8s %10s %14s %14s %16s %16s\n", "units", "instances", "schedules",
              "removals", "plan (ms)", "plan cpu (ms)", "least cpu (ms)", "whole pass (ms)",
              "pass cpu (ms)");
  for (size_t i = 0; i < counts.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("%6zu %10zu %10zu %8zu %10.2f %14.2f %14.2f %16.1f %16.1f\n", counts[i],
                f.instances, f.scheduled, f.removed, f.plan_ms, f.plan_cpu_ms, f.plan_min_ms,
                f.pass_ms, f.pass_cpu_ms);
  }
  const Figures& a = figures[1];
  const Figures& b = figures[2];
  // A part that was not run has no figures: no ratio for it.
  if (a.plan_cpu_ms > 0)
    std::printf("4000/1000 ratio: planning cpu %.2f (least cpu %.2f, wall %.2f); 4 is linear\n",
                b.plan_cpu_ms / a.plan_cpu_ms, b.plan_min_ms / a.plan_min_ms,
                b.plan_ms / a.plan_ms);
  if (a.pass_cpu_ms > 0)
    std::printf("4000/1000 ratio: whole pass cpu %.2f (wall %.2f); 4 is linear\n",
                b.pass_cpu_ms / a.pass_cpu_ms, b.pass_ms / a.pass_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  // "planning" or "pass" runs that part alone (for a profiler).
  const std::string only = argc > 2 ? argv[2] : "";
  const std::vector<size_t> counts{250, 1000, 4000};
  std::vector<Cluster> clusters;
  for (size_t count : counts) clusters.push_back(make_cluster(count));
  std::vector<Figures> figures(counts.size());
  if (only != "pass") measure_planning(clusters, figures, runs);
  if (only != "planning") {
    for (size_t i = 0; i < counts.size(); ++i) measure_pass(counts[i], clusters[i], figures[i]);
  }
  report(counts, figures);
  return 0;
}
