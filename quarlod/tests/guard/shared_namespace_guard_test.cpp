// Two daemons in one network namespace (development mode: the nodes share an
// address): each one's chains, against a real packet filter in a namespace
// of the test's own, leave the other's waiting listeners open to their sources.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlod/guard/port_guard.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"

namespace quarlod {
namespace {

// Nodes 0 and 1 both at `shared`, as development mode runs them; this daemon is node `self`.
quarloshared::ClusterCfg dev_node(std::string instance, uint8_t self, const char* shared) {
  quarloshared::ClusterCfg cfg;
  cfg.instance = std::move(instance);
  for (uint8_t i = 0; i < 2; ++i) {
    quarloshared::ClusterNodeAddrs n;
    n.index = i;
    n.backend_ips.emplace_back(boost::asio::ip::make_address(shared), 12000 + i);
    cfg.nodes.push_back(n);
  }
  cfg.local_node = cfg.nodes[self];
  cfg.dev_port_range = quarloshared::PortRange{20000, 21000};
  return cfg;
}

int listen_at(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection from `from` to to:port is taken (a refused one is reset at once).
bool connects(const char* from, const char* to, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &a.sin_addr);
  ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(SharedNamespaceGuard, EachDaemonsListenerIsOpenToItsSourceWhateverChainComesFirst) {
  ASSERT_EQ(::geteuid(), 0u) << "this case makes a network namespace, which needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.2.0.1/32 dev lo && "
                        "ip addr add 10.2.0.9/32 dev lo"),
            0);
  // Made after the unshare: a thread keeps the network namespace it started in.
  quarloshared::Runtime rt(1);
  const char* shared = "10.2.0.1";
  const char* stranger = "10.2.0.9";
  const quarloshared::ClusterCfg a = dev_node("dev-a", 0, shared);
  const quarloshared::ClusterCfg b = dev_node("dev-b", 1, shared);
  rt.block_on(install_port_guard(a));
  rt.block_on(install_port_guard(b));  // b's jumps first
  // Each daemon's incoming machine waits for the other node's guest.
  const int at_a = listen_at(shared, 12010), at_b = listen_at(shared, 12011);
  ASSERT_GE(at_a, 0);
  ASSERT_GE(at_b, 0);
  rt.block_on(guard_listener(migration_listener_guard(a, 1, 12010, "vm-to-a")));
  rt.block_on(guard_listener(migration_listener_guard(b, 0, 12011, "vm-to-b")));
  auto rules = [] { return testkit::command_output("iptables-save 2>&1"); };
  struct Row {
    const char* what;
    const char* from;
    uint16_t port;
    bool passes;
  };
  const Row rows[] = {
      {"a's listener from its source", shared, 12010, true},
      {"b's listener from its source", shared, 12011, true},
      {"a's listener from another sender", stranger, 12010, false},
      {"b's listener from another sender", stranger, 12011, false},
      {"a port no listener opened", shared, 12012, false},
  };
  const int idle = listen_at(shared, 12012);
  ASSERT_GE(idle, 0);
  for (const auto& r : rows) EXPECT_EQ(connects(r.from, shared, r.port), r.passes) << r.what;
  // The other order of the jumps: a starts again.
  rt.block_on(install_port_guard(a));
  for (const auto& r : rows)
    EXPECT_EQ(connects(r.from, shared, r.port), r.passes) << r.what << ", a first\n" << rules();
  for (int fd : {at_a, at_b, idle}) ::close(fd);
}

}  // namespace
}  // namespace quarlod
