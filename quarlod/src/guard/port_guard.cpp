// The iptables and ip6tables chains that keep the node's guarded ports to the
// nodes' own addresses, and the rules for a waiting migration's listener.

#include "quarlod/guard/port_guard.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "quarlod/guard/node_ports.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
using asio::ip::address;
using quarloshared::ClusterCfg;
using vavizeduzi::Error;

namespace {

// The hooks the chains are jumped to from, with their table.
struct Hook {
  const char* name;  // chain suffix
  const char* table;
  const char* builtin;
};
constexpr Hook kHooks[] = {
    {"in", "filter", "INPUT"}, {"out", "filter", "OUTPUT"}, {"fwd", "mangle", "FORWARD"}};

// Seconds a command waits for another program's hold on the packet filter
// before it fails: start-up must not hang on it.
constexpr const char* kLockWait = "10";

std::string program(bool v6, bool restore) {
  std::string name = std::string(v6 ? "ip6tables" : "iptables") + (restore ? "-restore" : "");
  // The daemon's search path may lack the system folders.
  const std::string full = "/usr/sbin/" + name;
  return ::access(full.c_str(), X_OK) == 0 ? full : name;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is IPv4 on the wire: the
// v4 chains see it.
address normal(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool same_family(const address& a, bool v6) {
  return normal(a).is_v6() == v6;
}

// The addresses of one family of `addrs`; loopback and unspecified ones are
// matched by interface or address type instead.
std::vector<address> kept_addresses(const std::set<address>& addrs, bool v6) {
  std::vector<address> kept;
  for (const auto& a : addrs) {
    if (same_family(a, v6) && !a.is_loopback() && !a.is_unspecified()) kept.push_back(a);
  }
  return kept;
}

void insert_addresses(std::set<address>& out, const quarloshared::ClusterNodeAddrs& n) {
  for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
    for (const auto& ep : *list) out.insert(normal(ep.address()));
  }
}

// Every node's listed addresses: where the nodes send from.
std::vector<address> listed_addresses(const ClusterCfg& cfg, bool v6) {
  std::set<address> out;
  for (const auto& n : cfg.nodes) insert_addresses(out, n);
  return kept_addresses(out, v6);
}

// Those and the cluster IP: where the nodes listen.
std::vector<address> node_addresses(const ClusterCfg& cfg, bool v6) {
  std::set<address> out;
  for (const auto& n : cfg.nodes) insert_addresses(out, n);
  if (cfg.cluster_ip) out.insert(normal(*cfg.cluster_ip));
  return kept_addresses(out, v6);
}

// This node's listed addresses and the cluster IP: where it takes its own ports.
std::vector<address> own_addresses(const ClusterCfg& cfg, bool v6) {
  std::set<address> out;
  insert_addresses(out, cfg.local_node);
  if (cfg.cluster_ip) out.insert(normal(*cfg.cluster_ip));
  return kept_addresses(out, v6);
}

// Ports as inclusive ranges (a lone port is a range of one).
using PortRanges = std::set<std::pair<uint16_t, uint16_t>>;

// The "-p tcp" matches of `ports`, each within multiport's limit of 15
// entries (a range counts twice); ranges that overlap are written as one.
std::vector<std::string> port_matches(const PortRanges& ports) {
  std::vector<std::pair<uint16_t, uint16_t>> merged;
  for (const auto& [lo, hi] : ports) {
    if (!merged.empty() && lo <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, hi);
    } else {
      merged.emplace_back(lo, hi);
    }
  }
  std::vector<std::string> out;
  std::string list;
  int weight = 0;
  for (const auto& [lo, hi] : merged) {
    const int w = lo == hi ? 1 : 2;
    if (weight + w > 15) {
      out.push_back("-p tcp -m multiport --dports " + list);
      list.clear();
      weight = 0;
    }
    list += (list.empty() ? "" : ",") + std::to_string(lo);
    if (lo != hi) list += ":" + std::to_string(hi);
    weight += w;
  }
  if (!list.empty()) out.push_back("-p tcp -m multiport --dports " + list);
  return out;
}

// The migration ports, and the rule that refuses them where no waiting
// listener opened one.
std::string migration_ports() {
  return port_matches({{kFirstMigrationPort, kLastMigrationPort}}).front();
}
std::string migration_closed() {
  return migration_ports() + " -j REJECT --reject-with tcp-reset";
}

std::string host_text(const address& a, bool v6) {
  return a.to_string() + (v6 ? "/128" : "/32");
}

// One rule per match of `ports`: "-A {chain} {match} {rest}".
std::string rules_for(const std::string& chain, const std::vector<std::string>& ports,
                      const std::string& rest) {
  std::string r;
  for (const auto& m : ports) r += fmt::format("-A {} {} {}\n", chain, m, rest);
  return r;
}

// The jump from `builtin` to `chain` put first: one that is there is moved.
std::string jump_first(const std::string& builtin, const std::string& chain, bool present) {
  return (present ? fmt::format("-D {} -j {}\n", builtin, chain) : "") +
         fmt::format("-I {} 1 -j {}\n", builtin, chain);
}

using Args = std::vector<std::string>;

asio::awaitable<quarloshared::Output> run(bool v6, Args args) {
  args.insert(args.begin(), {"-w", kLockWait});
  quarloshared::Command cmd(program(v6, false), std::move(args));
  co_return co_await quarloshared::run_output(std::move(cmd));
}

// Which of the chains are jumped to now, and which mesh chains there are
// (IPv4 alone has them).
asio::awaitable<GuardInPlace> in_place(const std::string& instance, bool v6) {
  bool found[std::size(kHooks)] = {};
  for (std::size_t k = 0; k < std::size(kHooks); ++k) {
    const Hook& h = kHooks[k];
    Args check{"-t", h.table, "-C", h.builtin, "-j", port_guard_chain(instance, h.name)};
    found[k] = (co_await run(v6, std::move(check))).status.success();
  }
  GuardInPlace present{found[0], found[1], found[2]};
  const std::string mig = port_guard_chain(instance, "mig");
  Args listeners{"-t", "filter", "-S", mig};
  present.mig = (co_await run(v6, std::move(listeners))).status.success();
  if (present.mig) {
    Args closed{"-t", "filter", "-C", mig};
    std::istringstream words(migration_closed());
    for (std::string w; words >> w;) closed.push_back(w);
    present.mig_closed = (co_await run(v6, std::move(closed))).status.success();
  }
  if (!v6) {
    Args mout{"-t", "filter", "-S", port_guard_chain(instance, "mout")};
    present.mout = (co_await run(v6, std::move(mout))).status.success();
    Args mfwd{"-t", "mangle", "-S", port_guard_chain(instance, "mfwd")};
    present.mfwd = (co_await run(v6, std::move(mfwd))).status.success();
  }
  co_return present;
}

// Drops one family's chains: the jumps first (one per start of an older
// daemon that added one each time), then the chains.
asio::awaitable<void> remove_family(const std::string& instance, bool v6) {
  // Indexed: g++ 12 cannot copy an array's range into a coroutine frame.
  for (std::size_t k = 0; k < std::size(kHooks); ++k) {
    const Hook& h = kHooks[k];
    const std::string chain = port_guard_chain(instance, h.name);
    for (int i = 0; i < 16; ++i) {
      Args del{"-t", h.table, "-D", h.builtin, "-j", chain};
      auto r = co_await run(v6, std::move(del));
      if (!r.status.success()) break;
    }
    Args flush{"-t", h.table, "-F", chain};
    co_await run(v6, std::move(flush));
    Args drop{"-t", h.table, "-X", chain};
    co_await run(v6, std::move(drop));
  }
  // The listeners' chain, once the input chain no longer jumps to it.
  const std::string mig = port_guard_chain(instance, "mig");
  Args flush{"-F", mig};
  co_await run(v6, std::move(flush));
  Args drop{"-X", mig};
  co_await run(v6, std::move(drop));
}

// Feeds `rules` to iptables-restore --noflush: each table's commit is one
// step, and a refused input changes nothing.
asio::awaitable<void> restore(bool v6, const std::string& rules, std::string_view what) {
  // The rules go in on standard input from memory: no file to clean up.
  const int fd = ::memfd_create("port-guard", MFD_CLOEXEC);
  if (fd < 0) throw Error::os(errno);
  if (::write(fd, rules.data(), rules.size()) != static_cast<ssize_t>(rules.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    throw Error::os(e);
  }
  quarloshared::Command cmd(program(v6, true), {"-w", kLockWait, "--noflush"});
  cmd.in = quarloshared::Stdio::from_fd(fd);
  quarloshared::Output r;
  try {
    r = co_await quarloshared::run_output(std::move(cmd));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!r.status.success()) {
    throw Error(fmt::format("{} refused the {} ({}): {}", program(v6, true), what, r.status.text(),
                            vavizeduzi::debug_str(r.err)));
  }
}

}  // namespace

std::string port_guard_chain(std::string_view instance, std::string_view hook) {
  // FNV-1a: chain names are short (28 bytes), instance names need not be.
  uint32_t h = 2166136261u;
  for (unsigned char c : instance) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("QD{:08x}-{}", h, hook);
}

std::string port_guard_rules(const ClusterCfg& cfg, bool v6, GuardInPlace present) {
  const std::vector<address> nodes = node_addresses(cfg, v6);
  if (v6 && nodes.empty()) return {};
  // The nodes' own services, a node added later's too.
  const PortRanges guarded = node_port_ranges(cfg);
  // This node's listeners: the node API (on every address) and the block
  // server, which only nodes may reach.
  const uint16_t api = cfg.local_node.backend_ips.front().port();
  PortRanges own{{api, api}}, served;
  if (cfg.blockserver) {
    for (const auto& a : cfg.blockserver->listen_addrs) {
      own.insert({a.port(), a.port()});
      served.insert({a.port(), a.port()});
    }
  }
  const std::string in = port_guard_chain(cfg.instance, "in");
  const std::string out = port_guard_chain(cfg.instance, "out");
  const std::string fwd = port_guard_chain(cfg.instance, "fwd");
  const std::string mig = port_guard_chain(cfg.instance, "mig");
  const std::vector<std::string> ports = port_matches(guarded);
  const std::vector<std::string> own_ports = port_matches(own);
  const std::vector<std::string> served_ports = port_matches(served);
  const char* reject = "-j REJECT --reject-with tcp-reset";
  std::string r = "*filter\n:" + in + " - [0:0]\n:" + out + " - [0:0]\n";
  // The waiting listeners' rules have a chain of their own that a start
  // keeps: their QEMU outlives the daemon. Whatever no listener opened is
  // refused, kept last below the listeners' rules.
  if (!present.mig) r += ":" + mig + " - [0:0]\n";
  const std::string closed = migration_closed();
  if (present.mig && present.mig_closed) r += fmt::format("-D {} {}\n", mig, closed);
  r += fmt::format("-A {} {}\n", mig, closed);
  r += fmt::format("-A {} {} -j {}\n", in, migration_ports(), mig);
  // Local senders passed the output chain already.
  r += rules_for(in, own_ports, "-i lo -j RETURN");
  // Another address of this host (a second network, the container bridge's)
  // is not where the nodes and their clients know this node by.
  const std::vector<address> senders = listed_addresses(cfg, v6);
  for (const auto& a : own_addresses(cfg, v6)) {
    const std::string d = "-d " + host_text(a, v6);
    r += fmt::format("-A {} -p tcp --dport {} {} -j RETURN\n", in, api, d);
    for (const auto& s : senders)
      r += rules_for(in, served_ports, fmt::format("{} -s {} -j RETURN", d, host_text(s, v6)));
  }
  r += rules_for(in, own_ports, reject);
  // Only new connections: the kernel's own packets of a connection carry no
  // owner. Wherever they go: a node this node does not know yet is one too.
  r += rules_for(out, ports, "--syn -m owner --uid-owner 0 -j RETURN");
  r += rules_for(out, ports, fmt::format("--syn {}", reject));
  // Other new connections to a node that leave with this node's address go
  // through the mesh chains (empty from the first start until the mesh fills
  // them; a later start keeps what they hold).
  const std::string mout = port_guard_chain(cfg.instance, "mout");
  const std::string mfwd = port_guard_chain(cfg.instance, "mfwd");
  if (!v6) {
    if (!present.mout) r += ":" + mout + " - [0:0]\n";
    for (const auto& a : nodes) {
      r += fmt::format("-A {} -p tcp --syn -d {} -m owner ! --uid-owner 0 -j {}\n", out,
                       host_text(a, v6), mout);
    }
  }
  r += jump_first("INPUT", in, present.in) + jump_first("OUTPUT", out, present.out) + "COMMIT\n";
  // Forwarded traffic in the mangle table: it is passed before the filter
  // table, where the container network's own chains accept their traffic.
  r += "*mangle\n:" + fwd + " - [0:0]\n";
  if (!v6 && !present.mfwd) r += ":" + mfwd + " - [0:0]\n";
  r += rules_for(fwd, ports, "-j DROP");
  if (!v6) {
    for (const auto& a : nodes)
      r += fmt::format("-A {} -p tcp --syn -d {} -j {}\n", fwd, host_text(a, v6), mfwd);
  }
  r += jump_first("FORWARD", fwd, present.fwd) + "COMMIT\n";
  return r;
}

std::string mesh_guard_rules(std::string_view instance, const std::vector<MeshPortShare>& shares) {
  // A container is counted by its own address, before it is masqueraded. The
  // local users leave with any of the node's addresses: counted as one.
  auto bound = [](const MeshPortShare& s, int mask) {
    const uint64_t above = std::min<uint64_t>(s.per_client, UINT32_MAX);
    return fmt::format("-p tcp --dport {} -m connlimit --connlimit-above {} --connlimit-mask {}",
                       s.port, above, mask);
  };
  const std::string mout = port_guard_chain(instance, "mout");
  const std::string mfwd = port_guard_chain(instance, "mfwd");
  std::string r = "*filter\n:" + mout + " - [0:0]\n";
  for (const auto& s : shares)
    r += fmt::format("-A {} {} -j REJECT --reject-with tcp-reset\n", mout, bound(s, 0));
  r += "COMMIT\n*mangle\n:" + mfwd + " - [0:0]\n";
  for (const auto& s : shares) r += fmt::format("-A {} {} -j DROP\n", mfwd, bound(s, 32));
  r += "COMMIT\n";
  return r;
}

asio::awaitable<void> install_mesh_guard(std::string instance, std::vector<MeshPortShare> shares) {
  const std::string rules = mesh_guard_rules(instance, shares);
  co_await restore(false, rules, "mesh guard");
}

asio::awaitable<void> install_port_guard(const ClusterCfg& cfg) {
  for (int family = 0; family < 2; ++family) {
    const bool v6 = family == 1;
    if (port_guard_rules(cfg, v6).empty()) {
      // No node of this family: an earlier configuration's chains go.
      co_await remove_family(cfg.instance, v6);
      continue;
    }
    const GuardInPlace present = co_await in_place(cfg.instance, v6);
    const std::string rules = port_guard_rules(cfg, v6, present);
    co_await restore(v6, rules, "port guard");
  }
  QLOG("Port guard in place: chains {}, {} and {}", port_guard_chain(cfg.instance, "in"),
       port_guard_chain(cfg.instance, "out"), port_guard_chain(cfg.instance, "fwd"));
}

std::vector<std::vector<std::string>> ListenerGuard::rules() const {
  const std::string p = std::to_string(port);
  std::vector<std::vector<std::string>> out;
  // Marked with their owner: another listener's rules of the same text are
  // never the ones taken away.
  auto add = [&](std::vector<std::string> rule, std::initializer_list<std::string> target) {
    rule.insert(rule.end(), {"-m", "comment", "--comment", owner});
    rule.insert(rule.end(), target);
    out.push_back(std::move(rule));
  };
  for (const auto& s : sources)
    add({"-p", "tcp", "--dport", p, "-s", host_text(s, v6)}, {"-j", "RETURN"});
  add({"-p", "tcp", "--dport", p}, {"-j", "REJECT", "--reject-with", "tcp-reset"});
  return out;
}

ListenerGuard migration_listener_guard(const ClusterCfg& cfg, uint8_t from, uint16_t port,
                                       std::string owner) {
  ListenerGuard g;
  g.instance = cfg.instance;
  g.owner = std::move(owner);
  g.v6 = normal(cfg.local_node.backend_ips.front().address()).is_v6();
  g.port = port;
  for (const auto& n : cfg.nodes) {
    if (n.index != from) continue;
    for (const auto* list : {&n.backend_ips, &n.frontend_ips}) {
      for (const auto& ep : *list) {
        const address a = normal(ep.address());
        if (same_family(a, g.v6) &&
            std::find(g.sources.begin(), g.sources.end(), a) == g.sources.end()) {
          g.sources.push_back(a);
        }
      }
    }
  }
  return g;
}

namespace {

asio::awaitable<void> change_listener(const ListenerGuard& g, bool add) {
  const std::string chain = port_guard_chain(g.instance, "mig");
  std::vector<std::vector<std::string>> rules = g.rules();
  // First in the chain, each rule at the top from the last: the newest
  // listener of a port decides, so rules a finished listener left behind
  // cannot refuse its sources.
  if (add) std::reverse(rules.begin(), rules.end());
  for (auto& rule : rules) {
    if (add) {
      rule.insert(rule.begin(), {"-I", chain, "1"});
    } else {
      rule.insert(rule.begin(), {"-D", chain});
    }
    auto r = co_await run(g.v6, rule);
    if (add && !r.status.success()) {
      throw Error(fmt::format("the packet filter refused a listener's rule ({}): {}",
                              r.status.text(), vavizeduzi::debug_str(r.err)));
    }
  }
}

// The listeners' rules of one family as `iptables -S` prints them, split in
// words, each with the owner its comment names.
asio::awaitable<std::vector<std::pair<std::string, Args>>> listener_rules(
    const std::string& instance, bool v6) {
  const std::string chain = port_guard_chain(instance, "mig");
  Args list{"-S", chain};
  const quarloshared::Output r = co_await run(v6, std::move(list));
  std::vector<std::pair<std::string, Args>> out;
  if (!r.status.success()) co_return out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Args rule;
    std::string owner;
    for (std::string w; words >> w;) {
      if (!rule.empty() && rule.back() == "--comment") owner = w;
      rule.push_back(std::move(w));
    }
    if (rule.size() > 2 && rule[0] == "-A" && !owner.empty()) {
      out.emplace_back(std::move(owner), std::move(rule));
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> guard_listener(ListenerGuard g) {
  co_await change_listener(g, true);
}

asio::awaitable<void> unguard_listener(ListenerGuard g) {
  try {
    co_await change_listener(g, false);
  } catch (const std::exception& e) {
    QLOG("Could not remove the rules of listener port {}: {}", g.port, e.what());
  }
}

asio::awaitable<std::vector<std::string>> listener_rule_owners(std::string instance) {
  std::set<std::string> owners;
  for (int family = 0; family < 2; ++family) {
    const auto rules = co_await listener_rules(instance, family == 1);
    for (const auto& [owner, rule] : rules) owners.insert(owner);
  }
  co_return std::vector<std::string>(owners.begin(), owners.end());
}

asio::awaitable<void> drop_listener_rules(std::string instance, std::string owner) {
  try {
    for (int family = 0; family < 2; ++family) {
      auto rules = co_await listener_rules(instance, family == 1);
      for (auto& [marked, rule] : rules) {
        if (marked != owner) continue;
        rule[0] = "-D";
        co_await run(family == 1, std::move(rule));
      }
    }
  } catch (const std::exception& e) {
    QLOG("Could not remove the listener rules of {}: {}", owner, e.what());
  }
}

}  // namespace quarlod
