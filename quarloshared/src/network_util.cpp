// The local host name, the interfaces' addresses, and the machine's IPv4 and IP
// addresses.

#include "quarloshared/network_util.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {

std::string local_hostname() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = 255;
  // One byte more than the maximum: glibc refuses a name that leaves no room for
  // the terminating zero, which would turn a name of the maximum length into
  // "localhost".
  std::string buf(static_cast<size_t>(max) + 1, '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) return "localhost";
  // Without a terminating zero byte the whole buffer is the name.
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  if (!vavizeduzi::clap_util::is_valid_utf8(buf)) return "localhost";
  return buf;
}

std::vector<InterfaceAddress> interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0)
    throw vavizeduzi::Error::os(errno, "Could not list interface addresses");
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    InterfaceAddress e;
    e.name = a->ifa_name ? a->ifa_name : "";
    e.flags = a->ifa_flags;
    e.has_address = a->ifa_addr != nullptr;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      e.ipv4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    }
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
      e.ipv4_netmask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ipv4_addresses_of(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.ipv4) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &*e.ipv4, text, sizeof text) == nullptr) continue;
    std::string s(text);
    if (s.starts_with("127.")) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> local_ip_addresses() {
  try {
    return ipv4_addresses_of(interface_addresses());
  } catch (const vavizeduzi::Error&) {
    // Callers report these addresses for information only; none is better than
    // ending the caller.
    return {};
  }
}

}  // namespace quarloshared
