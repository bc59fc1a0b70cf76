// The packet-filter rules that bound what a container or the local users of a
// node hold of the other nodes' mesh listeners, which count the node's address
// as a mesh passing requests on.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
  // The local users leave with any of the node's addresses and are counted
  // together (mask 0); a container by its own address.
  auto bound = [](int port, uint64_t above, int mask) {
    return fmt::format("-p tcp --dport {} -m connlimit --connlimit-above {} --connlimit-mask {}",
                       port, above, mask);
  };
  const std::string reset = " -j REJECT --reject-with tcp-reset\n";
  const Case cases[] = {
      {{{443, 5}, {80, 1}},
       "-A " + out + " " + bound(443, 5, 0) + reset + "-A " + out + " " + bound(80, 1, 0) + reset,
       "-A " + fwd + " " + bound(443, 5, 32) + " -j DROP\n-A " + fwd + " " + bound(80, 1, 32) +
           " -j DROP\n"},
      // A limit past what the kernel counts: the largest count it takes.
      {{{8443, uint64_t{1} << 60}},
       "-A " + out + " " + bound(8443, 4294967295u, 0) + reset,
       "-A " + fwd + " " + bound(8443, 4294967295u, 32) + " -j DROP\n"},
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

// The local users leave with whichever of the node's addresses the kernel or
// the program picks: they hold one share together, not one per address.
// Against a real packet filter in a network namespace of the test's own.
TEST(MeshGuard, LocalUsersHoldOneShareTogetherWhateverAddressTheySendFrom) {
  ASSERT_EQ(::geteuid(), 0u) << "this case makes a network namespace, which needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  // Node 0 at 10.1.0.1 with a second address 10.1.0.3; node 1's listener stands at 10.1.0.2.
  ASSERT_EQ(
      std::system("ip link set lo up && for a in 1 2 3; do ip addr add 10.1.0.$a/32 dev lo; done"),
      0);
  quarloshared::Runtime rt(1);
  const quarloshared::ClusterCfg cfg = two_nodes("mesh-guard-users", false);
  rt.block_on(install_port_guard(cfg));
  rt.block_on(install_mesh_guard(cfg.instance, {{443, 2}}));
  auto sockaddr_of = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = sockaddr_of("10.1.0.2", 443);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // As nobody, three connections held open: two from one address, one from the other.
  const char* from[] = {"10.1.0.1", "10.1.0.1", "10.1.0.3"};
  sockaddr_in src[3];
  for (int k = 0; k < 3; ++k) src[k] = sockaddr_of(from[k], 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    char got[3];
    for (int k = 0; k < 3; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      got[k] = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&src[k]), sizeof src[k]) == 0 &&
                       ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0
                   ? '1'
                   : '0';
    }
    ::_exit(::write(report[1], got, 3) == 3 ? 0 : 3);
  }
  ::close(report[1]);
  char got[4] = {};
  EXPECT_EQ(::read(report[0], got, 3), 3);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  ::close(listener);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(got, "110") << testkit::command_output("iptables -S " +
                                                      port_guard_chain(cfg.instance, "mout"));
}

}  // namespace
}  // namespace quarlod
