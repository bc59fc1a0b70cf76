// Whether a port can be bound now, and the port manager's range and allocation.

#include "quarloshared/port_mgr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"

namespace quarloshared {

bool port_in_use_now(uint16_t port) {
  return port_in_use_at(asio::ip::address_v4::loopback(), port);
}

bool port_in_use_at(const asio::ip::address& at, uint16_t port) {
  int fd = ::socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int one = 1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (at.is_v6()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    const auto bytes = at.to_v6().to_bytes();
    std::memcpy(&a6->sin6_addr, bytes.data(), bytes.size());
    a6->sin6_scope_id = at.to_v6().scope_id();
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(at.to_v4().to_uint());
    len = sizeof *a4;
  }
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return !ok;
}

asio::awaitable<bool> port_in_use(uint16_t port) {
  co_return port_in_use_now(port);
}

PortMgr::PortMgr(Probe probe) : probe_(std::move(probe)) {}

PortMgr& PortMgr::instance() {
  static auto* mgr = new PortMgr;  // process-wide, never destroyed
  return *mgr;
}

asio::awaitable<void> PortMgr::set_range(uint16_t min_port, uint16_t max_port) {
  auto g = co_await mu_.lock();
  min_ = min_port;
  max_ = max_port;
}

asio::awaitable<uint16_t> PortMgr::allocate() {
  auto g = co_await mu_.lock();
  for (uint32_t p = min_; p <= max_; ++p) {
    const auto port = static_cast<uint16_t>(p);
    if (std::find(used_.begin(), used_.end(), port) != used_.end()) continue;
    if (probe_(port)) continue;
    used_.push_back(port);
    co_return port;
  }
  throw vavizeduzi::Error(fmt::format("No free ports available in range {}-{}", min_, max_));
}

asio::awaitable<void> PortMgr::release(std::vector<uint16_t> ports) {
  auto g = co_await mu_.lock();
  std::erase_if(
      used_, [&](uint16_t p) { return std::find(ports.begin(), ports.end(), p) != ports.end(); });
}

asio::awaitable<std::vector<uint16_t>> PortMgr::used_ports() {
  auto g = co_await mu_.lock();
  co_return used_;
}

}  // namespace quarloshared
