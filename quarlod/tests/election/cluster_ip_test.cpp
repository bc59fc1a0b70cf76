// Which interface takes the cluster IP: the first up one whose subnet holds it.

#include "quarlod/election/cluster_ip_task.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using quarloshared::InterfaceAddress;

// Builds interface lists by hand and checks which name cluster_ip_interface_in picks from them.
// The helper pick turns either the name or the error into one string, so a single table covers
// both outcomes.
InterfaceAddress iface(const char* name, const char* addr, const char* mask, bool up = true) {
  InterfaceAddress a;
  a.name = name;
  a.flags = up ? IFF_UP : 0;
  in_addr v{};
  ::inet_pton(AF_INET, addr, &v);
  a.ipv4 = v;
  ::inet_pton(AF_INET, mask, &v);
  a.ipv4_netmask = v;
  a.has_address = true;
  return a;
}

// Only vavizeduzi::Error becomes text; an address that make_address cannot parse throws a
// different type and fails the test.
std::string pick(const std::vector<InterfaceAddress>& list, const char* ip) {
  try {
    return cluster_ip_interface_in(list, boost::asio::ip::make_address(ip));
  } catch (const vavizeduzi::Error& e) {
    return "error: " + e.text();
  }
}

TEST(ClusterIpInterface, FirstUpInterfaceWhoseSubnetHoldsTheAddress) {
  // Has no IPv4 address and stands first in the list, so the search must pass over it.
  InterfaceAddress v6only;
  v6only.name = "eth9";
  v6only.flags = IFF_UP;
  const std::vector<InterfaceAddress> two{
      v6only, iface("lo", "127.0.0.1", "255.0.0.0"), iface("eth0", "10.0.1.5", "255.255.255.0"),
      iface("eth1", "10.0.2.5", "255.255.255.0"), iface("eth2", "10.0.3.7", "255.255.255.255")};
  struct Case {
    std::vector<InterfaceAddress> list;
    const char* ip;
    std::string want;
  };
  const std::vector<Case> cases{
      {two, "10.0.2.100", "eth1"},
      {two, "10.0.2.0", "eth1"},    // network address
      {two, "10.0.2.255", "eth1"},  // broadcast address
      {two, "10.0.3.7", "eth2"},    // a /32 holds only itself
      {two, "10.0.4.1", "error: No suitable interface found for 10.0.4.1"},
      {{iface("eth1", "10.0.2.5", "255.255.255.0", false), iface("eth3", "10.0.0.1", "255.0.0.0")},
       "10.0.2.100",
       "eth3"},  // a down interface is skipped
      {{iface("eth0", "10.0.1.5", "255.0.255.0"), iface("eth1", "10.0.2.5", "255.255.255.0")},
       "10.0.2.100",
       "error: invalid netmask or subnet"},
      {{iface("any", "10.0.2.5", "0.0.0.0")}, "192.168.1.1", "any"},
      {two, "fd00::1", "error: Unsupported IP version for cluster IP: fd00::1."},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.list, c.ip), c.want) << c.ip;
}

}  // namespace
}  // namespace quarlod
