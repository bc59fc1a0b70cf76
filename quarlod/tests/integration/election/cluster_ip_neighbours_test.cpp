// The cluster IP moving between machines as its neighbours see it: a real
// node in a network namespace, and the test's own namespace on the bridge as
// the neighbour whose ARP entry still names the address's previous holder.

#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/cluster.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::Cluster;
using testkit::command_output;

// The hardware address in `ip -o link` output ("... link/ether 02:..:..").
std::string link_address(const std::string& ip_link_output) {
  const std::string tag = "link/ether ";
  auto at = ip_link_output.find(tag);
  return at == std::string::npos ? "" : ip_link_output.substr(at + tag.size(), 17);
}

std::string neighbour_entry(const std::string& ip) {
  return command_output("ip neigh show to " + ip + " 2>&1");
}

TEST(ClusterIpNeighbours, ANewHolderReplacesTheStaleEntryOfANeighbour) {
  testkit::ClusterOptions o;
  o.nodes = 1;  // leads alone, so it takes the address soon after its start
  Cluster c(o);
  // The entry a dead holder leaves on the bridge side: another machine's
  // hardware address, and no traffic that would make the kernel ask again.
  const std::string stale = "02:00:5e:00:53:99";
  ASSERT_EQ(std::system(("ip neigh replace " + std::string(Cluster::kClusterIp) + " lladdr " +
                         stale + " dev qbr0 nud stale")
                            .c_str()),
            0);
  ASSERT_THAT(neighbour_entry(Cluster::kClusterIp), ::testing::HasSubstr(stale));
  const std::string own =
      link_address(command_output("ip -n " + c.netns(0) + " -o link show dev eth0"));
  ASSERT_EQ(own.size(), 17u);

  c.start(0);
  ASSERT_TRUE(testkit::eventually([&] { return c.has_address(0, Cluster::kClusterIp); }, 60s))
      << c.log(0);
  EXPECT_TRUE(testkit::eventually(
      [&] { return neighbour_entry(Cluster::kClusterIp).find(own) != std::string::npos; }, 10s))
      << neighbour_entry(Cluster::kClusterIp) << "\n"
      << c.log(0);
}

}  // namespace
