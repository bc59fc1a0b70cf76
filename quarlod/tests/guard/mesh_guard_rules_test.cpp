// The packet-filter rules that bound what a container or the local users of a
// node hold of the other nodes' mesh listeners, which count the node's address
// as a mesh passing requests on.

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlod/guard/port_guard.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"

namespace quarlod {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MeshGuard, EachListenerPortHoldsOneSenderToAClientsShare) {
  const std::string out = port_guard_chain("q1", "mout"), fwd = port_guard_chain("q1", "mfwd");
  struct Case {
    std::vector<MeshPortShare> shares;
    std::string filter, mangle;  // the rules of each chain after its declaration
  };
  const std::string https =
      "-p tcp --dport 443 -m connlimit --connlimit-above 5 --connlimit-mask 32";
  const std::string http = "-p tcp --dport 80 -m connlimit --connlimit-above 1 --connlimit-mask 32";
  const std::string huge =
      "-p tcp --dport 8443 -m connlimit --connlimit-above 4294967295 --connlimit-mask 32";
  const Case cases[] = {
      {{{443, 5}, {80, 1}},
       "-A " + out + " " + https + " -j REJECT --reject-with tcp-reset\n-A " + out + " " + http +
           " -j REJECT --reject-with tcp-reset\n",
       "-A " + fwd + " " + https + " -j DROP\n-A " + fwd + " " + http + " -j DROP\n"},
      // A limit past what the kernel counts: the largest count it takes.
      {{{8443, uint64_t{1} << 60}},
       "-A " + out + " " + huge + " -j REJECT --reject-with tcp-reset\n",
       "-A " + fwd + " " + huge + " -j DROP\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mesh_guard_rules("q1", c.shares), "*filter\n:" + out + " - [0:0]\n" + c.filter +
                                                    "COMMIT\n*mangle\n:" + fwd + " - [0:0]\n" +
                                                    c.mangle + "COMMIT\n");
  }
}

// Two nodes at 10.1.0.1 and .2 (and, with `v6`, fd00::1 and ::2); this is node 0.
quarloshared::ClusterCfg two_nodes(std::string instance, bool v6) {
  quarloshared::ClusterCfg cfg;
  cfg.instance = std::move(instance);
  for (uint8_t i = 0; i < 2; ++i) {
    quarloshared::ClusterNodeAddrs n;
    n.index = i;
    n.backend_ips.emplace_back(boost::asio::ip::make_address("10.1.0." + std::to_string(i + 1)),
                               12000);
    if (v6) {
      n.frontend_ips.emplace_back(boost::asio::ip::make_address("fd00::" + std::to_string(i + 1)),
                                  12000);
    }
    cfg.nodes.push_back(n);
  }
  cfg.local_node = cfg.nodes[0];
  return cfg;
}

TEST(MeshGuard, NewConnectionsToANodeFromContainersAndLocalUsersPassTheMeshChains) {
  const quarloshared::ClusterCfg cfg = two_nodes("q1", true);
  const std::string out = port_guard_chain("q1", "out"), fwd = port_guard_chain("q1", "fwd");
  const std::string mout = port_guard_chain("q1", "mout"), mfwd = port_guard_chain("q1", "mfwd");
  const std::string v4 = port_guard_rules(cfg, false);
  for (const char* node : {"10.1.0.1/32", "10.1.0.2/32"}) {
    EXPECT_THAT(
        v4, HasSubstr(fmt::format("-A {} -p tcp --syn -d {} -m owner ! --uid-owner 0 -j {}\n", out,
                                  node, mout)));
    EXPECT_THAT(v4, HasSubstr(fmt::format("-A {} -p tcp --syn -d {} -j {}\n", fwd, node, mfwd)));
  }
  // Declared empty until the mesh fills them, and only after the guarded ports' own rules.
  EXPECT_THAT(v4, HasSubstr(":" + mout + " - [0:0]\n"));
  EXPECT_THAT(v4, HasSubstr(":" + mfwd + " - [0:0]\n"));
  // A later start keeps what an earlier one's mesh put in them.
  const std::string again = port_guard_rules(cfg, false, {true, true, true, true, true});
  EXPECT_THAT(again, Not(HasSubstr(":" + mout + " ")));
  EXPECT_THAT(again, Not(HasSubstr(":" + mfwd + " ")));
  EXPECT_THAT(again, HasSubstr("-j " + mout + "\n"));
  EXPECT_THAT(again, HasSubstr("-j " + mfwd + "\n"));
  EXPECT_LT(v4.rfind(" -j DROP\n"), v4.find("-j " + mfwd));
  EXPECT_LT(v4.rfind("-j REJECT --reject-with tcp-reset\n"), v4.find("-j " + mout));
  // The mesh listens on IPv4 alone.
  EXPECT_THAT(port_guard_rules(cfg, true), Not(HasSubstr(mout)));
  EXPECT_THAT(port_guard_rules(cfg, true), Not(HasSubstr(mfwd)));
}

// The daemon's workloads outlive it: a start must not lift the bounds an
// earlier one's mesh put in place, which its own mesh sets again only once
// the leader's next mesh map has come. Against a real packet filter in a
// network namespace of the test's own.
TEST(MeshGuard, ARestartKeepsTheBoundsTheMeshPutInPlace) {
  ASSERT_EQ(::geteuid(), 0u) << "this case makes a network namespace, which needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  // Made after the unshare: a thread keeps the network namespace it started in.
  quarloshared::Runtime rt(1);
  const quarloshared::ClusterCfg cfg = two_nodes("mesh-guard-restart", false);
  auto chain = [&](const char* table, const char* hook) {
    return testkit::command_output(
        fmt::format("iptables -w -t {} -S {} 2>&1", table, port_guard_chain(cfg.instance, hook)));
  };
  rt.block_on(install_port_guard(cfg));
  rt.block_on(install_mesh_guard(cfg.instance, {{443, 5}}));
  // The next start.
  rt.block_on(install_port_guard(cfg));
  EXPECT_THAT(chain("filter", "mout"), HasSubstr("--dport 443 "));
  EXPECT_THAT(chain("mangle", "mfwd"), HasSubstr("--dport 443 "));
  EXPECT_THAT(chain("filter", "out"), HasSubstr("-j " + port_guard_chain(cfg.instance, "mout")));
  EXPECT_THAT(chain("mangle", "fwd"), HasSubstr("-j " + port_guard_chain(cfg.instance, "mfwd")));
}

}  // namespace
}  // namespace quarlod
