#pragma once
// The kernel's part in guarding the node's own ports: the node API, the block
// servers and the migrations' listeners. The node API tells hosts apart by
// address, but every process on a node shares the node's addresses, and a
// container's traffic to another node leaves with them. So the daemon keeps
// chains of its own in the packet filter:
//  - output: a new connection to one of these ports, wherever it goes (a node
//    added after this start is a node too), is refused to every local user
//    but root;
//  - forward: containers' and guests' traffic to these ports is dropped
//    before it could be masqueraded to the node's address;
//  - input: this node's API and block server are taken only at its listed
//    addresses (and loopback), the block server only from the nodes' listed
//    addresses; a new connection to a migration port is refused but where a
//    waiting listener opened it to its source, in a chain of the listeners'
//    own (mangle table, so any daemon's listener opens it);
//  - mesh: a node's mesh takes the connections of the other nodes' meshes
//    uncounted, as they pass on requests for many clients. It cannot tell
//    them from a container's or a local user's connection, which comes from
//    the node's address too, so the sending node bounds those: one container,
//    or the local users together, hold at most a client's share of a mesh
//    listener at once (a node's own mesh runs as root and passes unbounded).
// The chains stay when the daemon stops or dies, so the node stays closed
// while its workloads outlive it. A start puts the sending side in place
// first, before anything that can wait or fail, then replaces the chains in
// one step, but for the listeners' and the mesh's, which it keeps. While it
// runs, the daemon puts back what a firewall reload took away.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quarlod/guard/node_ports.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

// The ports an incoming migration listens on. The port guard keeps them from
// every local user but root, so the range stays short of the units' ports.
inline constexpr uint16_t kFirstMigrationPort = quarloshared::kFirstMigrationPort;
inline constexpr uint16_t kLastMigrationPort = quarloshared::kLastMigrationPort;

// The chain of `instance` in one hook: "QD{hash}-in", "-out", "-fwd"; the
// listeners' "-mig" and the mesh's "-mout" and "-mfwd".
std::string port_guard_chain(std::string_view instance, std::string_view hook);

// What of the chains an earlier start left in place: the jumps from the
// built-in chains, the mesh chains with the bounds the mesh put in them, and
// the listeners' chain (mig) with its jump (mig_jump).
struct GuardInPlace {
  bool in = false, out = false, fwd = false;
  bool mout = false, mfwd = false;
  bool mig = false, mig_jump = false;
};

// iptables-restore input (--noflush) that fills the chains afresh and puts
// each jump first (moving one that is there), for IPv4 or IPv6, one table per
// commit; empty when that family has nothing to guard. The mesh chains and
// the listeners' chain are declared (so emptied) only when missing: their
// rules hold for the workloads that outlived the daemon (a QEMU still waiting
// for its guest keeps its port open to its source alone).
std::string port_guard_rules(const quarloshared::ClusterCfg& cfg, bool v6,
                             GuardInPlace present = {});

// The same input for the sending side alone (output and forward chains), from
// what a start knows before its configuration: the `guarded` ports and the
// nodes' addresses (none when unknown).
std::string early_guard_rules(std::string_view instance, const NodePorts& guarded,
                              const std::vector<boost::asio::ip::address>& nodes, bool v6,
                              GuardInPlace present = {});

// The value of net.ipv4.ip_local_reserved_ports that adds `ports` to
// `current` (the kernel's text: "a,b-c").
std::string reserved_ports_text(std::string_view current, const NodePorts& ports);

// A mesh listener's port and what one client may hold of it at once.
struct MeshPortShare {
  uint16_t port = 0;
  uint64_t per_client = 0;
};

// iptables-restore input (--noflush, IPv4: the mesh listens on IPv4 alone)
// that fills the mesh chains with the bounds of `shares`.
std::string mesh_guard_rules(std::string_view instance, const std::vector<MeshPortShare>& shares);

// Fills the mesh chains, replacing what they held. Throws vavizeduzi::Error
// when the packet filter refuses them.
boost::asio::awaitable<void> install_mesh_guard(std::string instance,
                                                std::vector<MeshPortShare> shares);

// The first step of a start, before anything that can wait or fail: the
// output and forward chains for the default ports, or for the cluster file on
// disk when it loads, and those ports reserved from the local port range.
// Never throws: what the packet filter refused is logged.
boost::asio::awaitable<void> install_early_guard(std::string instance,
                                                 std::optional<uint8_t> node_index);

// Puts the chains in place, replacing an earlier start's in one step per
// table, and reserves the guarded ports from the local port range. Throws
// vavizeduzi::Error when the packet filter refuses them; the chains that
// were there are then left as they were. From then on, what this process
// changes in its chains is recorded for check_port_guard.
boost::asio::awaitable<void> install_port_guard(const quarloshared::ClusterCfg& cfg);

// Puts back, with a log line, the rules, chains and jumps recorded last that
// are missing now (a reload of the packet filter flushed or replaced a
// table); whether it had to. Never throws.
boost::asio::awaitable<bool> check_port_guard(std::string instance);

// check_port_guard every 10 seconds (scaled in tests).
Task port_guard_task(CfgRef cfg);

// A listener open to a few nodes only, such as a waiting migration's.
struct ListenerGuard {
  std::string instance;
  std::string owner;  // what listens, marked on each rule
  bool v6 = false;    // the listener's family
  uint16_t port = 0;
  std::vector<boost::asio::ip::address> sources;  // of that family

  // iptables arguments after the chain, one list per rule, in order.
  std::vector<std::vector<std::string>> rules() const;
};

// The guard of this node's incoming machine `owner` (its instance name) from
// node `from`, listening at this node's first back-end address.
ListenerGuard migration_listener_guard(const quarloshared::ClusterCfg& cfg, uint8_t from,
                                       uint16_t port, std::string owner);

// Puts the rules first in the listeners' chain (made by install_port_guard)
// while the listener waits, or takes them away. Adding throws
// vavizeduzi::Error when refused; removing never throws.
boost::asio::awaitable<void> guard_listener(ListenerGuard g);
boost::asio::awaitable<void> unguard_listener(ListenerGuard g);

// The owners with listener rules in place, of either family, sorted; none
// when the chains are missing. The rules outlive the daemon: a start finds
// those of the listeners an earlier run left waiting.
boost::asio::awaitable<std::vector<std::string>> listener_rule_owners(std::string instance);

// Takes away every listener rule marked with `owner`, of either family,
// whatever sources and port they name; its port is then refused again to
// everyone (but another owner's rules for it). Never throws: a failure is
// logged.
boost::asio::awaitable<void> drop_listener_rules(std::string instance, std::string owner);

}  // namespace quarlod
