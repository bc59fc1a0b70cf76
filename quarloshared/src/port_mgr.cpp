// Whether a port can be bound now, and the port manager's range and allocation.

#include "quarloshared/port_mgr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quarloshared/child.hpp"
#include "quarloshared/logger.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {

// Tells whether a TCP port can be bound right now, and hands out ports from a configured range.
// PortMgr::allocate walks the range upwards under one lock and skips ports it has already given
// out, ports in the diverted set and ports the probe reports as taken. nat_diverted_ports builds
// such a set from the text of iptables-save, which diverted_ports_now runs. A port stays on the
// used list until release takes it off.
bool port_in_use_now(uint16_t port) {
  return port_in_use_at(asio::ip::address_v4::loopback(), port);
}

// Tests by doing: binds and listens on a throwaway socket, then closes it. Every failure counts as
// in use, even a missing permission. The answer holds for that moment only, as another process may
// take the port right after.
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
    // A link-local IPv6 address can only be bound with its interface scope.
    a6->sin6_scope_id = at.to_v6().scope_id();
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    // to_uint gives host byte order, hence htonl; the IPv6 bytes above are already in network
    // order.
    a4->sin_addr.s_addr = htonl(at.to_v4().to_uint());
    len = sizeof *a4;
  }
  // SO_REUSEADDR keeps old connections in TIME_WAIT from blocking the bind. On Linux two sockets
  // with this option can bind the same port while neither listens, so listen is part of the test.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return !ok;
}

asio::awaitable<bool> port_in_use(uint16_t port) {
  co_return port_in_use_now(port);
}

namespace {

// The whole text must be a number up to 65535: "", "80x" and "65536" all give nullopt.
std::optional<uint16_t> port_number(std::string_view t) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "P", "A:B", or a list of them joined by commas (multiport).
void add_ports(std::string_view list, PortSet& out) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto colon = item.find(':');
    auto lo = port_number(item.substr(0, colon));
    auto hi = colon == std::string_view::npos ? lo : port_number(item.substr(colon + 1));
    if (!lo || !hi) continue;
    // The 32-bit counter can pass 65535; a 16-bit one would wrap to 0 and loop for ever. A
    // reversed pair such as 90:80 sets nothing.
    for (uint32_t p = *lo; p <= *hi; ++p) out.set(p);
  }
}

}  // namespace

// Collects the destination ports of appended TCP rules that jump to DNAT or REDIRECT. "-A X -p tcp
// --dport 80:82 -j DNAT" adds 80, 81 and 82; a rule without a port match adds nothing.
PortSet nat_diverted_ports(std::string_view nat_rules) {
  PortSet out;
  while (!nat_rules.empty()) {
    const auto nl = nat_rules.find('\n');
    std::string_view line = nat_rules.substr(0, nl);
    nat_rules = nl == std::string_view::npos ? std::string_view() : nat_rules.substr(nl + 1);
    if (line.rfind("-A ", 0) != 0) continue;
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
      const auto end = std::min(line.find(' ', at), line.size());
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    bool tcp = false;
    bool diverts = false;
    PortSet ports;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      // A negation is a word of its own before the option: "! --dport 80" matches the ports other
      // than 80, so 80 must not be collected.
      const bool negated = i > 0 && words[i - 1] == "!";
      if (words[i] == "-p" && words[i + 1] == "tcp" && !negated) tcp = true;
      if (words[i] == "-j" && (words[i + 1] == "DNAT" || words[i + 1] == "REDIRECT"))
        diverts = true;
      if ((words[i] == "--dport" || words[i] == "--dports") && !negated)
        add_ports(words[i + 1], ports);
    }
    // Decided after the whole line, because the jump target follows the port match.
    if (tcp && diverts) out |= ports;
  }
  return out;
}

asio::awaitable<PortSet> diverted_ports_now() {
  // The daemon's search path may lack the system folders.
  std::string program = "/usr/sbin/iptables-save";
  if (::access(program.c_str(), X_OK) != 0) program = "iptables-save";
  Command cmd(program, {"-t", "nat"});
  cmd.in = Stdio::null();
  cmd.out = Stdio::piped();
  cmd.err = Stdio::piped();
  std::optional<Output> r;
  try {
    r = co_await run_within(std::move(cmd), std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
  // No result or a non-zero exit gives an empty set, so allocation goes on without the NAT check.
  if (!r || !r->status.success()) co_return PortSet{};
  co_return nat_diverted_ports(r->out);
}

PortMgr::PortMgr(Probe probe, Diverted diverted)
    : probe_(std::move(probe)), diverted_(std::move(diverted)) {}

PortMgr& PortMgr::instance() {
  static auto* mgr = new PortMgr;  // process-wide, never destroyed
  return *mgr;
}

asio::awaitable<void> PortMgr::set_range(uint16_t min_port, uint16_t max_port) {
  auto g = co_await mu_.lock();
  min_ = min_port;
  max_ = max_port;
}

// The lock is held across the NAT lookup and the probes, so two callers cannot pick the same port.
// Throws when the range has no usable port.
asio::awaitable<uint16_t> PortMgr::allocate() {
  auto g = co_await mu_.lock();
  const PortSet diverted = co_await diverted_();
  for (uint32_t p = min_; p <= max_; ++p) {
    const auto port = static_cast<uint16_t>(p);
    if (std::find(used_.begin(), used_.end(), port) != used_.end()) continue;
    if (diverted.test(port)) {
      QLOG("Port {} is not handed out: a NAT rule diverts it elsewhere", port);
      continue;
    }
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
