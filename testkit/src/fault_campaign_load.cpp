// The load kept on the cluster through a fault campaign's round and the
// observers that check it: a mesh request for each unit through every node
// every second, a look at every node every second, and a writer and a reader
// of checksummed records in the shared storage.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "fault_campaign_impl.hpp"

namespace testkit {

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

}  // namespace testkit

namespace testkit::campaign {

namespace fs = std::filesystem;

namespace {

// "{uuid}-i{instance}v{version}", the name a unit's process gets as QUARLO_ID.
std::string instance_id(const json& w) {
  return fmt::format("{}-i{}v{}", w.value("unit_uuid", ""), w.value("instance", uint64_t(0)),
                     w.value("version", uint64_t(0)));
}

// One HTTP/1.1 GET with a Host header; the status and body, or nothing.
std::optional<std::pair<int, std::string>> http_get(const std::string& ip, uint16_t port,
                                                    const std::string& host,
                                                    std::chrono::milliseconds limit) {
  auto reply = testkit::http_exchange(
      ip, port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", limit);
  if (!reply) return std::nullopt;
  auto head_end = reply->find("\r\n\r\n");
  if (head_end == std::string::npos || reply->rfind("HTTP/1.", 0) != 0 || reply->size() < 12)
    return std::nullopt;
  return std::make_pair(std::atoi(reply->substr(9, 3).c_str()), reply->substr(head_end + 4));
}

std::optional<Answer> parse_answer(const std::string& body) {
  const std::string tag = "hello from node ";
  auto at = body.find(tag);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + tag.size();
  Answer a;
  if (i >= body.size() || !std::isdigit(static_cast<unsigned char>(body[i]))) return std::nullopt;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
    a.node = a.node * 10 + size_t(body[i++] - '0');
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

}  // namespace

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

std::string exe_name(pid_t pid) {
  std::error_code ec;
  std::string p = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
  if (auto at = p.find(" (deleted)"); at != std::string::npos) p.resize(at);
  return p;
}

namespace {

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

Runner::NodeView Runner::look_at(size_t i, bool skip_network) {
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
  if (auto s = cluster->request(i, "get_node_stats", json::object(), i, 2500ms);
      s && (*s).contains("stats")) {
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

void Runner::sample_once() {
  const auto began = Clock::now();
  std::set<size_t> skip;
  {
    std::lock_guard lk(mu);
    skip = unreachable;
  }
  std::vector<std::future<NodeView>> f;
  for (size_t i = 0; i < kNodes; ++i) {
    f.push_back(
        std::async(std::launch::async, [this, i, s = skip.count(i) > 0] { return look_at(i, s); }));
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
      if (left != left_over_ip.end() &&
          (!v.nodes[i].holds_ip || v.t - left->second >= kStartAllowance)) {
        left_over_ip.erase(left);
        left = left_over_ip.end();
      }
      if (v.nodes[i].holds_ip && left == left_over_ip.end()) holders.push_back(i);
    }
  }
  if (self_leaders.size() > 1) {
    violate("two-leaders",
            fmt::format("nodes {} each name themselves leader", node_list(self_leaders)));
  }
  if (holders.size() > 1) {
    violate("two-ip", fmt::format("nodes {} each hold the cluster IP {}", node_list(holders),
                                  Cluster::kClusterIp));
  }
  bool hold;
  {
    std::lock_guard lk(mu);
    hold = counts_must_hold;
  }
  const bool complete =
      std::all_of(v.nodes.begin(), v.nodes.end(), [](const NodeView& n) { return n.stats; });
  if (hold && complete) {
    if (auto why = counts_wrong(v))
      violate("counts-moved", "units moved during a fault that should leave them: " + *why);
  }
  // A file call that does not return.
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  for (auto* started : {&writer_call_started, &reader_call_started}) {
    const int64_t s = started->load();
    if (s > 0 && now_ns - s > 20'000'000'000) {
      violate("file-hang",
              fmt::format("a file call on node {} has not returned for {:.0f} s",
                          started == &writer_call_started ? writer : reader, (now_ns - s) / 1e9));
    }
  }
  std::lock_guard lk(mu);
  last_view = std::move(v);
  ++views;
}

// Why the units are not at their counts in `v`, or nothing when they are
// (every node reached with its statistics).
std::optional<std::string> Runner::counts_wrong(const View& v) const {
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
      return fmt::format("node {} runs {} of {} instance(s) of the per-node unit (1 wanted)", i,
                         get(n.running, kEach), get(n.present, kEach));
    }
    size_t present = 0, running = 0;
    for (const auto& [u, c] : n.present) present += c;
    for (const auto& [u, c] : n.running) running += c;
    const size_t procs = get(n.programs, "unit");
    if (procs > present || procs < running) {
      return fmt::format("node {} has {} unit process(es) for {} instance(s), {} of them running",
                         i, procs, present, running);
    }
  }
  if (hello_running != kHelloCount || hello_present != kHelloCount) {
    return fmt::format("{} of {} instance(s) of the per-cluster unit run ({} wanted)",
                       hello_running, hello_present, kHelloCount);
  }
  return std::nullopt;
}

void Runner::mesh_once() {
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
      for (const auto& [unit, host] :
           {std::pair{kHello, kHelloHost}, std::pair{kEach, kEachHost}}) {
        One o{i, unit, std::nullopt, Clock::now(), {}};
        if (auto r = http_get(Cluster::node_ip(i), 80, host, 2500ms); r && r->first == 200)
          o.answer = parse_answer(r->second);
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
    if (!o.answer)
      failing += fmt::format("{}{} via node {}", failing.empty() ? "" : ", ",
                             o.unit == kHello ? kHelloHost : kEachHost, o.via);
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

void Runner::start_observers() {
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
void Runner::stop_observer_threads() {
  stop_observers = true;
  if (sampler.joinable()) sampler.join();
  if (mesher.joinable()) mesher.join();
}

// Answers must come from an instance of the unit asked for that the
// answering node listed about then.
void Runner::check_mesh_answers() {
  std::lock_guard lk(mu);
  for (const auto& a : mesh_asks) {
    if (!a.answer) continue;
    if (a.answer->id.rfind(a.unit, 0) != 0) {
      violations.push_back(fmt::format("the mesh of node {} answered for unit {} from instance {}",
                                       a.via, a.unit, a.answer->id));
      return;
    }
    // Judged only when the node was looked at about then.
    if (a.answer->node >= kNodes) {
      violations.push_back(
          fmt::format("the mesh of node {} was answered by node {}", a.via, a.answer->node));
      return;
    }
    if (listed_about_then(listed[a.answer->node], a.answer->id, a.t, a.done) == false) {
      violations.push_back(
          fmt::format("the mesh of node {} was answered by instance {} on node {}, which that node "
                      "did not list within 3 s of the answer",
                      a.via, a.answer->id, a.answer->node));
      return;
    }
  }
}

void Runner::writer_loop() {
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
void Runner::reader_loop() {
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
              fmt::format("record {} of {} (file size {}, {} expected) reads \"{}\", not \"{}\"", k,
                          t.slots, data.size(), model.size(), got, wanted);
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

void Runner::start_io(size_t round, size_t w, size_t r) {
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
void Runner::finish_io() {
  auto unstick = [this](size_t node, const char* who) {
    violate(
        std::string("file-stuck-") + who,
        fmt::format(
            "the {}'s file call on node {} still blocked 40 s after the round; quarlofuse killed",
            who, node));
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

}  // namespace testkit::campaign
