#pragma once
// The cluster IP: one IPv4 address that lives on the leader, added as a /32
// to the interface whose subnet holds it, and removed from every other node.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quarloshared/network_util.hpp"

namespace quarlod {

// The first interface in `entries` (the system's order) that is up, has an
// IPv4 address and netmask, and whose subnet holds `ip` (network and
// broadcast address included). Throws vavizeduzi::Error "Unsupported IP
// version for cluster IP: {}." for IPv6, "invalid netmask or subnet" for a
// mask that is not a run of ones (ending the search), and "No suitable
// interface found for {}".
std::string cluster_ip_interface_in(const std::vector<quarloshared::InterfaceAddress>& entries,
                                    const boost::asio::ip::address& ip);

// The same on this machine's interface list; its os error when the list cannot be read.
std::string cluster_ip_interface(const boost::asio::ip::address& ip);

}  // namespace quarlod
