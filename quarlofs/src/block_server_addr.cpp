// Parsing and printing block server addresses: "uuid@address:port,..." and the
// socket addresses in it.

#include "quarlofs/block_server_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>
#include <cstdlib>
#include <cstring>

#include "quarlofs/fs_error.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlofs {

// Turns text into socket addresses and server entries, and addresses back into text. A server
// string first has its environment variables resolved, is then split at its single '@', and each
// comma-separated piece goes through SocketAddr::parse, whose nullopt becomes an FsError there. An
// address keeps its raw bytes in ss_ and their used length in len_, and readers choose the IPv4 or
// IPv6 view by ss_family. Hosts must be numeric, since inet_pton looks up no names.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "80x" fails through `end` and 65536 through the
  // range test; port 0 is accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;
  SocketAddr a;
  // The split was at the last colon, so "[::1]:80" leaves "[::1]" here. Without brackets "::1:80"
  // leaves "::1", which goes on to the IPv4 branch and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, h.c_str(), &s6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&a.ss_, &s6, sizeof s6);
    a.len_ = sizeof s6;
    return a;
  }
  std::string h(host);
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, h.c_str(), &s4.sin_addr) != 1) return std::nullopt;
  std::memcpy(&a.ss_, &s4, sizeof s4);
  a.len_ = sizeof s4;
  return a;
}

SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  // Clamped so the copy cannot run past ss_; a longer address is cut to fit.
  len = std::min<socklen_t>(len, sizeof a.ss_);
  std::memcpy(&a.ss_, sa, len);
  a.len_ = len;
  return a;
}

uint16_t SocketAddr::port() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (ss_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (ss_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  return "<unspecified>";
}

std::string addrs_debug(const std::vector<SocketAddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

BlockServerAddr BlockServerAddr::parse(std::string_view text) {
  // A variable may name a further variable; a loop of names must still end.
  for (int depth = 0; !text.empty() && text.front() == '='; ++depth) {
    // Up to 32 lookups are followed; a value that still starts with '=' after them throws.
    if (depth >= 32) throw FsError("environment variables refer to each other in a loop");
    std::string var(text.substr(1));
    const char* value = std::getenv(var.c_str());
    if (!value) throw FsError("environment variable not found");
    if (!vavizeduzi::is_valid_utf8(value))
      throw FsError("environment variable was not valid unicode");
    // `text` is only a view, so the value needs storage that outlives this pass of the loop.
    static thread_local std::string held;
    held = value;
    text = held;
  }
  std::string whole(text);
  // Exactly one '@' is required, but the uuid before it is not checked and may be empty.
  auto at = whole.find('@');
  if (at == std::string::npos || whole.find('@', at + 1) != std::string::npos)
    throw FsError(
        fmt::format("Invalid block server '{}' - should be uuid@addr:port[,addr:port,...]", whole));
  BlockServerAddr out;
  out.uuid = whole.substr(0, at);
  std::string_view rest = std::string_view(whole).substr(at + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    auto a = SocketAddr::parse(piece);
    if (!a) throw FsError("invalid socket address syntax");
    out.addrs.push_back(*a);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::optional<std::string> BlockServerAddr::find_duplicate(
    const std::vector<BlockServerAddr>& servers) {
  for (std::size_t i = 0; i < servers.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      // Empty uuids do not count as equal. Only different entries are compared, so an address
      // repeated within one entry goes unreported.
      if (!servers[i].uuid.empty() && servers[i].uuid == servers[j].uuid)
        return fmt::format("uuid '{}'", servers[i].uuid);
      for (const SocketAddr& a : servers[i].addrs)
        for (const SocketAddr& b : servers[j].addrs)
          if (a == b) return fmt::format("address {}", a.to_string());
    }
  return std::nullopt;
}

}  // namespace quarlofs
