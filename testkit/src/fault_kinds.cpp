// The fault campaign's fault kinds: one table row each, with the steps that
// inject the fault and heal it.

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "fault_campaign_impl.hpp"
#include "testkit/test_hub.hpp"

namespace testkit::campaign {

namespace {

// SIGKILL of a node's daemon, restarted as a service manager would.
void inject_kill_daemon(Injection& in, const FaultKind& k) {
  Fault& f = in.f;
  const size_t leader = in.leader;
  const size_t n = k.target == FaultKind::Leader ? leader : in.pick(in.followers);
  // A service manager restarts a dead daemon within a fraction of a second.
  const auto down = std::chrono::milliseconds(static_cast<long long>(in.uniform(100, 500)));
  in.set_fault({n}, false, false);
  f.leader_death = n == leader;
  in.m.cluster->kill(n);
  // The daemon's children outlive it (its block server keeps the port, its
  // units run on unknown to the next daemon): a service manager stops what
  // is left of the service before it starts the daemon again.
  for (pid_t p : in.m.netns_pids(n)) ::kill(p, SIGKILL);
  f.detail = fmt::format(
      "node {} ({}) daemon SIGKILLed, the rest of its service killed, restarted after {:.1f} s", n,
      n == leader ? "leader" : "follower", down.count() / 1000.0);
  f.hold = down;
  f.restarted = {n};
  f.node = n;
}
void heal_kill_daemon(Runner& m, const Fault& f) {
  m.cluster->start(f.node);
  std::lock_guard lk(m.mu);
  m.left_over_ip[f.node] = Clock::now();
}

void inject_host_down(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  const size_t n = in.leader;
  const auto down = std::chrono::milliseconds(static_cast<long long>(
      in.uniform(1.0, 3.0) * static_cast<double>(in.m.silence_limit(kNodes - 1).count())));
  in.set_fault({n}, true, false);
  f.leader_death = true;
  in.m.cluster->kill(n);
  in.m.cluster->link_down(n);
  for (pid_t p : in.m.netns_pids(n)) ::kill(p, SIGKILL);
  f.detail =
      fmt::format("leader node {}'s machine died (every process, its cable), back after {:.1f} s",
                  n, down.count() / 1000.0);
  f.hold = down;
  f.restarted = {n};
  f.node = n;
}
void heal_host_down(Runner& m, const Fault& f) {
  // A machine that boots has none of its old addresses.
  m.sh_quiet("ip -n " + m.cluster->netns(f.node) + " addr del " + std::string(Cluster::kClusterIp) +
             "/32 dev eth0");
  m.cluster->link_up(f.node);
  m.cluster->start(f.node);
}

void inject_kill_blockserver(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  const size_t n = in.pick(in.all);
  in.set_fault({}, false, true);
  auto pids = in.m.program_pids(n, "vuvizezedaduvaved");
  for (pid_t p : pids) ::kill(p, SIGKILL);
  f.detail = fmt::format("node {}'s block server SIGKILLed ({} process)", n, pids.size());
  f.hold = 6s;
}

void inject_kill_quarlofuse(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  const size_t writer = in.m.writer, reader = in.m.reader;
  const size_t n = in.pick({writer, reader, in.pick(in.all)});
  in.set_fault({}, false, true);
  auto pids = in.m.program_pids(n, "quarlofuse");
  for (pid_t p : pids) ::kill(p, SIGKILL);
  f.detail = fmt::format("quarlofuse SIGKILLed on node {} ({}; {} process)", n,
                         n == writer   ? "the writer's"
                         : n == reader ? "the reader's"
                                       : "neither writer nor reader",
                         pids.size());
  f.hold = 6s;
}

// A process restarted by its daemon heals itself.
void heal_nothing(Runner&, const Fault&) {}

void inject_cut(Injection& in, const FaultKind& k) {
  Fault& f = in.f;
  const size_t leader = in.leader;
  const size_t n = k.target == FaultKind::Leader
                       ? leader
                       : in.pick(k.target == FaultKind::Follower ? in.followers : in.all);
  const double limit = static_cast<double>(in.m.silence_limit(0).count());
  const auto down = std::chrono::milliseconds(static_cast<long long>(
      in.uniform(k.lo, k.hi) * static_cast<double>(in.m.silence_limit(k.limit_of).count())));
  in.set_fault({n}, true, false);
  f.leader_death = k.target == FaultKind::Leader;
  in.m.cluster->link_down(n);
  f.detail = fmt::format("node {} ({}) cut off for {:.1f} s (silence limits {:.1f}-{:.1f} s)", n,
                         n == leader ? "leader" : "follower", down.count() / 1000.0, limit / 1000.0,
                         in.m.silence_limit(kNodes - 1).count() / 1000.0);
  f.hold = down;
  f.node = n;
}
void heal_cut(Runner& m, const Fault& f) {
  m.cluster->link_up(f.node);
}

void inject_split(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  std::vector<size_t> order = in.all;
  std::shuffle(order.begin(), order.end(), in.rng);
  std::vector<size_t> a{order[0], order[1]}, b{order[2], order[3]};
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  in.set_fault(in.all, false, false);
  for (const auto& [side, other] : {std::pair{a, b}, std::pair{b, a}}) {
    for (size_t i : side) {
      for (size_t j : other) {
        in.m.iptables(i, "-A INPUT -s " + Cluster::node_ip(j) + " -j DROP");
        in.m.iptables(i, "-A OUTPUT -d " + Cluster::node_ip(j) + " -j DROP");
      }
    }
  }
  const auto down = std::chrono::milliseconds(static_cast<long long>(
      in.uniform(1.5, 3.0) * static_cast<double>(in.m.silence_limit(kNodes - 1).count())));
  f.detail = fmt::format("nodes {} and {} split apart for {:.1f} s (leader was {})", node_list(a),
                         node_list(b), down.count() / 1000.0, in.leader);
  f.hold = down;
}
void heal_every_firewall(Runner& m, const Fault&) {
  for (size_t i = 0; i < kNodes; ++i) m.flush_iptables(i);
}

void inject_slow_links(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  in.set_fault({}, false, false);
  for (size_t i = 0; i < kNodes; ++i) {
    in.m.sh(in.m.in_ns(i) + "tc qdisc add dev eth0 root tbf rate 2mbit burst 16kbit latency 400ms");
    in.m.iptables(i, "-A INPUT -i eth0 -m statistic --mode random --probability 0.05 -j DROP");
  }
  if (const pid_t p = in.m.cluster->pid(in.leader); p > 0) ::kill(p, SIGHUP);
  f.detail = "every link at 2 Mbit/s losing 5 % of its packets for 10 s, a hub pass asked for";
  f.hold = 10s;
}
void heal_slow_links(Runner& m, const Fault&) {
  for (size_t i = 0; i < kNodes; ++i) {
    m.sh_quiet(m.in_ns(i) + "tc qdisc del dev eth0 root");
    m.flush_iptables(i);
  }
}

void inject_bs_stall(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  const size_t n = in.pick(in.all);
  in.set_fault({}, false, true);
  auto pids = in.m.program_pids(n, "vuvizezedaduvaved");
  for (pid_t p : pids) ::kill(p, SIGSTOP);
  f.detail = fmt::format("node {}'s block server stopped answering for 30 s (SIGSTOP)", n);
  f.hold = 30s;
  f.pids = pids;
}
void heal_bs_stall(Runner&, const Fault& f) {
  for (pid_t p : f.pids) ::kill(p, SIGCONT);
}

void inject_bs_slow(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  const size_t n = in.pick(in.all);
  in.set_fault({}, false, true);
  const std::string control = in.m.block_server_control(n);
  std::ofstream(control, std::ios::trunc)
      << json({{"trace", false}, {"faults", {{"*", {{"kind", "stall"}, {"stall_ms", 3000}}}}}})
             .dump();
  f.detail = fmt::format("node {}'s block server answers each request after 3 s, for 12 s", n);
  f.hold = 12s;
  f.node = n;
}
void heal_bs_slow(Runner& m, const Fault& f) {
  std::ofstream(m.block_server_control(f.node), std::ios::trunc) << kQuietBlockServer;
}

void inject_bs_two_down(Injection& in, const FaultKind&) {
  Fault& f = in.f;
  std::vector<size_t> order = in.all;
  std::shuffle(order.begin(), order.end(), in.rng);
  std::vector<size_t> down{order[0], order[1]};
  std::sort(down.begin(), down.end());
  in.set_fault({}, false, true);
  for (size_t i : down) {
    in.m.iptables(i, fmt::format("-A INPUT -p tcp --dport {} -j REJECT --reject-with tcp-reset",
                                 kBlockServerPort));
  }
  f.detail =
      fmt::format("block servers of nodes {} refuse every connection for 12 s", node_list(down));
  f.hold = 12s;
  f.group = down;
}
void heal_bs_two_down(Runner& m, const Fault& f) {
  for (size_t i : f.group) m.flush_iptables(i);
}

void inject_hub(Injection& in, const FaultKind& k) {
  Fault& f = in.f;
  in.set_fault({}, false, true);
  const auto hold = std::chrono::milliseconds(in.m.hub_interval().count() * 3 / 2);
  if (!k.reply) {
    for (size_t i = 0; i < kNodes; ++i) {
      in.m.iptables(
          i, fmt::format("-A OUTPUT -d {} -p tcp --dport {} -j DROP", in.m.hub_ip, in.m.hub_port));
    }
  } else {
    in.m.script_hub(k.reply());
  }
  if (const pid_t p = in.m.cluster->pid(in.leader); p > 0) ::kill(p, SIGHUP);
  f.detail =
      fmt::format("the hub {} for {:.1f} s, a hub pass asked for", k.what, hold.count() / 1000.0);
  f.hold = hold;
}
void heal_hub_reply(Runner& m, const Fault&) {
  m.script_hub_ok();
}

json hub_error() {
  return TestHub::reply_status(500);
}
json hub_hang() {
  return TestHub::reply_hang();
}

}  // namespace

const std::vector<FaultKind>& fault_kinds() {
  using K = FaultKind;
  static const std::vector<FaultKind> k{
      // SIGKILL of the leader's daemon, restarted as a service manager would
      {.name = "kill-leader",
       .inject = inject_kill_daemon,
       .heal = heal_kill_daemon,
       .target = K::Leader},
      // the leader's machine dies (every process, its cable), boots again later
      {.name = "host-down-leader", .inject = inject_host_down, .heal = heal_host_down},
      // SIGKILL of a follower's daemon, restarted
      {.name = "kill-follower",
       .inject = inject_kill_daemon,
       .heal = heal_kill_daemon,
       .target = K::Follower},
      // SIGKILL of one block server; its daemon restarts it
      {.name = "kill-blockserver", .inject = inject_kill_blockserver, .heal = heal_nothing},
      // SIGKILL of quarlofuse on the writer's or reader's node; its daemon remounts
      {.name = "kill-quarlofuse", .inject = inject_kill_quarlofuse, .heal = heal_nothing},
      // a node's cable out for less than any silence limit
      {.name = "cut-short",
       .inject = inject_cut,
       .heal = heal_cut,
       .target = K::Any,
       .lo = 0.2,
       .hi = 0.6,
       .limit_of = 0},
      // a follower's cable out for longer than its silence limit
      {.name = "cut-long",
       .inject = inject_cut,
       .heal = heal_cut,
       .target = K::Follower,
       .lo = 1.5,
       .hi = 3.0,
       .limit_of = kNodes - 1},
      // the leader's cable out for longer than the silence limits
      {.name = "cut-leader",
       .inject = inject_cut,
       .heal = heal_cut,
       .target = K::Leader,
       .lo = 1.5,
       .hi = 3.0,
       .limit_of = kNodes - 1},
      // two nodes cannot reach the other two
      {.name = "split", .inject = inject_split, .heal = heal_every_firewall},
      // every link rate-limited and losing 5 % of its packets, a hub pass asked for
      {.name = "slow-links", .inject = inject_slow_links, .heal = heal_slow_links},
      // one block server stops answering for 30 s (SIGSTOP), its connections open
      {.name = "bs-stall", .inject = inject_bs_stall, .heal = heal_bs_stall},
      // one block server answers each request after 3 s
      {.name = "bs-slow", .inject = inject_bs_slow, .heal = heal_bs_slow},
      // two block servers refuse every connection
      {.name = "bs-two-down", .inject = inject_bs_two_down, .heal = heal_bs_two_down},
      // the hub answers 500
      {.name = "hub-error",
       .inject = inject_hub,
       .heal = heal_hub_reply,
       .what = "answers 500",
       .reply = hub_error},
      // the hub accepts and never answers
      {.name = "hub-hang",
       .inject = inject_hub,
       .heal = heal_hub_reply,
       .what = "never answers",
       .reply = hub_hang},
      // the hub cannot be reached
      {.name = "hub-down",
       .inject = inject_hub,
       .heal = heal_every_firewall,
       .what = "is unreachable"},
  };
  return k;
}

const FaultKind* find_fault_kind(const std::string& name) {
  for (const auto& k : fault_kinds()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

void Injection::set_fault(std::vector<size_t> nodes, bool cut, bool hold_counts) {
  f.began = Clock::now();
  f.nodes = nodes;
  std::lock_guard lk(m.mu);
  m.faulted = {nodes.begin(), nodes.end()};
  if (cut) m.unreachable = m.faulted;
  m.counts_must_hold = hold_counts;
}

std::optional<size_t> Runner::leader_now() const {
  std::optional<size_t> l;
  Cluster::wait_until([&] { return (l = cluster->agreed_leader()).has_value(); }, 20s);
  return l;
}

Fault Runner::inject(const std::string& kind, std::mt19937_64& rng) {
  Fault f;
  f.kind = kind;
  const size_t leader = leader_now().value_or(0);
  std::vector<size_t> all{0, 1, 2, 3};
  std::vector<size_t> followers;
  for (size_t i : all) {
    if (i != leader) followers.push_back(i);
  }
  Injection in{*this, rng, f, leader, all, followers};
  const FaultKind* k = find_fault_kind(kind);
  if (!k) throw std::runtime_error("unknown fault kind " + kind);
  k->inject(in, *k);
  return f;
}

void Runner::heal(const Fault& f) {
  find_fault_kind(f.kind)->heal(*this, f);
}

}  // namespace testkit::campaign

namespace testkit {

const std::vector<std::string>& FaultCampaign::kinds() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> names;
    for (const auto& f : campaign::fault_kinds()) names.push_back(f.name);
    return names;
  }();
  return k;
}

}  // namespace testkit
