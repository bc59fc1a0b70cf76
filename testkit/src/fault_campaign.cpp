// The fault campaign: the cluster set up, the rounds (a fault injected, held,
// healed, and the cluster's recovery timed) and their report.

#include "testkit/fault_campaign.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "fault_campaign_impl.hpp"
#include "testkit/test_certs.hpp"

namespace testkit::campaign {

namespace fs = std::filesystem;

// Joins the indices for messages: {0, 2} gives "0,2", and an empty list gives "none" rather than a
// blank.
std::string node_list(const std::vector<size_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out.empty() ? "none" : out;
}

json Runner::units() const {
  const std::string app = opts.build_dir + "/testbin/quarlo-sample-app";
  auto unit = [&](const char* uuid, const char* name, uint64_t per_cluster, uint64_t per_node,
                  const char* host) {
    std::string re = host;
    // Escapes each dot for the hostname pattern. The search resumes two places on, past the
    // inserted backslash and the dot it now precedes; from one place on it would find the same dot
    // again and loop for ever.
    for (size_t at = re.find('.'); at != std::string::npos; at = re.find('.', at + 2))
      re.insert(at, "\\");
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
  // The two units cover both placement rules: hello has a count for the whole cluster and 0 per
  // node, each has one instance per node and 0 per cluster.
  return json::array(
      {unit(kHello, "hello", kHelloCount, 0, kHelloHost), unit(kEach, "each", 0, 1, kEachHost)});
}

void Runner::script_hub_ok() {
  // Needs web_access_defaults, so start_cluster() fills that before its call here.
  cluster->hub().script("c_get_cluster_cfg",
                        TestHub::ok({{"default_web_access", web_access_defaults},
                                     {"container_cfg", {{"images_on_shared", false}}}}));
  cluster->hub().script("c_get_cluster_units",
                        TestHub::ok({{"units", units()}, {"should_reboot", false}}));
}
// Gives both calls the same reply, so a failing hub looks alike whichever of the two a node makes;
// script_hub_ok() puts the normal answers back.
void Runner::script_hub(const json& reply) {
  cluster->hub().script("c_get_cluster_cfg", reply);
  cluster->hub().script("c_get_cluster_units", reply);
}

void Runner::start_cluster() {
  std::string t = (fs::temp_directory_path() / "quarlo-campaign-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in place, hence the mutable string. tmp is set
  // after success, so the destructor has a directory to remove only if one was made.
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  tmp = t;
  ClusterOptions o;
  o.nodes = kNodes;
  o.time_scale = opts.time_scale;
  o.log_root = opts.log_root;
  o.path_dirs = {opts.build_dir + "/bin", opts.build_dir + "/testbin"};
  o.idle_cpu = true;
  const std::string bs_root = tmp + "/blockserver";
  // bs_root is captured by value, so the callback does not depend on this function's local. Each
  // node's configuration names all the nodes as storage servers but gives a block server path of
  // its own.
  o.edit_cfg = [bs_root](size_t i, json& cfg) {
    cfg["cluster"]["shared_storage"] = {{"type", "quarlofs"}};
    for (size_t j = 0; j < kNodes; ++j) cfg["node" + std::to_string(j)]["is_storage_server"] = true;
    cfg["blockserver"] = {{"engine", "rocksdb"}, {"path", bs_root + "/node" + std::to_string(i)}};
  };
  cluster = std::make_unique<Cluster>(o);
  // The test block server keeps a trace of every request unless told not to.
  for (size_t i = 0; i < kNodes; ++i) {
    // The directory must exist before the stream opens the control file in it, and both must be
    // there before start_all(). block_server_control() builds its path from tmp, which is why tmp
    // is set earlier.
    fs::create_directories(bs_root + "/node" + std::to_string(i));
    std::ofstream(block_server_control(i)) << kQuietBlockServer;
  }
  const std::string url = cluster->hub().https_url();  // https://IP:PORT/
  const auto colon = url.rfind(':');
  hub_ip = url.substr(8, colon - 8);
  hub_port = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
  const TestCertificates certs = make_test_certificates();
  web_access_defaults = {{"allow_http", true},
                         {"http_port", 80},
                         {"https_port", 443},
                         {"http_client_max", 256},
                         {"https_client_max", 256},
                         {"ssl_cert", certs.server_cert_pem},
                         {"ssl_key", certs.server_key_pem}};
  script_hub_ok();
  cluster->start_all();
}

// Waits for the next observation after now.
// The next sample, or the last one when `by` comes first.
Runner::View Runner::next_view(std::optional<Clock::time_point> by) {
  // The counter, not the view's content, tells a new sample from the old one, since two samples in
  // a row can be equal.
  size_t seen;
  {
    std::lock_guard lk(mu);
    seen = views;
  }
  // When no sample comes within 15 s, or `by` has passed, the caller gets the previous view again
  // and no error. A caller that needs a fresh one has to look at the view's own times.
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

// Strict agreement: one node unreached or without a leader is enough for no result. Leaders 1, 1,
// 1, 1 give 1, while 1, 1, 2, 1 give nothing, and so does a view without nodes. failover_done()
// has a looser rule for use during a fault.
std::optional<size_t> Runner::agreed(const View& v) const {
  std::optional<size_t> l;
  for (const auto& n : v.nodes) {
    if (!n.reached || !n.leader) return std::nullopt;
    if (l && *l != *n.leader) return std::nullopt;
    l = n.leader;
  }
  return l;
}

std::optional<std::string> Runner::leftovers(const View& v,
                                             const std::vector<size_t>& nodes) const {
  // Returns the text of the first deviation found, or nothing when each program runs exactly once
  // and the storage is mounted once. A second process left by an earlier daemon is reported just
  // as a missing one is.
  for (size_t i : nodes) {
    const NodeView& n = v.nodes[i];
    for (const char* p : {"quarlod", "quarlofuse", "block server"}) {
      auto it = n.programs.find(p);
      // A program absent from the map counts as 0 processes.
      const size_t c = it == n.programs.end() ? 0 : it->second;
      if (c != 1) return fmt::format("node {} runs {} {} process(es)", i, c, p);
    }
    if (n.mounts != 1)
      return fmt::format("node {} has {} file system mounts at {}", i, n.mounts, mount_point(i));
  }
  return std::nullopt;
}

RoundResult Runner::round(size_t number, std::mt19937_64& rng,
                          const std::vector<std::string>& pool) {
  RoundResult r;
  r.number = number;
  // Drawn even when the kinds go in order, so the later draws for the writer, the reader and the
  // fault are the same in both modes. In order, round 4 with a pool of 3 kinds takes index 1.
  const size_t drawn = rng() % pool.size();
  r.kind = pool[opts.in_order ? number % pool.size() : drawn];
  const auto began = Clock::now();
  {
    // The round's shared state is reset in one locked step, so no observer taking mu sees half of
    // it. Opening the round also makes violate() record again; it drops reports while round_open
    // is false.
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
  // The offset from the writer is 1 to 3, so the reader is on another node: with w = 3 and a draw
  // of 0 the reader is node (3 + 1 + 0) % 4 = 0.
  const size_t rd = (w + 1 + rng() % (kNodes - 1)) % kNodes;
  io_stop_w = false;
  start_io(number, w, rd);
  // The load runs for two seconds and one more view is awaited before the fault, so the fault
  // meets a file load already under way.
  sleep_for(2s);
  next_view();
  Fault f = inject(r.kind, rng);
  // A SIGKILLed daemon can take seconds to be reaped (a call into the
  // shared storage it was in finishes first): looks begun before the fault
  // is fully set may still show the old leader, while failover counts from
  // its first step.
  const auto fault_at = Clock::now();
  r.detail = f.detail + fmt::format("; writer node {}, reader node {}", w, rd);
  if (fault_at - f.began > 1s)
    r.detail += fmt::format(" (the fault took {:.1f} s to set)", seconds_since(f.began));
  // A leader's death: until the others agree on a new one that holds the answering cluster IP.
  bool failed_over = false;
  // The hold runs from the end of the injection, the failover figures from its first harmful step.
  // A fault that takes 3 s to set and holds for 10 s is thus healed 13 s after f.began.
  const auto hold_until = fault_at + f.hold;
  // The heal comes on time: a sample of a slow node can take seconds, and a
  // service manager restarts a dead daemon within a fraction of one.
  while (Clock::now() < hold_until) {
    View v = next_view(hold_until);
    if (f.leader_death && !failed_over) failed_over = failover_done(v, f.began, fault_at, r);
  }
  heal(f);
  {
    // Done after heal(), so that nodes whose cable was out are asked again once they can answer.
    // faulted stays filled for now: mesh failures through those nodes remain excused during
    // recovery.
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
  // At time scale 1 the limit is 60 s for a hub pass, twice node 3's silence limit of 19 s, and 20
  // s more: 118 s.
  while (!done && Clock::now() < healed + limit) {
    View v = next_view();
    // A failover that was not complete during the hold may still complete here, and is still timed
    // from f.began.
    if (f.leader_death && !failed_over) failed_over = failover_done(v, f.began, fault_at, r);
    const double t = seconds_since(healed);
    auto l = agreed(v);
    // A negative figure means not seen yet. Each from_heal figure keeps the first time its
    // condition held, even if the condition is lost again later.
    if (r.from_heal.leader < 0 && l && v.nodes[*l].leader == *l) r.from_heal.leader = t;
    size_t holders = 0;
    // Adds up booleans. Both 0 holders and 2 fail the test below, as an address held twice can
    // still answer.
    for (const auto& n : v.nodes) holders += n.holds_ip;
    if (r.from_heal.ip < 0 && l && v.ip_answers && holders == 1 && v.nodes[*l].holds_ip)
      r.from_heal.ip = t;
    auto wrong = counts_wrong(v);
    if (r.from_heal.units < 0 && !wrong) r.from_heal.units = t;
    Clock::time_point mesh_ok;
    std::string mesh_failing;
    {
      std::lock_guard lk(mu);
      mesh_ok = last_mesh_all_ok;
      mesh_failing = last_mesh_failing;
    }
    // A full mesh cycle from before the heal proves nothing about recovery, so its time must be
    // later than healed. The figure uses the cycle's own time, not the later moment this loop read
    // it.
    if (r.from_heal.mesh < 0 && mesh_ok > healed)
      r.from_heal.mesh = std::chrono::duration<double>(mesh_ok - healed).count();
    auto left = leftovers(v, {0, 1, 2, 3});
    // Having once recovered is not enough: the counts, the processes and mounts, the agreed leader
    // and its sole hold on the address must also be right in this same view. A unit lost again
    // keeps the loop going.
    done = r.from_heal.leader >= 0 && r.from_heal.ip >= 0 && !wrong && r.from_heal.mesh >= 0 &&
           !left && l && v.nodes[*l].holds_ip && holders == 1;
    // The first failing condition names the reason, starting with the leader. The text is replaced
    // on each pass, so the report tells the state at the last view.
    why_not = !l                     ? "the nodes do not agree on a leader"
              : holders != 1         ? fmt::format("{} nodes hold the cluster IP", holders)
              : !v.ip_answers        ? "the cluster IP does not answer"
              : wrong                ? *wrong
              : r.from_heal.mesh < 0 ? "the mesh gives no answer for " + mesh_failing
              : left                 ? *left
                                     : "";
  }
  {
    // Healed and settled (or given up on): every mesh failure counts from here.
    std::lock_guard lk(mu);
    faulted.clear();
  }
  if (!done) {
    // violate() takes mu itself, so it is called outside the locked blocks in this method; mu is
    // not recursive and a call under it would deadlock.
    violate("not-recovered", fmt::format("{:.0f} s after healing: {}",
                                         std::chrono::duration<double>(limit).count(), why_not));
    // Leave the next round a settled cluster if it settles at all.
    Cluster::wait_until([&] { return !counts_wrong(next_view()); }, 60s);
  }
  if (f.leader_death && !failed_over)
    violate("no-failover", "no new leader holding the answering cluster IP");
  // The load has to be finished before acked, verified, lost and changed are read, or the figures
  // below would not belong together.
  finish_io();
  check_mesh_answers();
  // Rounds up, so a partial last record counts as one: 130 bytes give (130 + 63) / 64 = 3 records.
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
      // Copied out under the lock and reported after its release, because violate() locks mu
      // again. Clearing it keeps this reading out of a later round's report.
      std::lock_guard lk(mu);
      first = bad_record;
      bad_record.clear();
    }
    violate("records",
            fmt::format(
                "{} acknowledged record(s) lost and {} changed of {} (file {}, read on node {}){}",
                lost.load(), changed.load(), r.records_written, file_name(), reader,
                first.empty() ? "" : ": " + first));
  }
  if (r.longest_file_call > 20) {
    violate("file-hang", fmt::format("a file call took {:.1f} s", r.longest_file_call));
  }
  // A tighter limit for this kind, under a key of its own: a call of 15 s breaks this one alone, a
  // call of 25 s breaks both.
  if (r.kind == "bs-two-down" && r.longest_file_call > 10) {
    violate("bs-two-down-slow", fmt::format("with two block servers down a file call took {:.1f} s",
                                            r.longest_file_call));
  }
  {
    std::lock_guard lk(mu);
    // Closing the round and copying its results share one lock, so no observer can add a violation
    // in between. Checks that report through violate() must come before this point.
    round_open = false;
    r.violations = violations;
    r.mesh_answered = mesh_answered;
    r.mesh_failed = mesh_failed;
    r.mesh_failed_faulted = mesh_failed_faulted;
  }
  // Violations alone decide the result; r.file_errors is reported but does not fail the round
  // here.
  r.ok = r.violations.empty();
  r.seconds = seconds_since(began);
  return r;
}

// One leader named by every node that runs and is reachable, itself among
// them, holding the cluster IP that answers. The old leader may win again
// when only its daemon died.
bool Runner::failover_done(const View& v, Clock::time_point began, Clock::time_point fault_at,
                           RoundResult& r) {
  // A look begun before the fault still shows the old leader: a daemon
  // restarted within half a second is back before the next one.
  if (v.began < fault_at) return false;
  std::optional<size_t> l;
  size_t asked = 0;
  for (size_t i = 0; i < kNodes; ++i) {
    const auto& n = v.nodes[i];
    // Nodes cut off or with a dead daemon have no say, unlike in agreed(), since a fault may still
    // be in force.
    if (!n.asked || !n.reached) continue;
    asked++;
    if (!n.leader || (l && *l != *n.leader)) return false;
    l = n.leader;
  }
  // With 4 nodes at least 3 must have answered, so a minority that agrees among itself does not
  // pass. The named leader must be one of them and name itself, which rules out a dead leader the
  // others still name.
  if (!l || asked < kNodes / 2 + 1 || !v.nodes[*l].reached || v.nodes[*l].leader != *l)
    return false;
  // Uses the view's time, so the delay until this check is not counted. The two stages are kept
  // apart: agreement at 12 s with the address answering at 14 s gives failover_named 12 and
  // failover 14.
  const double t = std::chrono::duration<double>(v.t - began).count();
  if (r.failover_named < 0) r.failover_named = t;
  if (!v.nodes[*l].holds_ip || !v.ip_answers) return false;
  r.failover = t;
  return true;
}

void Runner::wait_for_cluster() {
  const auto until = Clock::now() + 180s;
  // Set an hour back so that the first agreed leader is signalled at once, and then at most every
  // 15 s.
  auto last_nudge = Clock::now() - 1h;
  std::string why = "no observation";
  for (;;) {
    check_cancel();
    View v = next_view();
    auto l = agreed(v);
    if (l && Clock::now() - last_nudge > 15s) {
      // The check on p matters: kill() with 0 or -1 would signal a whole process group or every
      // process it may reach.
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
    // There is no heal to compare with here, so the mesh result is judged by age: a full cycle
    // must lie within the last 3 s.
    if (l && !wrong && !left && v.ip_answers && mesh_ok > Clock::now() - 3s) return;
    why = !l              ? "the nodes do not agree on a leader"
          : wrong         ? *wrong
          : left          ? *left
          : !v.ip_answers ? "the cluster IP does not answer"
                          : "the mesh does not answer through every node";
    // Tested after the settled check, so a view that shows a settled cluster still counts when the
    // limit has just passed. The exception ends the campaign in run().
    if (Clock::now() > until)
      throw std::runtime_error("the cluster did not settle in 180 s: " + why);
  }
}

}  // namespace testkit::campaign

namespace testkit {

namespace fs = std::filesystem;

FaultCampaign::FaultCampaign(CampaignOptions opts) {
  if (!opts.print)
    opts.print = [](const std::string& line) {
      // Flushed after each line so that progress shows at once when the output goes to a pipe or a
      // file.
      std::printf("%s\n", line.c_str()), std::fflush(stdout);
    };
  if (opts.log_root.empty()) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    // The process id keeps apart two campaigns started within the same second.
    opts.log_root = fmt::format("/var/log/quarlo-campaign/{}-{}", stamp, ::getpid());
  }
  // Unknown names are refused before a directory is made or a cluster started. An empty list
  // passes and stands for all kinds in run().
  for (const auto& k : opts.faults) {
    if (std::find(kinds().begin(), kinds().end(), k) == kinds().end()) {
      throw std::runtime_error("unknown fault kind: " + k);
    }
  }
  // Copied now because opts is moved into impl_ at the end.
  log_root_ = opts.log_root;
  fs::create_directories(log_root_);
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  impl_ = std::make_unique<Impl>(std::move(opts));
}

FaultCampaign::~FaultCampaign() {
  if (!impl_) return;
  // A round ended by an exception skips finish_io() and can leave the load threads running. Both
  // flags are set before the joins, as destroying a thread that is still joinable would terminate
  // the program.
  impl_->io_stop = true;
  impl_->io_stop_w = true;
  if (impl_->writer_thread.joinable()) impl_->writer_thread.join();
  if (impl_->reader_thread.joinable()) impl_->reader_thread.join();
  // Also called at the end of run(), so it has to bear a second call, and one with no observers
  // started.
  impl_->stop_observer_threads();
  if (impl_->cluster) {
    for (size_t i = 0; i < campaign::kNodes; ++i) {
      impl_->flush_iptables(i);
      // Run quietly, since the command fails on a node that has no such queue rule to delete.
      impl_->sh_quiet(impl_->in_ns(i) + "tc qdisc del dev eth0 root");
    }
  }
  // The cluster goes before its directory, which holds the block servers' data. The error_code
  // form of remove_all() reports failures without throwing out of the destructor.
  impl_->cluster.reset();
  std::error_code ec;
  if (!impl_->tmp.empty()) fs::remove_all(impl_->tmp, ec);
}

bool FaultCampaign::run() {
  Impl& m = *impl_;
  const auto& o = m.opts;
  std::vector<std::string> pool = o.faults.empty() ? kinds() : o.faults;
  m.say(
      fmt::format("fault campaign: seed {} rounds {} faults {} (replay: --seed {} --from {} "
                  "--rounds {}); logs in {}",
                  o.seed, o.rounds,
                  o.faults.empty() ? std::string("all") : fmt::format("{}", fmt::join(pool, ",")),
                  o.seed, o.first_round, o.rounds, log_root_));
  bool ok = true;
  try {
    m.start_cluster();
    m.start_observers();
    m.wait_for_cluster();
    // 99 is printed if the nodes no longer agree in the view taken just after the wait.
    m.say(fmt::format(
        "[{:6.1f}s] cluster up: leader node {}, units placed, mesh answering, storage mounted",
        m.elapsed(), m.agreed(m.next_view()).value_or(99)));
    // Round numbers are absolute: from 7 with 3 rounds runs 7, 8 and 9. Seed 5 and round 2 seed
    // the generator with 5 * 1000003 + 2 = 5000017, whatever ran before. A replay also needs the
    // same fault list, as the kind is drawn by index.
    for (size_t n = o.first_round; n < o.first_round + o.rounds; ++n) {
      // Each round draws from its own generator: a round replays alone too.
      std::mt19937_64 rng(o.seed * 1000003ull + n);
      RoundResult r = m.round(n, rng, pool);
      // A failed round does not stop the campaign; it only settles the final result.
      ok = ok && r.ok;
      std::string line = fmt::format(
          "[{:6.1f}s] round {} {} {}: {}; failover: leader {}, IP {}; from heal: leader {}, IP {}, "
          "units {}, mesh {}; mesh "
          "{} answered, {} failed (+{} via faulted nodes); records {} written, {} verified, {} "
          "lost, {} changed; "
          "{} file errors, longest call {:.1f} s",
          m.elapsed(), r.number, r.kind, r.ok ? "ok" : "FAILED", r.detail,
          r.failover_named < 0 ? std::string("-") : fmt::format("{:.1f} s", r.failover_named),
          r.failover < 0 ? std::string("-") : fmt::format("{:.1f} s", r.failover),
          r.from_heal.leader < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.leader),
          r.from_heal.ip < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.ip),
          r.from_heal.units < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.units),
          r.from_heal.mesh < 0 ? std::string("-") : fmt::format("{:.1f} s", r.from_heal.mesh),
          r.mesh_answered, r.mesh_failed, r.mesh_failed_faulted, r.records_written,
          r.records_verified, r.records_lost, r.records_changed, r.file_errors,
          r.longest_file_call);
      for (const auto& v : r.violations) line += "\n          violation: " + v;
      m.say(line);
      // Moves r away, so it must come after the report line is built.
      rounds_.push_back(std::move(r));
    }
  } catch (const campaign::Cancelled&) {
    // Cancelled derives from std::runtime_error, so its handler must stand before the one for
    // std::exception.
    m.say(fmt::format("[{:6.1f}s] stopped", m.elapsed()));
    ok = false;
  } catch (const std::exception& e) {
    m.say(fmt::format("[{:6.1f}s] campaign FAILED: {}", m.elapsed(), e.what()));
    ok = false;
  }
  m.stop_observer_threads();
  {
    std::lock_guard lk(m.mu);
    // summary() reads this copy, so it is taken before the summary is printed and after the
    // observers have stopped.
    peak_rss_ = m.peak_rss;
  }
  for (const auto& l : summary()) m.say(l);
  // rounds_ is not cleared here, so the comparison suits one run per object.
  return ok && rounds_.size() == o.rounds;
}

std::vector<std::string> FaultCampaign::summary() const {
  std::vector<std::string> out;
  size_t failed = 0;
  for (const auto& r : rounds_) failed += !r.ok;
  out.push_back(fmt::format("summary: {} rounds run, {} failed (seed {})", rounds_.size(), failed,
                            impl_->opts.seed));
  struct Figures {
    size_t rounds = 0, failed = 0;
    std::vector<double> named, failover, leader, ip, units, mesh;
    size_t answered = 0, mesh_failed = 0, written = 0, verified = 0, lost = 0, changed = 0;
    double longest = 0;
  };
  // An ordered map, so the summary lists the kinds by name.
  std::map<std::string, Figures> by;
  for (const auto& r : rounds_) {
    Figures& f = by[r.kind];
    f.rounds++;
    f.failed += !r.ok;
    // Drops the negative figures of rounds that did not reach a state. Means therefore cover the
    // rounds that did: 4, -1 and 6 give 5.0/6.0.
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
    // Without values there is no mean, and max_element() would return the end iterator, which must
    // not be read.
    if (v.empty()) return std::string("-");
    double sum = 0;
    for (double x : v) sum += x;
    return fmt::format("{:.1f}/{:.1f}", sum / static_cast<double>(v.size()),
                       *std::max_element(v.begin(), v.end()));
  };
  out.push_back(
      "  kind: rounds (failed); seconds mean/max: failover (leader named everywhere, cluster IP "
      "answers); from heal: one leader, cluster IP, units, mesh; "
      "mesh answered/failed; records written/verified/lost/changed; longest file call");
  for (const auto& [kind, f] : by) {
    out.push_back(fmt::format("  {}: {} ({}); {}, {}; {}, {}, {}, {}; {}/{}; {}/{}/{}/{}; {:.1f} s",
                              kind, f.rounds, f.failed, span(f.named), span(f.failover),
                              span(f.leader), span(f.ip), span(f.units), span(f.mesh), f.answered,
                              f.mesh_failed, f.written, f.verified, f.lost, f.changed, f.longest));
  }
  std::string rss = "  largest resident memory (MiB):";
  for (const auto& [who, kib] : peak_rss_)
    rss += fmt::format(" {} {:.1f};", who, static_cast<double>(kib) / 1024);
  out.push_back(rss);
  return out;
}

}  // namespace testkit
