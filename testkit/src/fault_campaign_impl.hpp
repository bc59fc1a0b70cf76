#pragma once
// What the fault campaign's files share: the cluster's constants, the state of
// a run (the observers' findings, the file load, the round's fault) and the
// table of fault kinds.

#include <sys/types.h>
#include <sys/vfs.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/cluster.hpp"
#include "testkit/fault_campaign.hpp"
#include "testkit/shell.hpp"

namespace testkit::campaign {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kNodes = 4;
constexpr const char* kHello = "c0a1b2c3-d4e5-4f60-8a7b-9c0d1e2f3a01";  // two per cluster
constexpr const char* kEach = "c0a1b2c3-d4e5-4f60-8a7b-9c0d1e2f3a02";   // one per node
constexpr const char* kHelloHost = "hello.campaign.test";
constexpr const char* kEachHost = "each.campaign.test";
constexpr size_t kHelloCount = 2;
constexpr uint64_t kRunning = 3;
constexpr uint16_t kBlockServerPort = 14990;
constexpr size_t kRecordSize = 64;
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
constexpr const char* kQuietBlockServer = R"({"trace": false})";

struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("stopped") {}
};

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The sample unit's answer: "hello from node N (ID)".
struct Answer {
  size_t node = 0;
  std::string id;
};

// The file's bytes after the writer's first `steps` steps.
std::string file_model(uint64_t seed, size_t round, uint64_t steps);
std::string node_list(const std::vector<size_t>& v);
std::string exe_name(pid_t pid);

struct Fault {
  std::string kind;
  std::string detail;
  std::vector<size_t> nodes;  // the faulted nodes
  bool leader_death = false;  // figures from the fault: a new leader must come
  std::chrono::milliseconds hold{0};
  std::vector<size_t> restarted;
  Clock::time_point began{};  // the first harmful step (set_fault): figures count from here
  // What the heal undoes: the node acted on, the nodes cut off from the
  // block servers, the processes stopped.
  size_t node = 0;
  std::vector<size_t> group;
  std::vector<pid_t> pids;
};

// A run of the campaign: the cluster, what its observers found and the load
// kept on it.
struct Runner {
  CampaignOptions opts;
  std::string tmp;
  std::unique_ptr<Cluster> cluster;
  std::string hub_ip;
  uint16_t hub_port = 0;
  Clock::time_point start = Clock::now();

  // What a round's observers report, under mu.
  std::mutex mu;
  bool round_open = false;
  std::set<size_t> faulted;       // nodes whose mesh failures are excused
  std::set<size_t> unreachable;   // nodes the observers do not ask (cable out)
  bool counts_must_hold = false;  // faults that must not move any unit
  std::vector<std::string> violations;
  std::set<std::string> violation_keys;
  // Every look at a node's workloads (a new instance answers before its
  // status says running).
  std::vector<std::vector<WorkloadLook>> listed{kNodes};
  struct MeshAsk {
    Clock::time_point t;
    Clock::time_point done;  // when the answer (or the failure) came
    size_t via;
    std::string unit;
    std::optional<Answer> answer;
  };
  std::vector<MeshAsk> mesh_asks;
  size_t mesh_answered = 0, mesh_failed = 0, mesh_failed_faulted = 0;
  Clock::time_point
      last_mesh_all_ok{};  // the last cycle in which every node answered for every unit
  std::map<std::string, size_t> peak_rss;
  // Restarted nodes, from their start: the cluster IP a killed leader leaves
  // on its interface is excused until it first goes. The next daemon drops it
  // as its first step, about 2.5 s after its start in a sanitizer build, which
  // the time scale does not shorten while it does the silence limits. At full
  // scale a silence limit (10 s, from a ping at most 1.25 s before the death)
  // keeps every node from taking the address for more than 8 s.
  std::map<size_t, Clock::time_point> left_over_ip;
  static constexpr std::chrono::seconds kStartAllowance{8};

  // The latest observation.
  struct NodeView {
    bool asked = false;
    bool reached = false;
    std::optional<size_t> leader;
    bool holds_ip = false;
    bool stats = false;
    std::map<std::string, size_t> running, present;  // per unit
    std::map<std::string, size_t> programs;          // process count per program
    size_t mounts = 0;
  };
  struct View {
    Clock::time_point began, t;
    std::vector<NodeView> nodes;
    bool ip_answers = false;  // from outside, at some time during the view
  };
  View last_view;
  size_t views = 0;

  // File load.
  std::atomic<bool> io_stop{false};
  std::atomic<bool> io_final{false};
  std::atomic<bool> reader_done{false};
  std::atomic<uint64_t> acked{0};
  std::atomic<uint64_t> verified{0};
  std::atomic<uint64_t> lost{0}, changed{0};
  std::atomic<int64_t> writer_call_started{0},
      reader_call_started{0};  // ns since start; 0: none in flight
  std::atomic<uint64_t> file_errors{0};
  std::atomic<uint64_t> eio_errors{0};
  std::atomic<int64_t> longest_call_ns{0};
  size_t writer = 0, reader = 2, io_round = 0;
  std::thread writer_thread, reader_thread;

  std::atomic<bool> stop_observers{false};
  std::thread sampler, mesher;

  explicit Runner(CampaignOptions o) : opts(std::move(o)) {}

  void say(const std::string& line) const { opts.print(line); }
  double elapsed() const { return seconds_since(start); }
  void check_cancel() const {
    if (opts.cancel && opts.cancel->load()) throw Cancelled();
  }
  void sleep_for(std::chrono::milliseconds d) const {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      check_cancel();
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
    }
  }
  std::chrono::milliseconds scaled(double secs) const {
    return std::chrono::milliseconds(static_cast<long long>(secs * opts.time_scale * 1000));
  }
  // Node i's silence limit, as the node counts it.
  std::chrono::milliseconds silence_limit(size_t i) const {
    return scaled(10.0 + 3.0 * static_cast<double>(i));
  }
  std::chrono::milliseconds hub_interval() const { return scaled(60); }
  // The leader's passes come a minute apart whatever the nodes' time scale: a
  // pass made during the fault, with part of the cluster unseen, is mended by
  // the next one, up to a minute after the heal.
  static constexpr std::chrono::milliseconds kHubPassInterval{60'000};
  // After healing: one hub pass, an election with its ballot, and the time a
  // restarted node takes to come up.
  std::chrono::milliseconds recovery_limit() const {
    return kHubPassInterval + 2 * silence_limit(kNodes - 1) + 20s;
  }

  void violate(const std::string& key, const std::string& text) {
    std::lock_guard lk(mu);
    if (!round_open || !violation_keys.insert(key).second) return;
    violations.push_back(fmt::format("[{:.1f}s] {}", elapsed(), text));
  }

  std::string block_server_control(size_t i) const {
    return tmp + "/blockserver/node" + std::to_string(i) + "/control.json";
  }
  std::string mount_point(size_t i) const { return cluster->state_dir(i) + "/cluster-storage"; }

  std::vector<pid_t> netns_pids(size_t i) const {
    std::vector<pid_t> out;
    std::istringstream in(command_output("ip netns pids " + cluster->netns(i) + " 2>/dev/null"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  std::vector<pid_t> program_pids(size_t i, const std::string& program) const {
    std::vector<pid_t> out;
    for (pid_t p : netns_pids(i)) {
      if (exe_name(p) == program) out.push_back(p);
    }
    return out;
  }
  void sh(const std::string& cmd) const {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
  }
  void sh_quiet(const std::string& cmd) const {
    (void)std::system((cmd + " >/dev/null 2>&1").c_str());
  }
  std::string in_ns(size_t i) const { return "ip netns exec " + cluster->netns(i) + " "; }

  // Set-up (fault_campaign.cpp).
  json units() const;
  json web_access_defaults;
  void script_hub_ok();
  void script_hub(const json& reply);
  void start_cluster();

  // Observers (fault_campaign_load.cpp).
  NodeView look_at(size_t i, bool skip_network);
  void sample_once();
  std::optional<std::string> counts_wrong(const View& v) const;
  void mesh_once();
  std::string last_mesh_failing;
  void start_observers();
  void stop_observer_threads();
  void check_mesh_answers();

  // File load (fault_campaign_load.cpp).
  std::string file_name() const { return fmt::format("campaign-{}-r{}.dat", opts.seed, io_round); }
  std::string node_path(size_t i) const {
    const pid_t pid = cluster->pid(i);
    if (pid <= 0) return "";
    return fmt::format("/proc/{}/root{}/{}", pid, mount_point(i), file_name());
  }
  int64_t now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  void note_call(std::atomic<int64_t>& started) {
    const int64_t took = now_ns() - started.load();
    started = 0;
    int64_t prev = longest_call_ns.load();
    while (took > prev && !longest_call_ns.compare_exchange_weak(prev, took)) {
    }
  }
  void writer_loop();
  void reader_loop();
  void start_io(size_t round, size_t w, size_t r);
  void finish_io();
  std::atomic<bool> io_stop_w{false};
  std::string bad_record;  // the first changed record's reading, under mu

  // Faults (fault_kinds.cpp).
  std::optional<size_t> leader_now() const;
  void iptables(size_t i, const std::string& rule) const { sh(in_ns(i) + "iptables -w " + rule); }
  void flush_iptables(size_t i) const { sh_quiet(in_ns(i) + "iptables -w -F"); }
  Fault inject(const std::string& kind, std::mt19937_64& rng);
  void heal(const Fault& f);

  // Rounds (fault_campaign.cpp).
  View next_view(std::optional<Clock::time_point> by = std::nullopt);
  std::optional<size_t> agreed(const View& v) const;
  std::optional<std::string> leftovers(const View& v, const std::vector<size_t>& nodes) const;
  RoundResult round(size_t number, std::mt19937_64& rng, const std::vector<std::string>& pool);
  bool failover_done(const View& v, Clock::time_point began, Clock::time_point fault_at,
                     RoundResult& r);
  void wait_for_cluster();
};

// What a fault kind's injection draws from and acts on.
struct Injection {
  Runner& m;
  std::mt19937_64& rng;
  Fault& f;
  size_t leader;
  std::vector<size_t> all;
  std::vector<size_t> followers;  // all but the leader

  size_t pick(const std::vector<size_t>& from) { return from[rng() % from.size()]; }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  // The first harmful step: which nodes are excused, cut off, and whether
  // the units must stay where they are meanwhile.
  void set_fault(std::vector<size_t> nodes, bool cut, bool hold_counts);
};

// One kind of fault: how it is injected and healed, with what the kinds that
// share those steps differ in.
struct FaultKind {
  enum Target { Any, Leader, Follower };
  const char* name;
  void (*inject)(Injection&, const FaultKind&);
  void (*heal)(Runner&, const Fault&);
  Target target = Any;  // whose daemon dies or whose cable is out
  // cut-*: the time out, drawn between lo and hi times node limit_of's
  // silence limit.
  double lo = 0, hi = 0;
  size_t limit_of = 0;
  const char* what = nullptr;  // hub-*: what the hub does
  json (*reply)() = nullptr;   // hub-error, hub-hang: its answer (none: unreachable)
};

// Every fault kind, most valuable first; nothing for an unknown name.
const std::vector<FaultKind>& fault_kinds();
const FaultKind* find_fault_kind(const std::string& name);

}  // namespace testkit::campaign

namespace testkit {

struct FaultCampaign::Impl : campaign::Runner {
  using campaign::Runner::Runner;
};

}  // namespace testkit
