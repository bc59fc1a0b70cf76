#pragma once
// TCP port probing and the node's port manager, the only source of instance ports.

#include <bitset>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quarloshared/async_sync.hpp"

namespace quarloshared {

// True when a TCP listener cannot be bound on 127.0.0.1:port right now, for
// whatever reason. A port whose old connections are still closing is free.
bool port_in_use_now(uint16_t port);
asio::awaitable<bool> port_in_use(uint16_t port);
// The same at another address of this host, where a listener such as a
// waiting migration's will bind.
bool port_in_use_at(const asio::ip::address& at, uint16_t port);

// A set of TCP ports, indexed by port number.
using PortSet = std::bitset<65536>;

// The TCP ports that a DNAT or REDIRECT rule diverts, from a nat table as
// iptables-save prints it. Traffic to such a port never reaches a listener
// of this host, whatever the probe found: a container's port forward that
// outlived its container is one.
PortSet nat_diverted_ports(std::string_view nat_rules);
// The same for this network namespace's IPv4 nat table; empty when it
// cannot be read.
asio::awaitable<PortSet> diverted_ports_now();

class PortMgr {
 public:
  // Reports whether a port is taken by someone else.
  using Probe = std::function<bool(uint16_t)>;
  // The ports a rule of the packet filter diverts, read once per allocation.
  using Diverted = std::function<asio::awaitable<PortSet>()>;

  explicit PortMgr(Probe probe = port_in_use_now, Diverted diverted = diverted_ports_now);

  // The process-wide manager, made on first use and never destroyed.
  static PortMgr& instance();

  // Stores both bounds (inclusive); checks nothing. Ports handed out stay handed out.
  asio::awaitable<void> set_range(uint16_t min_port, uint16_t max_port);
  // Hands out the lowest port of the range that is neither handed out, nor in
  // use, nor diverted. The mutex is held for the whole scan, so concurrent calls never get
  // the same port. Throws vavizeduzi::Error "No free ports available in range {}-{}".
  asio::awaitable<uint16_t> allocate();
  // Takes the given ports back; ports not handed out are ignored.
  asio::awaitable<void> release(std::vector<uint16_t> ports);
  // The ports handed out, in the order they were handed out.
  asio::awaitable<std::vector<uint16_t>> used_ports();

 private:
  Probe probe_;
  Diverted diverted_;
  AsyncMutex mu_;
  std::vector<uint16_t> used_;
  uint16_t min_ = 20000;
  uint16_t max_ = 65000;
};

}  // namespace quarloshared
