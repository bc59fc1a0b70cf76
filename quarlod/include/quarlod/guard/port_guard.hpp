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
//    from the nodes' addresses and loopback.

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
