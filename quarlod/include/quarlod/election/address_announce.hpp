#pragma once
// Announcing an address that moved to this node: its neighbours still map it
// to the link-layer address of the node that held it before, and would keep
// sending there until their own entries expired.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace quarlod {

// Broadcasts one gratuitous ARP request (sender and target address both `ip`)
// from interface `dev`, with the interface's own hardware address. Throws
// vavizeduzi::Error when the interface has no ARP or the frame cannot be sent.
void send_gratuitous_arp(const std::string& dev, const boost::asio::ip::address_v4& ip);

// Whether `dev` holds `ip` now.
bool interface_holds(const std::string& dev, const boost::asio::ip::address_v4& ip);

// Five gratuitous ARPs for `ip` from `dev`, the first at once and then one a
// second, for as long as `dev` still holds `ip`. Failures are logged.
boost::asio::awaitable<void> announce_address(std::string dev, boost::asio::ip::address_v4 ip);

}  // namespace quarlod
