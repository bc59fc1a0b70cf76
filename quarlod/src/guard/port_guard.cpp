// The iptables and ip6tables chains that keep the node's guarded ports to the
// nodes' own addresses, and the rules for a waiting migration's listener.

#include "quarlod/guard/port_guard.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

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

std::string program(bool v6, bool restore) {
  std::string name = std::string(v6 ? "ip6tables" : "iptables") + (restore ? "-restore" : "");
  // The daemon's search path may lack the system folders.
  const std::string full = "/usr/sbin/" + name;
  return ::access(full.c_str(), X_OK) == 0 ? full : name;
}

bool same_family(const address& a, bool v6) {
  return a.is_v6() == v6;
}

// Every node's addresses and the cluster IP: where the guarded ports are.
std::vector<address> node_addresses(const ClusterCfg& cfg, bool v6) {
  std::set<address> out;
  for (const auto& n : cfg.nodes) {
    for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
      for (const auto& ep : *list) out.insert(ep.address());
    }
  }
  if (cfg.cluster_ip) out.insert(*cfg.cluster_ip);
  std::vector<address> kept;
  for (const auto& a : out) {
    // Loopback and this host's own addresses are matched by type.
    if (same_family(a, v6) && !a.is_loopback() && !a.is_unspecified()) kept.push_back(a);
  }
  return kept;
}

std::string port_list(const std::set<uint16_t>& ports) {
  std::string out;
  for (uint16_t p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

std::string host_text(const address& a, bool v6) {
  return a.to_string() + (v6 ? "/128" : "/32");
}

using Args = std::vector<std::string>;

asio::awaitable<quarloshared::Output> run(bool v6, Args args) {
  quarloshared::Command cmd(program(v6, false), std::move(args));
  co_return co_await quarloshared::run_output(std::move(cmd));
}

// Drops one family's chains: the jumps first (one per start that was never
// followed by a stop), then the chains.
asio::awaitable<void> remove_family(const std::string& instance, bool v6) {
  // Indexed: g++ 12 cannot copy an array's range into a coroutine frame.
  for (std::size_t k = 0; k < std::size(kHooks); ++k) {
    const Hook& h = kHooks[k];
    const std::string chain = port_guard_chain(instance, h.name);
    for (int i = 0; i < 16; ++i) {
      Args del{"-w", "-t", h.table, "-D", h.builtin, "-j", chain};
      auto r = co_await run(v6, std::move(del));
      if (!r.status.success()) break;
    }
    Args flush{"-w", "-t", h.table, "-F", chain};
    co_await run(v6, std::move(flush));
    Args drop{"-w", "-t", h.table, "-X", chain};
    co_await run(v6, std::move(drop));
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

std::string port_guard_rules(const ClusterCfg& cfg, bool v6) {
  const std::vector<address> nodes = node_addresses(cfg, v6);
  if (v6 && nodes.empty()) return {};
  // Every node's node API port (they differ in development mode) and the
  // block servers' ports.
  std::set<uint16_t> guarded{quarloshared::kBlockserverPort};
  for (const auto& n : cfg.nodes) {
    for (const auto* list : {&n.frontend_ips, &n.backend_ips}) {
      for (const auto& ep : *list) guarded.insert(ep.port());
    }
  }
  std::set<uint16_t> served;  // this node's listeners that only nodes may reach
  if (cfg.blockserver) {
    for (const auto& a : cfg.blockserver->listen_addrs) {
      guarded.insert(a.port());
      served.insert(a.port());
    }
  }
  const std::string in = port_guard_chain(cfg.instance, "in");
  const std::string out = port_guard_chain(cfg.instance, "out");
  const std::string fwd = port_guard_chain(cfg.instance, "fwd");
  const std::string ports = "-p tcp -m multiport --dports " + port_list(guarded);
  const char* reject = "-j REJECT --reject-with tcp-reset";
  std::string r = "*filter\n:" + in + " - [0:0]\n:" + out + " - [0:0]\n";
  if (!served.empty()) {
    const std::string sp = "-p tcp -m multiport --dports " + port_list(served);
    // Local senders passed the output chain already.
    r += fmt::format("-A {} {} -i lo -j RETURN\n", in, sp);
    for (const auto& a : nodes)
      r += fmt::format("-A {} {} -s {} -j RETURN\n", in, sp, host_text(a, v6));
    r += fmt::format("-A {} {} {}\n", in, sp, reject);
  }
  // Only new connections: the kernel's own packets of a connection carry no owner.
  r += fmt::format("-A {} {} --syn -m owner --uid-owner 0 -j RETURN\n", out, ports);
  r += fmt::format("-A {} {} --syn -m addrtype --dst-type LOCAL {}\n", out, ports, reject);
  for (const auto& a : nodes)
    r += fmt::format("-A {} {} --syn -d {} {}\n", out, ports, host_text(a, v6), reject);
  r += fmt::format("-I INPUT 1 -j {}\n-I OUTPUT 1 -j {}\nCOMMIT\n", in, out);
  // Forwarded traffic in the mangle table: it is passed before the filter
  // table, where the container network's own chains accept their traffic.
  r += "*mangle\n:" + fwd + " - [0:0]\n";
  for (const auto& a : nodes)
    r += fmt::format("-A {} {} -d {} -j DROP\n", fwd, ports, host_text(a, v6));
  r += fmt::format("-I FORWARD 1 -j {}\nCOMMIT\n", fwd);
  return r;
}

asio::awaitable<void> install_port_guard(const ClusterCfg& cfg) {
  for (int family = 0; family < 2; ++family) {
    const bool v6 = family == 1;
    co_await remove_family(cfg.instance, v6);
    const std::string rules = port_guard_rules(cfg, v6);
    if (rules.empty()) continue;
    // The rules go in on standard input from memory: no file to clean up.
    const int fd = ::memfd_create("port-guard", MFD_CLOEXEC);
    if (fd < 0) throw Error::os(errno);
    if (::write(fd, rules.data(), rules.size()) != static_cast<ssize_t>(rules.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
      const int e = errno;
      ::close(fd);
      throw Error::os(e);
    }
    quarloshared::Command cmd(program(v6, true), {"-w", "--noflush"});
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
      throw Error(fmt::format("{} refused the port guard ({}): {}", program(v6, true),
                              r.status.text(), vavizeduzi::debug_str(r.err)));
    }
  }
  QLOG("Port guard in place: chains {}, {} and {}", port_guard_chain(cfg.instance, "in"),
       port_guard_chain(cfg.instance, "out"), port_guard_chain(cfg.instance, "fwd"));
}

asio::awaitable<void> remove_port_guard(std::string instance) {
  for (int family = 0; family < 2; ++family) {
    const bool v6 = family == 1;
    try {
      co_await remove_family(instance, v6);
    } catch (const std::exception& e) {
      QLOG("Could not remove the port guard: {}", e.what());
    }
  }
}

void remove_port_guard_now(const std::string& instance) {
  for (const char* prog : {"iptables", "ip6tables"}) {
    const bool v6 = prog[1] == 'p';
    for (const auto& h : kHooks) {
      const std::string chain = port_guard_chain(instance, h.name);
      const std::string base = program(v6, false) + " -w -t " + h.table + " ";
      const std::string cmd = "for i in 1 2 3 4 5 6 7 8; do " + base + "-D " + h.builtin + " -j " +
                              chain + " 2>/dev/null || break; done; " + base + "-F " + chain +
                              " 2>/dev/null; " + base + "-X " + chain + " 2>/dev/null";
      [[maybe_unused]] const int rc = std::system(cmd.c_str());
    }
  }
}

std::vector<std::vector<std::string>> ListenerGuard::rules() const {
  const std::string p = std::to_string(port);
  std::vector<std::vector<std::string>> out;
  for (const auto& s : sources) {
    out.push_back({"-p", "tcp", "--dport", p, "-s", host_text(s, v6), "-j", "RETURN"});
  }
  out.push_back({"-p", "tcp", "--dport", p, "-j", "REJECT", "--reject-with", "tcp-reset"});
  return out;
}

ListenerGuard migration_listener_guard(const ClusterCfg& cfg, uint8_t from, uint16_t port) {
  ListenerGuard g;
  g.instance = cfg.instance;
  g.v6 = cfg.local_node.backend_ips.front().address().is_v6();
  g.port = port;
  for (const auto& n : cfg.nodes) {
    if (n.index != from) continue;
    for (const auto* list : {&n.backend_ips, &n.frontend_ips}) {
      for (const auto& ep : *list) {
        const address a = ep.address();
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
  const std::string chain = port_guard_chain(g.instance, "in");
  if (add) {
    // Normally made at start; a runtime without the daemon's guard makes its own.
    Args make{"-w", "-N", chain};
    co_await run(g.v6, std::move(make));
    Args check{"-w", "-C", "INPUT", "-j", chain};
    auto jumped = co_await run(g.v6, std::move(check));
    Args jump{"-w", "-I", "INPUT", "1", "-j", chain};
    if (!jumped.status.success()) co_await run(g.v6, std::move(jump));
  }
  for (auto& rule : g.rules()) {
    rule.insert(rule.begin(), {"-w", add ? "-A" : "-D", chain});
    auto r = co_await run(g.v6, rule);
    if (add && !r.status.success()) {
      throw Error(fmt::format("the packet filter refused a listener's rule ({}): {}",
                              r.status.text(), vavizeduzi::debug_str(r.err)));
    }
  }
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

}  // namespace quarlod
