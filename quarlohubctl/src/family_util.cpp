// The IP address check the command families share.

#include "family_util.hpp"

#include <arpa/inet.h>

namespace quarlohubctl::family {

// Parsing to bytes and printing them back normalises the text: "2001:DB8:0:0:0:0:0:1" becomes
// "2001:db8::1".
std::string parse_ip_address(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {0};
  unsigned char addr[16];
  if (s.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), addr) == 1) return inet_ntop(AF_INET, addr, buf, sizeof(buf));
    if (inet_pton(AF_INET6, s.c_str(), addr) == 1)
      return inet_ntop(AF_INET6, addr, buf, sizeof(buf));
  }
  throw vavizeduzi::Error("invalid IP address syntax");
}

}  // namespace quarlohubctl::family
