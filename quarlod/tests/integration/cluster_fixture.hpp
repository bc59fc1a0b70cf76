// What the tests of real clusters share: the hub they are given and the wait for a leader.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/cluster.hpp"
#include "testkit/test_hub.hpp"
#include "testkit/test_util.hpp"

// The node every running node names as leader, once they agree within `limit`
// (a failed expectation and node 0 when they do not).
inline size_t wait_for_leader(const testkit::Cluster& c,
                              std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  std::optional<size_t> leader;
  EXPECT_TRUE(testkit::eventually(
      [&] {
        leader = c.agreed_leader();
        return leader.has_value();
      },
      limit));
  return leader.value_or(0);
}

// A container's network beside a node, as podman makes it: a namespace joined
// to the node by a veth pair, routed through the node and masqueraded to the
// node's address on the way out.
struct ContainerNet {
  std::string ns;
  explicit ContainerNet(const testkit::Cluster& c, size_t node = 0)
      : ns("qctr" + std::to_string(::getpid()) + "n" + std::to_string(node)) {
    const std::string host = c.netns(node), a = ns + "a", b = ns + "b";
    const std::string net = "10.99." + std::to_string(node) + ".";
    const std::string script =
        "set -e\nip netns add " + ns + "\nip link add " + a + " type veth peer name " + b +
        "\nip link set " + a + " netns " + ns + "\nip link set " + b + " netns " + host +
        "\nip -n " + ns + " addr add " + net + "2/24 dev " + a + "\nip -n " + ns + " link set " +
        a + " up\nip -n " + ns + " route add default via " + net + "1\nip -n " + host +
        " addr add " + net + "1/24 dev " + b + "\nip -n " + host + " link set " + b +
        " up\nip netns exec " + host + " sysctl -qw net.ipv4.ip_forward=1\nip netns exec " + host +
        " iptables -w -t nat -A POSTROUTING -s " + net + "0/24 -j MASQUERADE\n";
    ok = std::system(script.c_str()) == 0;
  }
  ~ContainerNet() {
    [[maybe_unused]] int rc = std::system(("ip netns delete " + ns + " 2>/dev/null").c_str());
  }
  ContainerNet(const ContainerNet&) = delete;
  ContainerNet& operator=(const ContainerNet&) = delete;
  bool ok = false;
};
