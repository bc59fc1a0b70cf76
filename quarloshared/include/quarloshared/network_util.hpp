#pragma once
// What the daemon asks the local machine about itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace quarloshared {

// The host name as the system gives it; "localhost" when it cannot be read or is
// not valid UTF-8.
std::string local_hostname();

// One entry of the system's interface-address list (getifaddrs).
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;                   // IFF_* bits; IFF_UP is bit 0
  std::optional<in_addr> ipv4;          // the address, when it is IPv4
  std::optional<in_addr> ipv4_netmask;  // its netmask, when that is IPv4
  bool has_address = false;             // any address family at all
};

// Every entry of every interface, whatever its state, in the system's order.
// Throws Error with the os error when the list cannot be fetched.
std::vector<InterfaceAddress> interface_addresses();

// The IPv4 addresses of `entries` in dotted-decimal form, in order, without those
// beginning with "127." and without merging duplicates.
std::vector<std::string> ipv4_addresses_of(const std::vector<InterfaceAddress>& entries);

// ipv4_addresses_of(interface_addresses()); empty when the list cannot be fetched.
std::vector<std::string> local_ip_addresses();

}  // namespace quarloshared
