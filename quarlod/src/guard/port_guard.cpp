// The iptables and ip6tables chains that keep the node's guarded ports to the
// nodes' own addresses, and the rules for a waiting migration's listener.

#include "quarlod/guard/port_guard.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "quarlod/guard/node_ports.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/daemon_wait.hpp"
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
constexpr Hook kHooks[] = {{"in", "filter", "INPUT"},
                           {"out", "filter", "OUTPUT"},
                           {"fwd", "mangle", "FORWARD"},
                           {"mig", "mangle", "INPUT"}};

// The bit of the packet mark that a waiting listener's rule sets on a new
// connection from its source. The listeners' rules are in the mangle table,
// which the kernel passes before any filter chain, so the refusal of the
// migration ports (filter) lets through what any daemon's listener opened:
// two daemons in one namespace (development mode) do not refuse each other's.
constexpr const char* kOpenedMark = "0x100000/0x100000";

// How often the running daemon looks whether its chains are still in place.
constexpr std::chrono::seconds kCheckPeriod{10};

// Seconds a command waits for another program's hold on the packet filter
// before it fails: start-up must not hang on it.
constexpr const char* kLockWait = "10";

std::string program(bool v6, bool restore, bool save = false) {
  std::string name = std::string(v6 ? "ip6tables" : "iptables") + (restore ? "-restore"
                                                                   : save  ? "-save"
                                                                           : "");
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

// The rule that refuses a new connection to the migration ports where no
// waiting listener opened one to its sender.
std::string migration_closed() {
  return port_matches({{kFirstMigrationPort, kLastMigrationPort}}).front() +
         " --syn -m mark ! --mark " + kOpenedMark + " -j REJECT --reject-with tcp-reset";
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

// Our chains of one table as the packet filter prints them: what a start
// finds in place, and what the daemon last set (see the watch below).
constexpr const char* kTables[] = {"filter", "mangle"};
struct TableLines {
  std::set<std::string> chains;    // ours declared
  std::vector<std::string> rules;  // "-A ..." naming one of ours
};
asio::awaitable<TableLines> saved(const std::string& instance, bool v6, const char* table) {
  const std::string prefix = port_guard_chain(instance, "");
  quarloshared::Command cmd(program(v6, false, true), {"-t", table});
  const quarloshared::Output r = co_await quarloshared::run_output(std::move(cmd));
  TableLines out;
  if (!r.status.success()) co_return out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(":" + prefix, 0) == 0) {
      out.chains.insert(line.substr(1, line.find(' ') - 1));
    } else if (line.rfind("-A ", 0) == 0 && line.find(prefix) != std::string::npos) {
      out.rules.push_back(line);
    }
  }
  co_return out;
}

// Which of the chains are jumped to now, and which of the listeners' and
// mesh chains there are (IPv4 alone has the mesh's): one look per table.
asio::awaitable<GuardInPlace> in_place(const std::string& instance, bool v6) {
  const TableLines filter = co_await saved(instance, v6, "filter");
  const TableLines mangle = co_await saved(instance, v6, "mangle");
  auto jumps = [&](const TableLines& t, const char* builtin, const char* hook) {
    const std::string line = fmt::format("-A {} -j {}", builtin, port_guard_chain(instance, hook));
    return std::find(t.rules.begin(), t.rules.end(), line) != t.rules.end();
  };
  GuardInPlace present;
  present.in = jumps(filter, "INPUT", "in");
  present.out = jumps(filter, "OUTPUT", "out");
  present.fwd = jumps(mangle, "FORWARD", "fwd");
  present.mig_jump = jumps(mangle, "INPUT", "mig");
  present.mig = mangle.chains.count(port_guard_chain(instance, "mig")) != 0;
  if (!v6) {
    present.mout = filter.chains.count(port_guard_chain(instance, "mout")) != 0;
    present.mfwd = mangle.chains.count(port_guard_chain(instance, "mfwd")) != 0;
  }
  co_return present;
}

asio::awaitable<void> drop_chain(bool v6, const char* table, const std::string& chain) {
  Args flush{"-t", table, "-F", chain};
  co_await run(v6, std::move(flush));
  Args drop{"-t", table, "-X", chain};
  co_await run(v6, std::move(drop));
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
    co_await drop_chain(v6, h.table, chain);
  }
  // An older daemon kept the listeners in the filter table.
  co_await drop_chain(v6, "filter", port_guard_chain(instance, "mig"));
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

namespace {

const char* const kReject = "-j REJECT --reject-with tcp-reset";

// The sending side, for the filter table (output chain) and the mangle table
// (forward chain): what leaves this node for the `guarded` ports; `nodes` are
// where the mesh chains apply.
struct SendingRules {
  std::string filter, mangle;
};
SendingRules sending_rules(std::string_view instance, const PortRanges& guarded,
                           const std::vector<address>& nodes, bool v6, GuardInPlace present) {
  const std::string out = port_guard_chain(instance, "out");
  const std::string fwd = port_guard_chain(instance, "fwd");
  const std::vector<std::string> ports = port_matches(guarded);
  SendingRules r;
  r.filter = ":" + out + " - [0:0]\n";
  // Only new connections: the kernel's own packets of a connection carry no
  // owner. Wherever they go: a node this node does not know yet is one too.
  r.filter += rules_for(out, ports, "--syn -m owner --uid-owner 0 -j RETURN");
  r.filter += rules_for(out, ports, fmt::format("--syn {}", kReject));
  // Other new connections to a node that leave with this node's address go
  // through the mesh chains (empty from the first start until the mesh fills
  // them; a later start keeps what they hold).
  const std::string mout = port_guard_chain(instance, "mout");
  const std::string mfwd = port_guard_chain(instance, "mfwd");
  if (!v6) {
    if (!present.mout) r.filter += ":" + mout + " - [0:0]\n";
    for (const auto& a : nodes) {
      r.filter += fmt::format("-A {} -p tcp --syn -d {} -m owner ! --uid-owner 0 -j {}\n", out,
                              host_text(a, v6), mout);
    }
  }
  r.filter += jump_first("OUTPUT", out, present.out);
  // Forwarded traffic in the mangle table: it is passed before the filter
  // table, where the container network's own chains accept their traffic.
  // New connections only: the answers to one a container opened from such a
  // port pass.
  r.mangle = ":" + fwd + " - [0:0]\n";
  if (!v6 && !present.mfwd) r.mangle += ":" + mfwd + " - [0:0]\n";
  r.mangle += rules_for(fwd, ports, "--syn -j DROP");
  if (!v6) {
    for (const auto& a : nodes)
      r.mangle += fmt::format("-A {} -p tcp --syn -d {} -j {}\n", fwd, host_text(a, v6), mfwd);
  }
  r.mangle += jump_first("FORWARD", fwd, present.fwd);
  return r;
}

}  // namespace

std::string port_guard_rules(const ClusterCfg& cfg, bool v6, GuardInPlace present) {
  const std::vector<address> nodes = node_addresses(cfg, v6);
  if (v6 && nodes.empty()) return {};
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
  const std::string mig = port_guard_chain(cfg.instance, "mig");
  const std::vector<std::string> own_ports = port_matches(own);
  const std::vector<std::string> served_ports = port_matches(served);
  std::string r = "*filter\n:" + in + " - [0:0]\n";
  // The migration ports are refused but where a waiting listener opened one
  // (marked in the mangle table); new connections only, so a connection this
  // node opened from such a port gets its answers.
  r += fmt::format("-A {} {}\n", in, migration_closed());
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
  r += rules_for(in, own_ports, kReject);
  // The nodes' own services, a node added later's too.
  const SendingRules sending =
      sending_rules(cfg.instance, node_port_ranges(cfg), nodes, v6, present);
  r += sending.filter;
  r += jump_first("INPUT", in, present.in) + "COMMIT\n";
  r += "*mangle\n" + sending.mangle;
  // The waiting listeners' rules have a chain of their own that a start
  // keeps: their QEMU outlives the daemon.
  if (!present.mig) r += ":" + mig + " - [0:0]\n";
  r += jump_first("INPUT", mig, present.mig_jump) + "COMMIT\n";
  return r;
}

std::string early_guard_rules(std::string_view instance, const NodePorts& guarded,
                              const std::vector<address>& nodes, bool v6, GuardInPlace present) {
  const SendingRules sending = sending_rules(instance, guarded, nodes, v6, present);
  return "*filter\n" + sending.filter + "COMMIT\n*mangle\n" + sending.mangle + "COMMIT\n";
}

std::string reserved_ports_text(std::string_view current, const NodePorts& ports) {
  PortRanges all(ports.begin(), ports.end());
  std::istringstream items{std::string(current)};
  for (std::string item; std::getline(items, item, ',');) {
    item.erase(std::remove_if(item.begin(), item.end(), ::isspace), item.end());
    if (item.empty()) continue;
    const auto dash = item.find('-');
    try {
      const unsigned long lo = std::stoul(item.substr(0, dash));
      const unsigned long hi = dash == std::string::npos ? lo : std::stoul(item.substr(dash + 1));
      if (lo <= hi && hi <= UINT16_MAX)
        all.insert({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
    } catch (const std::exception&) {
      // Not a port list the kernel would print: left to the kernel.
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& [lo, hi] : all) {
    if (!merged.empty() && lo <= merged.back().second + 1) {
      merged.back().second = std::max<uint32_t>(merged.back().second, hi);
    } else {
      merged.emplace_back(lo, hi);
    }
  }
  std::string out;
  for (const auto& [lo, hi] : merged) {
    out += (out.empty() ? "" : ",") + std::to_string(lo);
    if (lo != hi) out += "-" + std::to_string(hi);
  }
  return out;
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

namespace {

// What the daemon last set in the packet filter, as the filter prints it:
// for each family and table, the chains it declares and their rules and
// jumps. A firewall reload that flushes or replaces a table takes them away;
// the check puts them back from here.
struct Recorded {
  TableLines t[2][2];  // [family][table]
};

struct Watch {
  quarloshared::AsyncMutex mu;
  std::map<std::string, Recorded> by_instance;  // under mu
};
Watch& watch() {
  static Watch w;
  return w;
}

asio::awaitable<Recorded> save_all(const std::string& instance) {
  Recorded rec;
  for (int f = 0; f < 2; ++f) {
    for (int t = 0; t < 2; ++t) rec.t[f][t] = co_await saved(instance, f == 1, kTables[t]);
  }
  co_return rec;
}

std::string word(const std::string& line, int n) {
  std::istringstream words(line);
  std::string w;
  for (int i = 0; i <= n; ++i) words >> w;
  return w;
}

// Puts back what of `want` is missing from one table, `now` what is there:
// chains made again with their rules, jumps put first. Empty when nothing was
// missing, else what was.
asio::awaitable<std::string> put_back(const std::string& instance, bool v6, const char* table,
                                      const TableLines& want, const TableLines& now) {
  const std::string prefix = port_guard_chain(instance, "");
  std::multiset<std::string> there(now.rules.begin(), now.rules.end());
  std::set<std::string> remake;
  std::vector<std::string> jumps;
  for (const auto& line : want.rules) {
    auto at = there.find(line);
    if (at != there.end()) {
      there.erase(at);
      continue;
    }
    const std::string chain = word(line, 1);
    if (chain.rfind(prefix, 0) == 0) {
      remake.insert(chain);
    } else {
      jumps.push_back(line);
    }
  }
  for (const auto& c : want.chains) {
    if (!now.chains.count(c)) remake.insert(c);
  }
  if (remake.empty() && jumps.empty()) co_return std::string();
  std::string r = fmt::format("*{}\n", table);
  for (const auto& c : remake) r += ":" + c + " - [0:0]\n";
  for (const auto& line : want.rules) {
    if (remake.count(word(line, 1))) r += line + "\n";
  }
  for (const auto& line : jumps)
    r += "-I " + line.substr(3).insert(word(line, 1).size(), " 1") + "\n";
  r += "COMMIT\n";
  co_await restore(v6, r, "port guard again");
  std::string what;
  for (const auto& c : remake) what += (what.empty() ? "" : ", ") + c;
  for (const auto& j : jumps) what += (what.empty() ? "" : ", ") + ("jump " + j.substr(3));
  co_return fmt::format("{} {}: {}", v6 ? "ip6tables" : "iptables", table, what);
}

// Under the watch's lock: puts back what was taken from outside since the
// daemon last set its chains, with a log line. Never throws.
asio::awaitable<bool> check_locked(const std::string& instance) {
  auto it = watch().by_instance.find(instance);
  if (it == watch().by_instance.end()) co_return false;
  bool changed = false;
  for (int f = 0; f < 2; ++f) {
    for (int t = 0; t < 2; ++t) {
      const TableLines& want = it->second.t[f][t];
      if (want.rules.empty() && want.chains.empty()) continue;
      try {
        const TableLines now = co_await saved(instance, f == 1, kTables[t]);
        const std::string what = co_await put_back(instance, f == 1, kTables[t], want, now);
        if (!what.empty()) {
          QLOG("Port guard changed from outside, restored: {}", what);
          changed = true;
        }
      } catch (const std::exception& e) {
        QLOG("Could not restore the port guard: {}", e.what());
      }
    }
  }
  co_return changed;
}

// Records what the filter holds now, after the daemon changed it.
asio::awaitable<void> record_locked(const std::string& instance) {
  try {
    Recorded rec = co_await save_all(instance);
    watch().by_instance[instance] = std::move(rec);
  } catch (const std::exception& e) {
    QLOG("Could not read back the port guard: {}", e.what());
  }
}

// A change of the chains while the daemon watches them: what was taken from
// outside goes back first, so the record taken after the change is whole.
template <class Change>
asio::awaitable<void> change_watched(const std::string& instance, const Change& change) {
  auto lock = co_await watch().mu.lock();
  const bool watched = watch().by_instance.count(instance) != 0;
  if (watched) co_await check_locked(instance);
  std::exception_ptr failed;
  try {
    co_await change();
  } catch (...) {
    failed = std::current_exception();
  }
  if (watched) co_await record_locked(instance);
  if (failed) std::rethrow_exception(failed);
}

// Puts the reserved local ports together with `ports`: the kernel then hands
// none of them to a connection as its own port.
void reserve_ports(const NodePorts& ports) {
  const char* path = "/proc/sys/net/ipv4/ip_local_reserved_ports";
  std::string now;
  {
    std::ifstream in(path);
    std::getline(in, now);
  }
  const std::string want = reserved_ports_text(now, ports);
  if (want == now) return;
  std::ofstream out(path);
  out << want << "\n";
  out.flush();
  if (!out) {
    QLOG("Could not reserve the nodes' ports from the local port range: {}", path);
    return;
  }
  QLOG("Reserved the nodes' ports from the local port range: {}", want);
}

}  // namespace

asio::awaitable<void> install_mesh_guard(std::string instance, std::vector<MeshPortShare> shares) {
  const std::string rules = mesh_guard_rules(instance, shares);
  auto change = [&]() -> asio::awaitable<void> { co_await restore(false, rules, "mesh guard"); };
  co_await change_watched(instance, change);
}

asio::awaitable<void> install_early_guard(std::string instance, std::optional<uint8_t> node_index) {
  NodePorts guarded = default_node_ports(quarloshared::dev_mode_enabled());
  std::vector<address> nodes[2];
  bool known = false;
  try {
    // The file the last start used, if it still loads: its block-server port and nodes.
    const ClusterCfg cfg = quarloshared::read_cluster_config(instance, node_index);
    guarded = node_port_ranges(cfg);
    nodes[0] = node_addresses(cfg, false);
    nodes[1] = node_addresses(cfg, true);
    known = true;
  } catch (const std::exception&) {
    // No usable configuration yet: the defaults, and IPv6 as well.
  }
  reserve_ports(guarded);
  for (int family = 0; family < 2; ++family) {
    const bool v6 = family == 1;
    if (v6 && known && nodes[1].empty()) continue;
    try {
      const GuardInPlace present = co_await in_place(instance, v6);
      const std::string rules = early_guard_rules(instance, guarded, nodes[family], v6, present);
      co_await restore(v6, rules, "senders' guard");
    } catch (const std::exception& e) {
      QLOG("Could not guard the node's ports ahead of the start: {}", e.what());
    }
  }
  QLOG("Senders refused at the nodes' ports ahead of the start: chains {} and {}",
       port_guard_chain(instance, "out"), port_guard_chain(instance, "fwd"));
}

asio::awaitable<void> install_port_guard(const ClusterCfg& cfg) {
  reserve_ports(node_port_ranges(cfg));
  auto lock = co_await watch().mu.lock();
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
    // An older daemon kept the listeners in the filter table.
    co_await drop_chain(v6, "filter", port_guard_chain(cfg.instance, "mig"));
  }
  co_await record_locked(cfg.instance);
  QLOG("Port guard in place: chains {}, {} and {}", port_guard_chain(cfg.instance, "in"),
       port_guard_chain(cfg.instance, "out"), port_guard_chain(cfg.instance, "fwd"));
}

asio::awaitable<bool> check_port_guard(std::string instance) {
  auto lock = co_await watch().mu.lock();
  const bool changed = co_await check_locked(instance);
  if (changed) co_await record_locked(instance);
  co_return changed;
}

Task port_guard_task(CfgRef cfg) {
  for (;;) {
    co_await quarloshared::daemon_wait(kCheckPeriod);
    co_await check_port_guard(cfg->instance);
  }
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
  // The sources' connections are marked as opened, and the port's rules end
  // there: an older listener's rules of the same port open nothing more.
  for (const auto& s : sources)
    add({"-p", "tcp", "--dport", p, "-s", host_text(s, v6)},
        {"-j", "MARK", "--set-xmark", kOpenedMark});
  add({"-p", "tcp", "--dport", p}, {"-j", "RETURN"});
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
      rule.insert(rule.begin(), {"-t", "mangle", "-I", chain, "1"});
    } else {
      rule.insert(rule.begin(), {"-t", "mangle", "-D", chain});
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
  Args list{"-t", "mangle", "-S", chain};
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
  auto change = [&]() -> asio::awaitable<void> { co_await change_listener(g, true); };
  co_await change_watched(g.instance, change);
}

asio::awaitable<void> unguard_listener(ListenerGuard g) {
  try {
    auto change = [&]() -> asio::awaitable<void> { co_await change_listener(g, false); };
    co_await change_watched(g.instance, change);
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
    auto change = [&]() -> asio::awaitable<void> {
      for (int family = 0; family < 2; ++family) {
        auto rules = co_await listener_rules(instance, family == 1);
        for (auto& [marked, rule] : rules) {
          if (marked != owner) continue;
          rule[0] = "-D";
          rule.insert(rule.begin(), {"-t", "mangle"});
          co_await run(family == 1, std::move(rule));
        }
      }
    };
    co_await change_watched(instance, change);
  } catch (const std::exception& e) {
    QLOG("Could not remove the listener rules of {}: {}", owner, e.what());
  }
}

}  // namespace quarlod
