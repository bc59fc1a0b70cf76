// The fault campaign: the faults injected into the cluster and healed, the
// deterministic records written to the shared storage and checked, and the units'
// answers through the mesh.

#include "testkit/fault_campaign.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/cluster.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_certs.hpp"

namespace testkit {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// "{uuid}-i{instance}v{version}", the name a unit's process gets as QUARLO_ID.
std::string instance_id(const json& w) {
  return fmt::format("{}-i{}v{}", w.value("unit_uuid", ""), w.value("instance", uint64_t(0)),
                     w.value("version", uint64_t(0)));
}

// One HTTP/1.1 GET with a Host header; the status and body, or nothing.
std::optional<std::pair<int, std::string>> http_get(const std::string& ip, uint16_t port, const std::string& host,
                                                    std::chrono::milliseconds limit) {
  auto reply = testkit::http_exchange(ip, port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                                      limit);
  if (!reply) return std::nullopt;
  auto head_end = reply->find("\r\n\r\n");
  if (head_end == std::string::npos || reply->rfind("HTTP/1.", 0) != 0 || reply->size() < 12) return std::nullopt;
  return std::make_pair(std::atoi(reply->substr(9, 3).c_str()), reply->substr(head_end + 4));
}

// The sample unit's answer: "hello from node N (ID)".
struct Answer {
  size_t node = 0;
  std::string id;
};
std::optional<Answer> parse_answer(const std::string& body) {
  const std::string tag = "hello from node ";
  auto at = body.find(tag);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + tag.size();
  Answer a;
  if (i >= body.size() || !std::isdigit(static_cast<unsigned char>(body[i]))) return std::nullopt;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) a.node = a.node * 10 + size_t(body[i++] - '0');
  auto open = body.find('(', i), close = body.find(')', i);
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  a.id = body.substr(open + 1, close - open - 1);
  return a;
}

// A record: deterministic from (seed, round, seq), so the reader knows what
// each one must hold; its last field checksums the rest.
std::string make_record(uint64_t seed, size_t round, uint64_t seq) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + round * 0xBF58476D1CE4E5B9ull + seq;
  std::string body = fmt::format("r{:04} s{:08} ", round % 10000, seq % 100000000);
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (body.size() < kRecordSize - 10) {
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    body.push_back(alphabet[x % 36]);
  }
  uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  return body + fmt::format(" {:08x}\n", h);
}

// The writer's step `step` on a file of `size` bytes, 64-byte slots: most
// steps append the step's record in the next slot, every sixth overwrites an
// earlier slot with it, every tenth cuts (or extends) the file inside its
// last slot, so the next append leaves zeros after the cut where the old
// record's tail was. Each step is one call of absolute offsets: one that
// failed is repeated harmlessly.
struct FileStep {
  enum Kind { Append, Overwrite, Cut } kind = Append;
  uint64_t at = 0;  // the offset written, or the size cut to
};
FileStep file_step(uint64_t seed, size_t round, uint64_t step, uint64_t size) {
  const uint64_t slots = (size + kRecordSize - 1) / kRecordSize;
  uint64_t h = (seed + 1) * 0xD6E8FEB86659FD93ull ^ (round * 0x9E3779B97F4A7C15ull + step);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 29;
  if (step % 6 == 5 && slots > 0) return {FileStep::Overwrite, h % slots * kRecordSize};
  if (step % 10 == 7 && slots > 1)
    return {FileStep::Cut, (slots - 1) * kRecordSize + 1 + h % (kRecordSize - 1)};
  return {FileStep::Append, slots * kRecordSize};
}
// The file's bytes after the first `steps` steps.
std::string file_model(uint64_t seed, size_t round, uint64_t steps) {
  std::string m;
  for (uint64_t k = 0; k < steps; ++k) {
    const FileStep st = file_step(seed, round, k, m.size());
    if (st.kind == FileStep::Cut) {
      m.resize(st.at, '\0');
    } else {
      const std::string rec = make_record(seed, round, k);
      if (m.size() < st.at + rec.size()) m.resize(st.at + rec.size(), '\0');
      m.replace(st.at, rec.size(), rec);
    }
  }
  return m;
}

std::string node_list(const std::vector<size_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out.empty() ? "none" : out;
}

std::string exe_name(pid_t pid) {
  std::error_code ec;
  std::string p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
  if (auto at = p.find(" (deleted)"); at != std::string::npos) p.resize(at);
  return p;
}

size_t rss_kib(pid_t pid) {
  std::istringstream in(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

const std::map<std::string, std::string> kPrograms{{"quarlod", "quarlod"},
                                                   {"quarlofuse", "quarlofuse"},
                                                   {"vuvizezedaduvaved", "block server"},
                                                   {"quarlo-sample-app", "unit"}};

}  // namespace

std::optional<bool> listed_about_then(const std::vector<WorkloadLook>& looks, const std::string& id,
                                      std::chrono::steady_clock::time_point asked,
                                      std::chrono::steady_clock::time_point done) {
  using namespace std::chrono_literals;
  bool looked_after = false, seen = false;
  for (const auto& l : looks) {
    if (l.answered < asked - 3s || l.asked > done + 3s) continue;
    looked_after = looked_after || l.asked >= done;
    seen = seen || l.ids.count(id) > 0;
  }
  if (!looked_after) return std::nullopt;
  return seen;
}

const std::vector<std::string>& FaultCampaign::kinds() {
  static const std::vector<std::string> k{
      "kill-leader",     // SIGKILL of the leader's daemon, restarted as a service manager would
      "host-down-leader",  // the leader's machine dies (every process, its cable), boots again later
      "kill-follower",   // SIGKILL of a follower's daemon, restarted
      "kill-blockserver",  // SIGKILL of one block server; its daemon restarts it
      "kill-quarlofuse",   // SIGKILL of quarlofuse on the writer's or reader's node; its daemon remounts
      "cut-short",       // a node's cable out for less than any silence limit
      "cut-long",        // a follower's cable out for longer than its silence limit
      "cut-leader",      // the leader's cable out for longer than the silence limits
      "split",           // two nodes cannot reach the other two
      "slow-links",      // every link rate-limited and losing 5 % of its packets, a hub pass asked for
      "bs-stall",        // one block server stops answering for 30 s (SIGSTOP), its connections open
      "bs-slow",         // one block server answers each request after 3 s
      "bs-two-down",     // two block servers refuse every connection
      "hub-error",       // the hub answers 500
      "hub-hang",        // the hub accepts and never answers
      "hub-down",        // the hub cannot be reached
  };
  return k;
}

// ---------------------------------------------------------------------------

struct FaultCampaign::Impl {
  CampaignOptions opts;
  std::string tmp;
  std::unique_ptr<Cluster> cluster;
  std::string hub_ip;
  uint16_t hub_port = 0;
  Clock::time_point start = Clock::now();

  // What a round's observers report, under mu.
  std::mutex mu;
  bool round_open = false;
  std::set<size_t> faulted;   // nodes whose mesh failures are excused
  std::set<size_t> unreachable;  // nodes the observers do not ask (cable out)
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
  Clock::time_point last_mesh_all_ok{};  // the last cycle in which every node answered for every unit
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
  std::atomic<int64_t> writer_call_started{0}, reader_call_started{0};  // ns since start; 0: none in flight
  std::atomic<uint64_t> file_errors{0};
  std::atomic<uint64_t> eio_errors{0};
  std::atomic<int64_t> longest_call_ns{0};
  size_t writer = 0, reader = 2, io_round = 0;
  std::thread writer_thread, reader_thread;

  std::atomic<bool> stop_observers{false};
  std::thread sampler, mesher;

  explicit Impl(CampaignOptions o) : opts(std::move(o)) {}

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
  std::chrono::milliseconds silence_limit(size_t i) const { return scaled(10.0 + 3.0 * static_cast<double>(i)); }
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

  std::string block_server_control(size_t i) const { return tmp + "/blockserver/node" + std::to_string(i) + "/control.json"; }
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
  void sh_quiet(const std::string& cmd) const { (void)std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string in_ns(size_t i) const { return "ip netns exec " + cluster->netns(i) + " "; }

  // -------------------------------------------------------------------------
  // Set-up

  json units() const {
    const std::string app = opts.build_dir + "/testbin/quarlo-sample-app";
    auto unit = [&](const char* uuid, const char* name, uint64_t per_cluster, uint64_t per_node, const char* host) {
      std::string re = host;
      for (size_t at = re.find('.'); at != std::string::npos; at = re.find('.', at + 2)) re.insert(at, "\\");
      return json{{"unit_uuid", uuid},
                  {"unit_name", name},
                  {"unit_version", 1},
                  {"unit_type", 1},
                  {"per_cluster_cnt", per_cluster},
                  {"per_node_cnt", per_node},
                  {"run_as", nullptr},
                  {"description", name},
                  {"details", {{"cmd", app}}},
                  {"web_access",
                   {{"hostname", "^" + re + "$"},
                    {"node_balancing", true},
                    {"allow_http", true},
                    {"internal_port", 8080},
                    {"hostname_exclude", "^admin\\."}}}};
    };
    return json::array({unit(kHello, "hello", kHelloCount, 0, kHelloHost), unit(kEach, "each", 0, 1, kEachHost)});
  }

  json web_access_defaults;
  void script_hub_ok() {
    cluster->hub().script("c_get_cluster_cfg", TestHub::ok({{"default_web_access", web_access_defaults},
                                                           {"container_cfg", {{"images_on_shared", false}}}}));
    cluster->hub().script("c_get_cluster_units", TestHub::ok({{"units", units()}, {"should_reboot", false}}));
  }
  void script_hub(const json& reply) {
    cluster->hub().script("c_get_cluster_cfg", reply);
    cluster->hub().script("c_get_cluster_units", reply);
  }

  void start_cluster() {
    std::string t = (fs::temp_directory_path() / "quarlo-campaign-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    tmp = t;
    ClusterOptions o;
    o.nodes = kNodes;
    o.time_scale = opts.time_scale;
    o.log_root = opts.log_root;
    o.path_dirs = {opts.build_dir + "/bin", opts.build_dir + "/testbin"};
    o.idle_cpu = true;
    const std::string bs_root = tmp + "/blockserver";
    o.edit_cfg = [bs_root](size_t i, json& cfg) {
      cfg["cluster"]["shared_storage"] = {{"type", "quarlofs"}};
      for (size_t j = 0; j < kNodes; ++j) cfg["node" + std::to_string(j)]["is_storage_server"] = true;
      cfg["blockserver"] = {{"engine", "rocksdb"}, {"path", bs_root + "/node" + std::to_string(i)}};
    };
    cluster = std::make_unique<Cluster>(o);
    // The test block server keeps a trace of every request unless told not to.
    for (size_t i = 0; i < kNodes; ++i) {
      fs::create_directories(bs_root + "/node" + std::to_string(i));
      std::ofstream(block_server_control(i)) << kQuietBlockServer;
    }
    const std::string url = cluster->hub().https_url();  // https://IP:PORT/
    const auto colon = url.rfind(':');
    hub_ip = url.substr(8, colon - 8);
    hub_port = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
    const TestCertificates certs = make_test_certificates();
    web_access_defaults = {{"allow_http", true},          {"http_port", 80},
                           {"https_port", 443},           {"http_client_max", 256},
                           {"https_client_max", 256},     {"ssl_cert", certs.server_cert_pem},
                           {"ssl_key", certs.server_key_pem}};
    script_hub_ok();
    cluster->start_all();
  }

  // -------------------------------------------------------------------------
  // Observers

  NodeView look_at(size_t i, bool skip_network) {
    NodeView v;
    if (!cluster->running(i)) return v;
    v.asked = true;
    v.holds_ip = cluster->has_address(i, Cluster::kClusterIp);
    for (pid_t p : netns_pids(i)) {
      const std::string exe = exe_name(p);
      auto it = kPrograms.find(exe);
      if (it == kPrograms.end()) continue;
      v.programs[it->second]++;
      if (it->second != "unit") {
        const size_t kib = rss_kib(p);
        std::lock_guard lk(mu);
        size_t& peak = peak_rss[fmt::format("{} node {}", it->second, i)];
        peak = std::max(peak, kib);
      }
    }
    if (const pid_t pid = cluster->pid(i); pid > 0) {
      std::istringstream in(slurp(fmt::format("/proc/{}/mounts", pid)));
      for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string src, target, type;
        f >> src >> target >> type;
        if (target == mount_point(i) && type.rfind("fuse", 0) == 0) v.mounts++;
      }
    }
    if (skip_network) return v;
    if (auto l = cluster->request(i, "c_get_leader", json::object(), i, 1500ms)) {
      v.reached = true;
      if ((*l)["leader_index"].is_number_unsigned()) v.leader = (*l)["leader_index"].get<size_t>();
    }
    if (!v.reached) return v;
    const auto asked = Clock::now();
    if (auto s = cluster->request(i, "get_node_stats", json::object(), i, 2500ms); s && (*s).contains("stats")) {
      v.stats = true;
      const json& stats = (*s)["stats"];
      std::vector<std::string> present;
      for (const auto& w : stats.value("workloads", json::array())) {
        const std::string unit = w.value("unit_uuid", "");
        v.present[unit]++;
        present.push_back(instance_id(w));
        if (w.value("status", uint64_t(0)) == kRunning) v.running[unit]++;
      }
      const auto now = Clock::now();
      std::lock_guard lk(mu);
      listed[i].push_back({asked, now, {present.begin(), present.end()}});
    }
    return v;
  }

  void sample_once() {
    const auto began = Clock::now();
    std::set<size_t> skip;
    {
      std::lock_guard lk(mu);
      skip = unreachable;
    }
    std::vector<std::future<NodeView>> f;
    for (size_t i = 0; i < kNodes; ++i) {
      f.push_back(std::async(std::launch::async, [this, i, s = skip.count(i) > 0] { return look_at(i, s); }));
    }
    // From outside every node: asked from a node's own namespace, the address
    // answers locally while that node holds it and not at all while it is cut
    // off. Until it answers, asked again while the nodes are looked at and
    // once after: a look at a slow node takes seconds, in which a new leader
    // can be named and take the address.
    std::atomic<bool> looked{false};
    auto ip = std::async(std::launch::async, [this, &looked] {
      for (;;) {
        const bool last = looked;
        if (cluster->cluster_ip_answers(500ms)) return true;
        if (last) return false;
        std::this_thread::sleep_for(100ms);
      }
    });
    View v;
    try {
      for (auto& x : f) v.nodes.push_back(x.get());
    } catch (...) {
      looked = true;
      throw;
    }
    looked = true;
    v.ip_answers = ip.get();
    v.began = began;
    v.t = Clock::now();
    // At most one node names itself leader, at most one holds the cluster IP.
    std::vector<size_t> self_leaders, holders;
    {
      std::lock_guard lk(mu);
      for (size_t i = 0; i < kNodes; ++i) {
        if (v.nodes[i].leader == i) self_leaders.push_back(i);
        auto left = left_over_ip.find(i);
        if (left != left_over_ip.end() && (!v.nodes[i].holds_ip || v.t - left->second >= kStartAllowance)) {
          left_over_ip.erase(left);
          left = left_over_ip.end();
        }
        if (v.nodes[i].holds_ip && left == left_over_ip.end()) holders.push_back(i);
      }
    }
    if (self_leaders.size() > 1) {
      violate("two-leaders", fmt::format("nodes {} each name themselves leader", node_list(self_leaders)));
    }
    if (holders.size() > 1) {
      violate("two-ip", fmt::format("nodes {} each hold the cluster IP {}", node_list(holders), Cluster::kClusterIp));
    }
    bool hold;
    {
      std::lock_guard lk(mu);
      hold = counts_must_hold;
    }
    const bool complete = std::all_of(v.nodes.begin(), v.nodes.end(), [](const NodeView& n) { return n.stats; });
    if (hold && complete) {
      if (auto why = counts_wrong(v)) violate("counts-moved", "units moved during a fault that should leave them: " + *why);
    }
    // A file call that does not return.
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    for (auto* started : {&writer_call_started, &reader_call_started}) {
      const int64_t s = started->load();
      if (s > 0 && now_ns - s > 20'000'000'000) {
        violate("file-hang", fmt::format("a file call on node {} has not returned for {:.0f} s",
                                         started == &writer_call_started ? writer : reader, (now_ns - s) / 1e9));
      }
    }
    std::lock_guard lk(mu);
    last_view = std::move(v);
    ++views;
  }

  // Why the units are not at their counts in `v`, or nothing when they are
  // (every node reached with its statistics).
  std::optional<std::string> counts_wrong(const View& v) const {
    size_t hello_running = 0, hello_present = 0;
    for (size_t i = 0; i < kNodes; ++i) {
      const NodeView& n = v.nodes[i];
      if (!n.stats) return fmt::format("no statistics from node {}", i);
      auto get = [](const std::map<std::string, size_t>& m, const char* k) {
        auto it = m.find(k);
        return it == m.end() ? size_t(0) : it->second;
      };
      hello_running += get(n.running, kHello);
      hello_present += get(n.present, kHello);
      if (get(n.running, kEach) != 1 || get(n.present, kEach) != 1) {
        return fmt::format("node {} runs {} of {} instance(s) of the per-node unit (1 wanted)", i, get(n.running, kEach),
                           get(n.present, kEach));
      }
      size_t present = 0, running = 0;
      for (const auto& [u, c] : n.present) present += c;
      for (const auto& [u, c] : n.running) running += c;
      const size_t procs = get(n.programs, "unit");
      if (procs > present || procs < running) {
        return fmt::format("node {} has {} unit process(es) for {} instance(s), {} of them running", i, procs, present,
                           running);
      }
    }
    if (hello_running != kHelloCount || hello_present != kHelloCount) {
      return fmt::format("{} of {} instance(s) of the per-cluster unit run ({} wanted)", hello_running, hello_present,
                         kHelloCount);
    }
    return std::nullopt;
  }

  void mesh_once() {
    struct One {
      size_t via;
      std::string unit;
      std::optional<Answer> answer;
      Clock::time_point asked, done;
    };
    std::set<size_t> skip, faulty;
    {
      std::lock_guard lk(mu);
      skip = unreachable;
      faulty = faulted;
    }
    std::vector<std::future<std::vector<One>>> f;
    for (size_t i = 0; i < kNodes; ++i) {
      f.push_back(std::async(std::launch::async, [this, i] {
        std::vector<One> out;
        for (const auto& [unit, host] : {std::pair{kHello, kHelloHost}, std::pair{kEach, kEachHost}}) {
          One o{i, unit, std::nullopt, Clock::now(), {}};
          if (auto r = http_get(Cluster::node_ip(i), 80, host, 2500ms); r && r->first == 200) o.answer = parse_answer(r->second);
          o.done = Clock::now();
          out.push_back(o);
        }
        return out;
      }));
    }
    const auto t = Clock::now();
    // Collected before the lock: the sampler takes it for every look.
    std::vector<One> all;
    for (auto& x : f) {
      for (auto& o : x.get()) all.push_back(std::move(o));
    }
    bool all_ok = true;
    std::string failing;
    std::lock_guard lk(mu);
    for (auto& o : all) {
      if (!o.answer) failing += fmt::format("{}{} via node {}", failing.empty() ? "" : ", ", o.unit == kHello ? kHelloHost : kEachHost, o.via);
      if (!round_open) continue;
      if (o.answer) {
        mesh_answered++;
      } else if (faulty.count(o.via)) {
        mesh_failed_faulted++;
      } else {
        mesh_failed++;
      }
      if (!o.answer) all_ok = false;
      mesh_asks.push_back({o.asked, o.done, o.via, o.unit, o.answer});
    }
    if (all_ok) last_mesh_all_ok = t;
    last_mesh_failing = failing;
  }
  std::string last_mesh_failing;

  void start_observers() {
    stop_observers = false;
    sampler = std::thread([this] {
      while (!stop_observers) {
        const auto next = Clock::now() + 1s;
        sample_once();
        std::this_thread::sleep_until(next);
      }
    });
    mesher = std::thread([this] {
      while (!stop_observers) {
        const auto next = Clock::now() + 1s;
        mesh_once();
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_observer_threads() {
    stop_observers = true;
    if (sampler.joinable()) sampler.join();
    if (mesher.joinable()) mesher.join();
  }

  // Answers must come from an instance of the unit asked for that the
  // answering node listed about then.
  void check_mesh_answers() {
    std::lock_guard lk(mu);
    for (const auto& a : mesh_asks) {
      if (!a.answer) continue;
      if (a.answer->id.rfind(a.unit, 0) != 0) {
        violations.push_back(fmt::format("the mesh of node {} answered for unit {} from instance {}", a.via, a.unit,
                                         a.answer->id));
        return;
      }
      // Judged only when the node was looked at about then.
      if (a.answer->node >= kNodes) {
        violations.push_back(fmt::format("the mesh of node {} was answered by node {}", a.via, a.answer->node));
        return;
      }
      if (listed_about_then(listed[a.answer->node], a.answer->id, a.t, a.done) == false) {
        violations.push_back(fmt::format("the mesh of node {} was answered by instance {} on node {}, which that node "
                                         "did not list within 3 s of the answer",
                                         a.via, a.answer->id, a.answer->node));
        return;
      }
    }
  }

  // -------------------------------------------------------------------------
  // File load

  std::string file_name() const { return fmt::format("campaign-{}-r{}.dat", opts.seed, io_round); }
  std::string node_path(size_t i) const {
    const pid_t pid = cluster->pid(i);
    if (pid <= 0) return "";
    return fmt::format("/proc/{}/root{}/{}", pid, mount_point(i), file_name());
  }
  int64_t now_ns() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); }
  void note_call(std::atomic<int64_t>& started) {
    const int64_t took = now_ns() - started.load();
    started = 0;
    int64_t prev = longest_call_ns.load();
    while (took > prev && !longest_call_ns.compare_exchange_weak(prev, took)) {
    }
  }

  void writer_loop() {
    int fd = -1;
    std::string opened;
    uint64_t seq = 0, size = 0;  // the steps acknowledged and the file's size after them
    while (!io_stop && !io_stop_w) {
      std::this_thread::sleep_for(150ms);
      const std::string path = node_path(writer);
      if (path.empty()) continue;
      if (fd >= 0 && path != opened) {
        ::close(fd);
        fd = -1;
      }
      auto failed = [&] {
        file_errors++;
        if (errno == EIO) eio_errors++;
        if (fd >= 0) ::close(fd);
        fd = -1;
      };
      if (fd < 0) {
        writer_call_started = now_ns();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        note_call(writer_call_started);
        if (fd < 0) {
          failed();
          continue;
        }
        // While the file system is remounted the mount point is a plain folder:
        // what lands there is not in the shared storage.
        struct statfs sf {};
        if (::fstatfs(fd, &sf) != 0 || sf.f_type != kFuseMagic) {
          ::close(fd);
          fd = -1;
          ::unlink(path.c_str());
          file_errors++;
          continue;
        }
        opened = path;
      }
      const FileStep step = file_step(opts.seed, io_round, seq, size);
      const std::string rec = make_record(opts.seed, io_round, seq);
      writer_call_started = now_ns();
      const bool done = step.kind == FileStep::Cut
                            ? ::ftruncate(fd, static_cast<off_t>(step.at)) == 0
                            : ::pwrite(fd, rec.data(), rec.size(), static_cast<off_t>(step.at)) ==
                                  static_cast<ssize_t>(rec.size());
      note_call(writer_call_started);
      if (!done) {
        failed();
        continue;
      }
      writer_call_started = now_ns();
      const int rc = ::fsync(fd);
      note_call(writer_call_started);
      if (rc != 0) {
        failed();
        continue;
      }
      size = step.kind == FileStep::Cut ? step.at : std::max<uint64_t>(size, step.at + rec.size());
      acked = ++seq;
    }
    if (fd >= 0) ::close(fd);
  }

  // Reads the whole file on the reader's node; verifies the acknowledged
  // records. Final: until every acknowledged record is read back as written
  // (at most 30 s), then counts the lost and changed ones.
  void reader_loop() {
    auto check = [&](bool final_pass) {
      const uint64_t want = acked.load();
      const std::string path = node_path(reader);
      if (path.empty()) return false;
      reader_call_started = now_ns();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string data;
      struct statfs sf {};
      if (fd >= 0 && (::fstatfs(fd, &sf) != 0 || sf.f_type != kFuseMagic)) {
        ::close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          data.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
      }
      note_call(reader_call_started);
      if (fd < 0) return false;
      // Slot by slot against the model of the acknowledged steps, or of one
      // more: the step in flight may have landed without its acknowledgement.
      struct Tally {
        uint64_t slots = 0, good = 0, bad = 0, missing = 0;
        std::string first_bad;
      };
      auto tally = [&](const std::string& model) {
        Tally t;
        t.slots = (model.size() + kRecordSize - 1) / kRecordSize;
        for (uint64_t k = 0; k < t.slots; ++k) {
          const size_t at = k * kRecordSize, len = std::min<size_t>(kRecordSize, model.size() - at);
          if (at + len > data.size()) {
            t.missing++;
          } else if (data.compare(at, len, model, at, len) == 0) {
            t.good++;
          } else if (t.bad++ == 0) {
            std::string got = data.substr(at, 24), wanted = model.substr(at, 24);
            for (std::string* x : {&got, &wanted})
              for (char& c : *x) c = std::isprint(static_cast<unsigned char>(c)) ? c : '.';
            t.first_bad =
                fmt::format("record {} of {} (file size {}, {} expected) reads \"{}\", not \"{}\"",
                            k, t.slots, data.size(), model.size(), got, wanted);
          }
        }
        // A tail past what was written: a cut that did not hold.
        if (data.size() > model.size() && t.bad++ == 0)
          t.first_bad = fmt::format("file size {}, {} written", data.size(), model.size());
        return t;
      };
      Tally t = tally(file_model(opts.seed, io_round, want));
      const uint64_t slots = t.slots;
      if (t.bad || t.missing) {
        Tally next = tally(file_model(opts.seed, io_round, want + 1));
        if (!next.bad && !next.missing) t = next;
      }
      verified = std::min(t.good, slots);
      if (final_pass) {
        lost = t.missing;
        changed = t.bad;
        if (t.bad) {
          std::lock_guard lk(mu);
          bad_record = t.first_bad;
        }
      }
      return !t.bad && !t.missing;
    };
    while (!io_stop && !io_final) {
      check(false);
      for (int i = 0; i < 10 && !io_stop && !io_final; ++i) std::this_thread::sleep_for(100ms);
    }
    if (io_final) {
      const auto until = Clock::now() + 30s;
      while (!check(true) && Clock::now() < until && !io_stop) std::this_thread::sleep_for(500ms);
    }
    reader_done = true;
  }

  void start_io(size_t round, size_t w, size_t r) {
    io_round = round;
    writer = w;
    reader = r;
    io_stop = false;
    io_final = false;
    reader_done = false;
    acked = verified = lost = changed = 0;
    file_errors = eio_errors = 0;
    longest_call_ns = 0;
    writer_call_started = reader_call_started = 0;
    writer_thread = std::thread([this] { writer_loop(); });
    reader_thread = std::thread([this] { reader_loop(); });
  }

  // Stops the writer, lets the reader verify, and unsticks file calls that do
  // not return by killing quarlofuse on their node (its daemon remounts).
  void finish_io() {
    auto unstick = [this](size_t node, const char* who) {
      violate(std::string("file-stuck-") + who,
              fmt::format("the {}'s file call on node {} still blocked 40 s after the round; quarlofuse killed", who, node));
      for (pid_t p : program_pids(node, "quarlofuse")) ::kill(p, SIGKILL);
    };
    io_stop_w = true;
    auto w = std::async(std::launch::async, [this] {
      if (writer_thread.joinable()) writer_thread.join();
    });
    if (w.wait_for(40s) != std::future_status::ready) unstick(writer, "writer");
    w.wait();
    io_final = true;
    const auto until = Clock::now() + 40s;
    while (!reader_done && Clock::now() < until) std::this_thread::sleep_for(100ms);
    if (!reader_done) unstick(reader, "reader");
    io_stop = true;
    if (reader_thread.joinable()) reader_thread.join();
  }
  std::atomic<bool> io_stop_w{false};
  std::string bad_record;  // the first changed record's reading, under mu

  // -------------------------------------------------------------------------
  // Faults

  struct Fault {
    std::string kind;
    std::string detail;
    std::vector<size_t> nodes;  // the faulted nodes
    bool leader_death = false;  // figures from the fault: a new leader must come
    std::chrono::milliseconds hold{0};
    std::function<void()> heal;
    std::vector<size_t> restarted;
    Clock::time_point began{};  // the first harmful step (set_fault): figures count from here
  };

  std::optional<size_t> leader_now() const {
    std::optional<size_t> l;
    Cluster::wait_until([&] { return (l = cluster->agreed_leader()).has_value(); }, 20s);
    return l;
  }

  void iptables(size_t i, const std::string& rule) const { sh(in_ns(i) + "iptables -w " + rule); }
  void flush_iptables(size_t i) const { sh_quiet(in_ns(i) + "iptables -w -F"); }

  Fault inject(const std::string& kind, std::mt19937_64& rng) {
    auto pick = [&](const std::vector<size_t>& from) { return from[rng() % from.size()]; };
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    std::vector<size_t> all{0, 1, 2, 3};
    Fault f;
    f.kind = kind;
    const size_t leader = leader_now().value_or(0);
    std::vector<size_t> followers;
    for (size_t i : all) {
      if (i != leader) followers.push_back(i);
    }
    auto set_fault = [&](std::vector<size_t> nodes, bool cut, bool hold_counts) {
      f.began = Clock::now();
      f.nodes = nodes;
      std::lock_guard lk(mu);
      faulted = {nodes.begin(), nodes.end()};
      if (cut) unreachable = faulted;
      counts_must_hold = hold_counts;
    };
    if (kind == "kill-leader" || kind == "kill-follower") {
      const size_t n = kind == "kill-leader" ? leader : pick(followers);
      // A service manager restarts a dead daemon within a fraction of a second.
      const auto down = std::chrono::milliseconds(static_cast<long long>(uniform(100, 500)));
      set_fault({n}, false, false);
      f.leader_death = n == leader;
      cluster->kill(n);
      // The daemon's children outlive it (its block server keeps the port, its
      // units run on unknown to the next daemon): a service manager stops what
      // is left of the service before it starts the daemon again.
      for (pid_t p : netns_pids(n)) ::kill(p, SIGKILL);
      f.detail = fmt::format("node {} ({}) daemon SIGKILLed, the rest of its service killed, restarted after {:.1f} s",
                             n, n == leader ? "leader" : "follower", down.count() / 1000.0);
      f.hold = down;
      f.restarted = {n};
      f.heal = [this, n] {
        cluster->start(n);
        std::lock_guard lk(mu);
        left_over_ip[n] = Clock::now();
      };
    } else if (kind == "host-down-leader") {
      const size_t n = leader;
      const auto down = std::chrono::milliseconds(
          static_cast<long long>(uniform(1.0, 3.0) * static_cast<double>(silence_limit(kNodes - 1).count())));
      set_fault({n}, true, false);
      f.leader_death = true;
      cluster->kill(n);
      cluster->link_down(n);
      for (pid_t p : netns_pids(n)) ::kill(p, SIGKILL);
      f.detail = fmt::format("leader node {}'s machine died (every process, its cable), back after {:.1f} s", n,
                             down.count() / 1000.0);
      f.hold = down;
      f.restarted = {n};
      f.heal = [this, n] {
        // A machine that boots has none of its old addresses.
        sh_quiet("ip -n " + cluster->netns(n) + " addr del " + std::string(Cluster::kClusterIp) + "/32 dev eth0");
        cluster->link_up(n);
        cluster->start(n);
      };
    } else if (kind == "kill-blockserver") {
      const size_t n = pick(all);
      set_fault({}, false, true);
      auto pids = program_pids(n, "vuvizezedaduvaved");
      for (pid_t p : pids) ::kill(p, SIGKILL);
      f.detail = fmt::format("node {}'s block server SIGKILLed ({} process)", n, pids.size());
      f.hold = 6s;
      f.heal = [] {};
    } else if (kind == "kill-quarlofuse") {
      const size_t n = pick({writer, reader, pick(all)});
      set_fault({}, false, true);
      auto pids = program_pids(n, "quarlofuse");
      for (pid_t p : pids) ::kill(p, SIGKILL);
      f.detail = fmt::format("quarlofuse SIGKILLed on node {} ({}; {} process)", n,
                             n == writer ? "the writer's" : n == reader ? "the reader's" : "neither writer nor reader",
                             pids.size());
      f.hold = 6s;
      f.heal = [] {};
    } else if (kind == "cut-short" || kind == "cut-long" || kind == "cut-leader") {
      const size_t n = kind == "cut-leader" ? leader : pick(kind == "cut-long" ? followers : all);
      const double limit = static_cast<double>(silence_limit(0).count());
      const auto down = std::chrono::milliseconds(static_cast<long long>(
          kind == "cut-short" ? uniform(0.2, 0.6) * limit
                              : uniform(1.5, 3.0) * static_cast<double>(silence_limit(kNodes - 1).count())));
      set_fault({n}, true, false);
      f.leader_death = kind == "cut-leader";
      cluster->link_down(n);
      f.detail = fmt::format("node {} ({}) cut off for {:.1f} s (silence limits {:.1f}-{:.1f} s)", n,
                             n == leader ? "leader" : "follower", down.count() / 1000.0, limit / 1000.0,
                             silence_limit(kNodes - 1).count() / 1000.0);
      f.hold = down;
      f.heal = [this, n] { cluster->link_up(n); };
    } else if (kind == "split") {
      std::vector<size_t> order = all;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<size_t> a{order[0], order[1]}, b{order[2], order[3]};
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      set_fault(all, false, false);
      for (const auto& [side, other] : {std::pair{a, b}, std::pair{b, a}}) {
        for (size_t i : side) {
          for (size_t j : other) {
            iptables(i, "-A INPUT -s " + Cluster::node_ip(j) + " -j DROP");
            iptables(i, "-A OUTPUT -d " + Cluster::node_ip(j) + " -j DROP");
          }
        }
      }
      const auto down = std::chrono::milliseconds(
          static_cast<long long>(uniform(1.5, 3.0) * static_cast<double>(silence_limit(kNodes - 1).count())));
      f.detail = fmt::format("nodes {} and {} split apart for {:.1f} s (leader was {})", node_list(a), node_list(b),
                             down.count() / 1000.0, leader);
      f.hold = down;
      f.heal = [this] {
        for (size_t i = 0; i < kNodes; ++i) flush_iptables(i);
      };
    } else if (kind == "slow-links") {
      set_fault({}, false, false);
      for (size_t i = 0; i < kNodes; ++i) {
        sh(in_ns(i) + "tc qdisc add dev eth0 root tbf rate 2mbit burst 16kbit latency 400ms");
        iptables(i, "-A INPUT -i eth0 -m statistic --mode random --probability 0.05 -j DROP");
      }
      if (const pid_t p = cluster->pid(leader); p > 0) ::kill(p, SIGHUP);
      f.detail = "every link at 2 Mbit/s losing 5 % of its packets for 10 s, a hub pass asked for";
      f.hold = 10s;
      f.heal = [this] {
        for (size_t i = 0; i < kNodes; ++i) {
          sh_quiet(in_ns(i) + "tc qdisc del dev eth0 root");
          flush_iptables(i);
        }
      };
    } else if (kind == "bs-stall") {
      const size_t n = pick(all);
      set_fault({}, false, true);
      auto pids = program_pids(n, "vuvizezedaduvaved");
      for (pid_t p : pids) ::kill(p, SIGSTOP);
      f.detail = fmt::format("node {}'s block server stopped answering for 30 s (SIGSTOP)", n);
      f.hold = 30s;
      f.heal = [pids] {
        for (pid_t p : pids) ::kill(p, SIGCONT);
      };
    } else if (kind == "bs-slow") {
      const size_t n = pick(all);
      set_fault({}, false, true);
      const std::string control = block_server_control(n);
      std::ofstream(control, std::ios::trunc)
          << json({{"trace", false}, {"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 3000}}}}}}).dump();
      f.detail = fmt::format("node {}'s block server answers each request after 3 s, for 12 s", n);
      f.hold = 12s;
      f.heal = [control] { std::ofstream(control, std::ios::trunc) << kQuietBlockServer; };
    } else if (kind == "bs-two-down") {
      std::vector<size_t> order = all;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<size_t> down{order[0], order[1]};
      std::sort(down.begin(), down.end());
      set_fault({}, false, true);
      for (size_t i : down) {
        iptables(i, fmt::format("-A INPUT -p tcp --dport {} -j REJECT --reject-with tcp-reset", kBlockServerPort));
      }
      f.detail = fmt::format("block servers of nodes {} refuse every connection for 12 s", node_list(down));
      f.hold = 12s;
      f.heal = [this, down] {
        for (size_t i : down) flush_iptables(i);
      };
    } else if (kind == "hub-error" || kind == "hub-hang" || kind == "hub-down") {
      set_fault({}, false, true);
      const auto hold = std::chrono::milliseconds(hub_interval().count() * 3 / 2);
      if (kind == "hub-down") {
        for (size_t i = 0; i < kNodes; ++i) {
          iptables(i, fmt::format("-A OUTPUT -d {} -p tcp --dport {} -j DROP", hub_ip, hub_port));
        }
      } else {
        script_hub(kind == "hub-error" ? TestHub::reply_status(500) : TestHub::reply_hang());
      }
      if (const pid_t p = cluster->pid(leader); p > 0) ::kill(p, SIGHUP);
      f.detail = fmt::format("the hub {} for {:.1f} s, a hub pass asked for",
                             kind == "hub-error" ? "answers 500" : kind == "hub-hang" ? "never answers" : "is unreachable",
                             hold.count() / 1000.0);
      f.hold = hold;
      f.heal = [this, kind] {
        if (kind == "hub-down") {
          for (size_t i = 0; i < kNodes; ++i) flush_iptables(i);
        } else {
          script_hub_ok();
        }
      };
    } else {
      throw std::runtime_error("unknown fault kind " + kind);
    }
    return f;
  }

  // -------------------------------------------------------------------------
  // Rounds

  // Waits for the next observation after now.
  // The next sample, or the last one when `by` comes first.
  View next_view(std::optional<Clock::time_point> by = std::nullopt) {
    size_t seen;
    {
      std::lock_guard lk(mu);
      seen = views;
    }
    const auto until = std::min(Clock::now() + 15s, by.value_or(Clock::time_point::max()));
    for (;;) {
      check_cancel();
      {
        std::lock_guard lk(mu);
        if (views > seen || Clock::now() > until) return last_view;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::optional<size_t> agreed(const View& v) const {
    std::optional<size_t> l;
    for (const auto& n : v.nodes) {
      if (!n.reached || !n.leader) return std::nullopt;
      if (l && *l != *n.leader) return std::nullopt;
      l = n.leader;
    }
    return l;
  }

  std::optional<std::string> leftovers(const View& v, const std::vector<size_t>& nodes) const {
    for (size_t i : nodes) {
      const NodeView& n = v.nodes[i];
      for (const char* p : {"quarlod", "quarlofuse", "block server"}) {
        auto it = n.programs.find(p);
        const size_t c = it == n.programs.end() ? 0 : it->second;
        if (c != 1) return fmt::format("node {} runs {} {} process(es)", i, c, p);
      }
      if (n.mounts != 1) return fmt::format("node {} has {} file system mounts at {}", i, n.mounts, mount_point(i));
    }
    return std::nullopt;
  }

  RoundResult round(size_t number, std::mt19937_64& rng, const std::vector<std::string>& pool) {
    RoundResult r;
    r.number = number;
    const size_t drawn = rng() % pool.size();
    r.kind = pool[opts.in_order ? number % pool.size() : drawn];
    const auto began = Clock::now();
    {
      std::lock_guard lk(mu);
      round_open = true;
      violations.clear();
      violation_keys.clear();
      faulted.clear();
      left_over_ip.clear();
      unreachable.clear();
      counts_must_hold = false;
      mesh_asks.clear();
      for (auto& l : listed) l.clear();
      mesh_answered = mesh_failed = mesh_failed_faulted = 0;
    }
    const size_t w = rng() % kNodes;
    const size_t rd = (w + 1 + rng() % (kNodes - 1)) % kNodes;
    io_stop_w = false;
    start_io(number, w, rd);
    sleep_for(2s);
    next_view();
    Fault f = inject(r.kind, rng);
    // A SIGKILLed daemon can take seconds to be reaped (a call into the
    // shared storage it was in finishes first): looks begun before the fault
    // is fully set may still show the old leader, while failover counts from
    // its first step.
    const auto fault_at = Clock::now();
    r.detail = f.detail + fmt::format("; writer node {}, reader node {}", w, rd);
    if (fault_at - f.began > 1s) r.detail += fmt::format(" (the fault took {:.1f} s to set)", seconds_since(f.began));
    // A leader's death: until the others agree on a new one that holds the answering cluster IP.
    bool failed_over = false;
    const auto hold_until = fault_at + f.hold;
    // The heal comes on time: a sample of a slow node can take seconds, and a
    // service manager restarts a dead daemon within a fraction of one.
    while (Clock::now() < hold_until) {
      View v = next_view(hold_until);
      if (f.leader_death && !failed_over) failed_over = failover_done(v, f.began, fault_at, r);
    }
    f.heal();
    {
      std::lock_guard lk(mu);
      unreachable.clear();
      counts_must_hold = false;
    }
    const auto healed = Clock::now();
    // Recovery: one leader everywhere, the cluster IP answering from it alone,
    // the units at their counts and every mesh answering.
    const auto limit = recovery_limit();
    std::string why_not;
    bool done = false;
    while (!done && Clock::now() < healed + limit) {
      View v = next_view();
      if (f.leader_death && !failed_over) failed_over = failover_done(v, f.began, fault_at, r);
      const double t = seconds_since(healed);
      auto l = agreed(v);
      if (r.from_heal.leader < 0 && l && v.nodes[*l].leader == *l) r.from_heal.leader = t;
      size_t holders = 0;
      for (const auto& n : v.nodes) holders += n.holds_ip;
      if (r.from_heal.ip < 0 && l && v.ip_answers && holders == 1 && v.nodes[*l].holds_ip) r.from_heal.ip = t;
      auto wrong = counts_wrong(v);
      if (r.from_heal.units < 0 && !wrong) r.from_heal.units = t;
      Clock::time_point mesh_ok;
      std::string mesh_failing;
      {
        std::lock_guard lk(mu);
        mesh_ok = last_mesh_all_ok;
        mesh_failing = last_mesh_failing;
      }
      if (r.from_heal.mesh < 0 && mesh_ok > healed) r.from_heal.mesh = std::chrono::duration<double>(mesh_ok - healed).count();
      auto left = leftovers(v, {0, 1, 2, 3});
      done = r.from_heal.leader >= 0 && r.from_heal.ip >= 0 && !wrong && r.from_heal.mesh >= 0 && !left && l &&
             v.nodes[*l].holds_ip && holders == 1;
      why_not = !l ? "the nodes do not agree on a leader"
                : holders != 1 ? fmt::format("{} nodes hold the cluster IP", holders)
                : !v.ip_answers ? "the cluster IP does not answer"
                : wrong ? *wrong
                : r.from_heal.mesh < 0 ? "the mesh gives no answer for " + mesh_failing
                : left ? *left : "";
    }
    {
      // Healed and settled (or given up on): every mesh failure counts from here.
      std::lock_guard lk(mu);
      faulted.clear();
    }
    if (!done) {
      violate("not-recovered", fmt::format("{:.0f} s after healing: {}", std::chrono::duration<double>(limit).count(), why_not));
      // Leave the next round a settled cluster if it settles at all.
      Cluster::wait_until([&] { return !counts_wrong(next_view()); }, 60s);
    }
    if (f.leader_death && !failed_over) violate("no-failover", "no new leader holding the answering cluster IP");
    finish_io();
    check_mesh_answers();
    r.records_written =
        (file_model(opts.seed, io_round, acked).size() + kRecordSize - 1) / kRecordSize;
    r.records_verified = verified;
    r.records_lost = lost;
    r.records_changed = changed;
    r.file_errors = file_errors;
    r.longest_file_call = static_cast<double>(longest_call_ns.load()) / 1e9;
    if (lost || changed) {
      std::string first;
      {
        std::lock_guard lk(mu);
        first = bad_record;
        bad_record.clear();
      }
      violate(
          "records",
          fmt::format(
              "{} acknowledged record(s) lost and {} changed of {} (file {}, read on node {}){}",
              lost.load(), changed.load(), r.records_written, file_name(), reader,
              first.empty() ? "" : ": " + first));
    }
    if (r.longest_file_call > 20) {
      violate("file-hang", fmt::format("a file call took {:.1f} s", r.longest_file_call));
    }
    if (r.kind == "bs-two-down" && r.longest_file_call > 10) {
      violate("bs-two-down-slow", fmt::format("with two block servers down a file call took {:.1f} s", r.longest_file_call));
    }
    {
      std::lock_guard lk(mu);
      round_open = false;
      r.violations = violations;
      r.mesh_answered = mesh_answered;
      r.mesh_failed = mesh_failed;
      r.mesh_failed_faulted = mesh_failed_faulted;
    }
    r.ok = r.violations.empty();
    r.seconds = seconds_since(began);
    return r;
  }

  // One leader named by every node that runs and is reachable, itself among
  // them, holding the cluster IP that answers. The old leader may win again
  // when only its daemon died.
  bool failover_done(const View& v, Clock::time_point began, Clock::time_point fault_at, RoundResult& r) {
    // A look begun before the fault still shows the old leader: a daemon
    // restarted within half a second is back before the next one.
    if (v.began < fault_at) return false;
    std::optional<size_t> l;
    size_t asked = 0;
    for (size_t i = 0; i < kNodes; ++i) {
      const auto& n = v.nodes[i];
      if (!n.asked || !n.reached) continue;
      asked++;
      if (!n.leader || (l && *l != *n.leader)) return false;
      l = n.leader;
    }
    if (!l || asked < kNodes / 2 + 1 || !v.nodes[*l].reached || v.nodes[*l].leader != *l) return false;
    const double t = std::chrono::duration<double>(v.t - began).count();
    if (r.failover_named < 0) r.failover_named = t;
    if (!v.nodes[*l].holds_ip || !v.ip_answers) return false;
    r.failover = t;
    return true;
  }

  void wait_for_cluster() {
    const auto until = Clock::now() + 180s;
    auto last_nudge = Clock::now() - 1h;
    std::string why = "no observation";
    for (;;) {
      check_cancel();
      View v = next_view();
      auto l = agreed(v);
      if (l && Clock::now() - last_nudge > 15s) {
        if (const pid_t p = cluster->pid(*l); p > 0) ::kill(p, SIGHUP);
        last_nudge = Clock::now();
      }
      auto wrong = counts_wrong(v);
      auto left = leftovers(v, {0, 1, 2, 3});
      Clock::time_point mesh_ok;
      {
        std::lock_guard lk(mu);
        mesh_ok = last_mesh_all_ok;
      }
      if (l && !wrong && !left && v.ip_answers && mesh_ok > Clock::now() - 3s) return;
      why = !l ? "the nodes do not agree on a leader"
            : wrong ? *wrong
            : left ? *left
            : !v.ip_answers ? "the cluster IP does not answer"
                            : "the mesh does not answer through every node";
      if (Clock::now() > until) throw std::runtime_error("the cluster did not settle in 180 s: " + why);
    }
  }
};

// ---------------------------------------------------------------------------

FaultCampaign::FaultCampaign(CampaignOptions opts) {
  if (!opts.print) opts.print = [](const std::string& line) { std::printf("%s\n", line.c_str()), std::fflush(stdout); };
  if (opts.log_root.empty()) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    opts.log_root = fmt::format("/var/log/quarlo-campaign/{}-{}", stamp, ::getpid());
  }
  for (const auto& k : opts.faults) {
    if (std::find(kinds().begin(), kinds().end(), k) == kinds().end()) {
      throw std::runtime_error("unknown fault kind: " + k);
    }
  }
  log_root_ = opts.log_root;
  fs::create_directories(log_root_);
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  impl_ = std::make_unique<Impl>(std::move(opts));
}

FaultCampaign::~FaultCampaign() {
  if (!impl_) return;
  impl_->io_stop = true;
  impl_->io_stop_w = true;
  if (impl_->writer_thread.joinable()) impl_->writer_thread.join();
  if (impl_->reader_thread.joinable()) impl_->reader_thread.join();
  impl_->stop_observer_threads();
  if (impl_->cluster) {
    for (size_t i = 0; i < kNodes; ++i) {
      impl_->flush_iptables(i);
      impl_->sh_quiet(impl_->in_ns(i) + "tc qdisc del dev eth0 root");
    }
  }
  impl_->cluster.reset();
  std::error_code ec;
  if (!impl_->tmp.empty()) fs::remove_all(impl_->tmp, ec);
}

bool FaultCampaign::run() {
  Impl& m = *impl_;
  const auto& o = m.opts;
  std::vector<std::string> pool = o.faults.empty() ? kinds() : o.faults;
  m.say(fmt::format("fault campaign: seed {} rounds {} faults {} (replay: --seed {} --from {} --rounds {}); logs in {}",
                    o.seed, o.rounds, o.faults.empty() ? std::string("all") : fmt::format("{}", fmt::join(pool, ",")),
                    o.seed, o.first_round, o.rounds, log_root_));
  bool ok = true;
  try {
    m.start_cluster();
    m.start_observers();
    m.wait_for_cluster();
    m.say(fmt::format("[{:6.1f}s] cluster up: leader node {}, units placed, mesh answering, storage mounted",
                      m.elapsed(), m.agreed(m.next_view()).value_or(99)));
    for (size_t n = o.first_round; n < o.first_round + o.rounds; ++n) {
      // Each round draws from its own generator: a round replays alone too.
      std::mt19937_64 rng(o.seed * 1000003ull + n);
      RoundResult r = m.round(n, rng, pool);
      ok = ok && r.ok;
      std::string line = fmt::format(
          "[{:6.1f}s] round {} {} {}: {}; failover: leader {}, IP {}; from heal: leader {}, IP {}, units {}, mesh {}; mesh "
          "{} answered, {} failed (+{} via faulted nodes); records {} written, {} verified, {} lost, {} changed; "
          "{} file errors, longest call {:.1f} s",
          m.elapsed(), r.number, r.kind, r.ok ? "ok" : "FAILED", r.detail,
          r.failover_named < 0 ? std::string("-") : fmt::format("{:.1f} s", r.failover_named),
          r.failover < 0 ? std::string("-") : fmt::format("{:.1f} s", r.failover),
          r.from_heal.leader < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.leader),
          r.from_heal.ip < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.ip),
          r.from_heal.units < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.units),
          r.from_heal.mesh < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.mesh), r.mesh_answered,
          r.mesh_failed, r.mesh_failed_faulted, r.records_written, r.records_verified, r.records_lost,
          r.records_changed, r.file_errors, r.longest_file_call);
      for (const auto& v : r.violations) line += "\n          violation: " + v;
      m.say(line);
      rounds_.push_back(std::move(r));
    }
  } catch (const Cancelled&) {
    m.say(fmt::format("[{:6.1f}s] stopped", m.elapsed()));
    ok = false;
  } catch (const std::exception& e) {
    m.say(fmt::format("[{:6.1f}s] campaign FAILED: {}", m.elapsed(), e.what()));
    ok = false;
  }
  m.stop_observer_threads();
  {
    std::lock_guard lk(m.mu);
    peak_rss_ = m.peak_rss;
  }
  for (const auto& l : summary()) m.say(l);
  return ok && rounds_.size() == o.rounds;
}

std::vector<std::string> FaultCampaign::summary() const {
  std::vector<std::string> out;
  size_t failed = 0;
  for (const auto& r : rounds_) failed += !r.ok;
  out.push_back(fmt::format("summary: {} rounds run, {} failed (seed {})", rounds_.size(), failed, impl_->opts.seed));
  struct Figures {
    size_t rounds = 0, failed = 0;
    std::vector<double> named, failover, leader, ip, units, mesh;
    size_t answered = 0, mesh_failed = 0, written = 0, verified = 0, lost = 0, changed = 0;
    double longest = 0;
  };
  std::map<std::string, Figures> by;
  for (const auto& r : rounds_) {
    Figures& f = by[r.kind];
    f.rounds++;
    f.failed += !r.ok;
    auto add = [](std::vector<double>& v, double x) {
      if (x >= 0) v.push_back(x);
    };
    add(f.named, r.failover_named);
    add(f.failover, r.failover);
    add(f.leader, r.from_heal.leader);
    add(f.ip, r.from_heal.ip);
    add(f.units, r.from_heal.units);
    add(f.mesh, r.from_heal.mesh);
    f.answered += r.mesh_answered;
    f.mesh_failed += r.mesh_failed;
    f.written += r.records_written;
    f.verified += r.records_verified;
    f.lost += r.records_lost;
    f.changed += r.records_changed;
    f.longest = std::max(f.longest, r.longest_file_call);
  }
  auto span = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("-");
    double sum = 0;
    for (double x : v) sum += x;
    return fmt::format("{:.1f}/{:.1f}", sum / static_cast<double>(v.size()), *std::max_element(v.begin(), v.end()));
  };
  out.push_back("  kind: rounds (failed); seconds mean/max: failover (leader named everywhere, cluster IP answers); from heal: one leader, cluster IP, units, mesh; "
                "mesh answered/failed; records written/verified/lost/changed; longest file call");
  for (const auto& [kind, f] : by) {
    out.push_back(fmt::format("  {}: {} ({}); {}, {}; {}, {}, {}, {}; {}/{}; {}/{}/{}/{}; {:.1f} s", kind, f.rounds,
                              f.failed, span(f.named), span(f.failover), span(f.leader), span(f.ip), span(f.units), span(f.mesh), f.answered,
                              f.mesh_failed, f.written, f.verified, f.lost, f.changed, f.longest));
  }
  std::string rss = "  largest resident memory (MiB):";
  for (const auto& [who, kib] : peak_rss_) rss += fmt::format(" {} {:.1f};", who, static_cast<double>(kib) / 1024);
  out.push_back(rss);
  return out;
}

}  // namespace testkit
