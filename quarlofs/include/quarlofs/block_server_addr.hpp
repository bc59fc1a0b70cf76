#pragma once
// A block server as the command line names it: its identity and the socket
// addresses it listens on, tried in order.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlofs {

// An IPv4 or IPv6 address with a port.
class SocketAddr {
 public:
  SocketAddr() = default;
  // "1.2.3.4:5" or "[::1]:5"; nothing for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len);

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t raw_len() const { return len_; }
  int family() const { return ss_.ss_family; }
  uint16_t port() const;
  // ip:port, an IPv6 address in square brackets.
  std::string to_string() const;
  bool operator==(const SocketAddr& o) const { return to_string() == o.to_string(); }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// "[a, b]" of the addresses' text forms.
std::string addrs_debug(const std::vector<SocketAddr>& addrs);

struct BlockServerAddr {
  std::string uuid;
  std::vector<SocketAddr> addrs;

  // "uuid@ip:port[,ip:port...]" (the uuid may be empty), or "=" and the name
  // of an environment variable holding such a value. Throws FsError with the
  // reason on anything else; host names are not resolved.
  static BlockServerAddr parse(std::string_view text);
  // A text naming the first server of `servers` that repeats an earlier one
  // (same non-empty uuid or a shared address), or nothing.
  static std::optional<std::string> find_duplicate(const std::vector<BlockServerAddr>& servers);
};

}  // namespace quarlofs
