#pragma once
// The cluster IP: one IPv4 address that lives on the leader, added as a /32
// to the interface whose subnet holds it, and removed from every other node.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "quarlod/tasks/task_set.hpp"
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

// Keeps the cluster IP on the leader only.
Task cluster_ip_task(CfgRef cfg, boost::asio::ip::address cluster_ip);
// Logs that the cluster IP is not configured; its placeholder task ends at once.
void log_cluster_ip_skipped();
// Removes the configured cluster IP left on this machine by an earlier life of
// the daemon: a starting daemon leads nothing yet, and its start (hub refresh,
// mounts) can outlast the others' silence limit and their new leader's add.
boost::asio::awaitable<void> drop_left_over_cluster_ip(std::string instance,
                                                       std::optional<uint8_t> node_index);

}  // namespace quarlod
