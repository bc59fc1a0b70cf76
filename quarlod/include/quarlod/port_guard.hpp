#pragma once
// The kernel's part in guarding the node's own ports: the node API, the block
// servers and a waiting migration's listener. The node API tells hosts apart by
// address, but every process on a node shares the node's addresses, and a
// container's traffic to another node leaves with them. So the daemon keeps
// chains of its own in the packet filter while it runs:
//  - output: a new connection to one of these ports on this host or on a node
//    is refused to every local user but root;
//  - forward: containers' and guests' traffic to these ports on a node is
//    dropped before it could be masqueraded to the node's address;
//  - input: the block server (and a waiting migration) takes connections only
//    from the nodes' addresses and loopback;
//  - mesh: a node's mesh takes the connections of the other nodes' meshes
//    uncounted, as they pass on requests for many clients. It cannot tell
//    them from a container's or a local user's connection, which comes from
//    the node's address too, so the sending node bounds those: one container,
//    or the local users together, hold at most a client's share of a mesh
//    listener at once (a node's own mesh runs as root and passes unbounded).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quarloshared/cluster_cfg.hpp"

namespace quarlod {

// The chain of `instance` in one hook: "QD{hash}-in", "-out", "-fwd".
std::string port_guard_chain(std::string_view instance, std::string_view hook);

// iptables-restore input (--noflush) that makes the chains and their jumps,
// for IPv4 or IPv6; empty when that family has nothing to guard.
std::string port_guard_rules(const quarloshared::ClusterCfg& cfg, bool v6);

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

// Makes the chains afresh (a killed daemon's are dropped first). Throws
// vavizeduzi::Error when the packet filter refuses them.
boost::asio::awaitable<void> install_port_guard(const quarloshared::ClusterCfg& cfg);
// Drops the chains and their jumps; never throws.
boost::asio::awaitable<void> remove_port_guard(std::string instance);
// The same, blocking: for the daemon's way out on a signal.
void remove_port_guard_now(const std::string& instance);

// A listener open to a few nodes only, such as a waiting migration's.
struct ListenerGuard {
  std::string instance;
  bool v6 = false;  // the listener's family
  uint16_t port = 0;
  std::vector<boost::asio::ip::address> sources;  // of that family

  // iptables arguments after the chain, one list per rule, in order.
  std::vector<std::vector<std::string>> rules() const;
};

// The guard of this node's incoming migration from node `from`, listening at
// this node's first back-end address.
ListenerGuard migration_listener_guard(const quarloshared::ClusterCfg& cfg, uint8_t from,
                                       uint16_t port);

// Adds the rules to the input chain for the listener's lifetime, or takes
// them away. Adding throws vavizeduzi::Error when refused; removing never throws.
boost::asio::awaitable<void> guard_listener(ListenerGuard g);
boost::asio::awaitable<void> unguard_listener(ListenerGuard g);

}  // namespace quarlod
