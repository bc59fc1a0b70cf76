#pragma once
// TCP port probing and the node's port manager, the only source of instance ports.

#include <cstdint>
#include <functional>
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

class PortMgr {
 public:
  // Reports whether a port is taken by someone else.
  using Probe = std::function<bool(uint16_t)>;

  explicit PortMgr(Probe probe = port_in_use_now);

  // The process-wide manager, made on first use and never destroyed.
  static PortMgr& instance();

  // Stores both bounds (inclusive); checks nothing. Ports handed out stay handed out.
  asio::awaitable<void> set_range(uint16_t min_port, uint16_t max_port);
  // Hands out the lowest port of the range that is neither handed out nor in
  // use. The mutex is held for the whole scan, so concurrent calls never get
  // the same port. Throws vavizeduzi::Error "No free ports available in range {}-{}".
  asio::awaitable<uint16_t> allocate();
  // Takes the given ports back; ports not handed out are ignored.
  asio::awaitable<void> release(std::vector<uint16_t> ports);
  // The ports handed out, in the order they were handed out.
  asio::awaitable<std::vector<uint16_t>> used_ports();

 private:
  Probe probe_;
  AsyncMutex mu_;
  std::vector<uint16_t> used_;
  uint16_t min_ = 20000;
  uint16_t max_ = 65000;
};

}  // namespace quarloshared
