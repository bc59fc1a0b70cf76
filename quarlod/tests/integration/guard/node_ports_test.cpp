// Who reaches a node's own ports, with real daemons in network namespaces:
// the node API and the block server take the nodes' daemons (root on a
// node), and no unprivileged local user, container or other host.

#include "testkit/cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "quarlod/guard/port_guard.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Cluster;
using testkit::TestHub;

constexpr auto kLimit = 40s;
constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
// A managed workload's UUID of the dynamic-unit commands.
constexpr const char* kManagedWorkload = "11000011-c19e-4c7a-9dfb-2e0cb7d16001";

// `prefix` runs a program in a namespace (and as a user); "" is the test's own place.
std::string in_ns(const std::string& ns) {
  return ns.empty() ? "" : "ip netns exec " + ns + " ";
}

// What a node API request printed: the reply, or "" when no reply came.
std::string post(const std::string& prefix, const std::string& ip, const std::string& command,
                 size_t as, json members = json::object()) {
  json body = {{"node_uuid", Cluster::node_uuid(as)}, {"cluster_uuid", Cluster::kClusterUuid}};
  body.update(members);
  return testkit::command_output(
      prefix + "curl -s --noproxy '*' -m 3 -X POST -H 'Content-Type: application/json' --data " +
      testkit::shell_quote(body.dump()) + " http://" + ip + ":12000/" + command + " 2>/dev/null");
}

bool answered(const std::string& reply) {
  return reply.find("\"_status\": \"OK\"") != std::string::npos;
}

// Whether a TCP connection to ip:port is made within 3 s.
bool connects(const std::string& prefix, const std::string& ip, uint16_t port) {
  return testkit::command_output(prefix + "timeout 3 bash -c 'exec 3<>/dev/tcp/" + ip + "/" +
                                 std::to_string(port) + "' 2>/dev/null && echo yes") == "yes\n";
}

// Puts a waiting migration's listener rules in node `i`'s packet filter, as its
// daemon does for a QEMU waiting there: `port` open to node `from` alone.
void guard_listener_in(const Cluster& c, size_t i, size_t from, uint16_t port) {
  quarlod::ListenerGuard g;
  g.instance = c.instance(i);
  g.owner = "vm-waiting";
  g.port = port;
  g.sources = {boost::asio::ip::make_address(Cluster::node_ip(from))};
  bool done = false;
  // A thread in the node's namespace: the runtime's threads and the packet
  // filter's programs start there too.
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + c.netns(i)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    quarloshared::Runtime rt(1);
    rt.block_on(quarlod::guard_listener(g));
    done = true;
  });
  t.join();
  ASSERT_TRUE(done);
}

// Two nodes of their own, with neither a cluster IP nor a block server.
testkit::ClusterOptions plain_two_nodes() {
  testkit::ClusterOptions o;
  o.nodes = 2;
  o.cluster_ip = false;
  return o;
}

// Two nodes, node 0 with a block server.
testkit::ClusterOptions two_nodes(const testkit::TempDir& bs_dir) {
  testkit::ClusterOptions o;
  o.nodes = 2;
  o.time_scale = 0.3;
  o.cluster_ip = false;
  o.path_dirs = {std::string(QUARLO_BUILD_DIR) + "/testbin"};
  o.edit_cfg = [dir = bs_dir.string()](size_t i, json& cfg) {
    if (i == 0) cfg["blockserver"] = {{"engine", "rocksdb"}, {"path", dir + "/data"}};
  };
  return o;
}

// Starts the nodes; quarlod's own requests pass (the nodes agree on a leader)
// and node 1 reaches node 0's block server.
void start_two_nodes(Cluster& c) {
  c.hub().script_hub_pass();
  c.start_all();
  wait_for_leader(c);
  ASSERT_TRUE(testkit::eventually(
      [&] { return connects(in_ns(c.netns(1)), Cluster::node_ip(0), 14990); }, kLimit))
      << "the block server of node 0 never took node 1's connection\n"
      << c.tails();
}

TEST(NodePorts, OnlyTheNodesDaemonsCommandANodeOrReachItsBlockServer) {
  const testkit::TempDir bs_dir("/tmp/quarlo-ports-bs-");
  Cluster c(two_nodes(bs_dir));
  ASSERT_NO_FATAL_FAILURE(start_two_nodes(c));
  const std::string n0 = Cluster::node_ip(0), n1 = Cluster::node_ip(1);
  const std::string root0 = in_ns(c.netns(0)), nobody0 = root0 + kAsNobody;

  // Root on a node: the node's own commands and an outside client's, at loopback and at the node's
  // address.
  EXPECT_TRUE(answered(post(root0, "127.0.0.1", "_ver", 0)));
  EXPECT_TRUE(answered(post(root0, n0, "get_system_info", 0)));
  EXPECT_TRUE(answered(post(root0, n1, "_ver", 0)));
  const std::string units = post(root0, "127.0.0.1", "get_all_dynamic_units", 0,
                                 {{"managed_workload_uuid", kManagedWorkload}});
  EXPECT_TRUE(answered(units)) << units;
  EXPECT_TRUE(connects(root0, n0, 14990));

  // An unprivileged process on node 0, naming node 0, at every address that was answered above.
  struct Case {
    std::string what, ip, command;
  };
  const std::vector<Case> refused{
      {"own node at loopback", "127.0.0.1", "_ver"},
      {"own node at its address", n0, "schedule_unit"},
      {"the other node", n1, "_ver"},
      {"own node, dynamic units", "127.0.0.1", "get_all_dynamic_units"}};
  for (const auto& k : refused) {
    EXPECT_EQ(post(nobody0, k.ip, k.command, 0, {{"managed_workload_uuid", kManagedWorkload}}), "")
        << k.what;
  }
  EXPECT_FALSE(connects(nobody0, n0, 14990)) << "block server from an unprivileged process";
  EXPECT_FALSE(connects(nobody0, "127.0.0.1", 14990))
      << "block server at loopback from an unprivileged process";

  // A host that is not a node (the test's own address on the bridge) reaches no block server.
  EXPECT_FALSE(connects("", n0, 14990)) << "block server from a host that is not a node";

  // A container on node 0: its traffic to node 1 would leave with node 0's address.
  ContainerNet ctr(c);
  ASSERT_TRUE(ctr.ok);
  const std::string in_ctr = in_ns(ctr.ns);
  EXPECT_EQ(post(in_ctr, n1, "_ver", 0), "") << "node API of the other node from a container";
  EXPECT_FALSE(answered(post(in_ctr, n0, "_ver", 0)))
      << "node API of its own node from a container";
  EXPECT_FALSE(connects(in_ctr, n0, 14990)) << "block server of its own node from a container";
  // Other traffic is still routed: the container reaches the hub on the bridge.
  const std::string hub = c.hub().https_url();
  const auto colon = hub.rfind(':');
  const uint16_t hub_port = static_cast<uint16_t>(std::stoi(hub.substr(colon + 1)));
  EXPECT_TRUE(connects(in_ctr, "10.77.0.1", hub_port)) << hub;

  // Still a cluster: the nodes' daemons keep talking.
  EXPECT_TRUE(c.request(1, "_ver", json::object(), 0).has_value());
  EXPECT_TRUE(c.request(0, "c_get_leader", json::object(), 1).has_value());
}

}  // namespace

namespace {

// A connection from the test's own address (no node's), non-blocking; -1 on failure.
int open_to(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

TEST(NodePorts, ConnectionsHeldFromOutsideTheNodesLeaveRoomForANode) {
  Cluster c(plain_two_nodes());
  c.hub().script_hub_pass();
  c.start_all();
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(testkit::eventually(
        [&] { return c.request(i, "_ver", json::object(), i).has_value(); }, kLimit))
        << c.tails();
  }
  // Fifty connections from the test's own address that keep asking (and being
  // refused) well within the idle limit, opened again whenever the node closes one.
  const std::string ask = "POST /_ver HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    std::vector<int> fds(50, -1);
    while (!stop) {
      for (int& fd : fds) {
        char buf[4096];
        if (fd >= 0) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          const bool open =
              n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN));
          if (!open || ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
              ::close(fd);
              fd = -1;
            }
          }
        }
        if (fd < 0) fd = open_to(Cluster::node_ip(0), Cluster::kNodeApiPort);
      }
      std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  std::this_thread::sleep_for(500ms);
  // The time limit is the exchange's whole bound: with the slots held, it ran out.
  const auto reply = c.request(0, "_ver", json::object(), 1, 5s);
  stop = true;
  holder.join();
  ASSERT_TRUE(reply.has_value()) << c.tails();
  EXPECT_EQ((*reply)["_status"], "OK");
}

}  // namespace

namespace {

// A listener in node `i`'s namespace at ip:port, as a waiting migration's QEMU; -1 on failure.
int listen_in(const Cluster& c, size_t i, const std::string& ip, uint16_t port) {
  int fd = c.socket_in(i);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd >= 0 &&
      (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The ways around the guard: another address of a node, the migration port
// from the source's unprivileged users and containers, and a stopped daemon.
// Each row: who sends, to what, and whether it may get through.
TEST(NodePorts, NoWayAroundTheGuardAtAnotherAddressAMigrationPortOrAfterAStop) {
  const testkit::TempDir bs_dir("/tmp/quarlo-ports-bs-");
  Cluster c(two_nodes(bs_dir));
  ASSERT_NO_FATAL_FAILURE(start_two_nodes(c));
  const std::string n0 = Cluster::node_ip(0), n1 = Cluster::node_ip(1);
  const std::string root0 = in_ns(c.netns(0)), root1 = in_ns(c.netns(1));
  const std::string nobody0 = root0 + kAsNobody, nobody1 = root1 + kAsNobody;
  ContainerNet ctr0(c, 0), ctr1(c, 1);
  ASSERT_TRUE(ctr0.ok && ctr1.ok);
  const std::string in_ctr0 = in_ns(ctr0.ns), in_ctr1 = in_ns(ctr1.ns);

  // A row to the node API's port asks "_ver" naming node `as`; to another port it connects.
  struct Row {
    std::string sender, target;
    bool passes;
    std::string from;  // what the sender's commands run under
    std::string ip;
    uint16_t port = Cluster::kNodeApiPort;
    size_t as = 0;
  };
  auto check = [](const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      const bool got = r.port == Cluster::kNodeApiPort ? answered(post(r.from, r.ip, "_ver", r.as))
                                                       : connects(r.from, r.ip, r.port);
      EXPECT_EQ(got, r.passes) << r.sender << " -> " << r.target;
    }
  };
  const uint16_t api = Cluster::kNodeApiPort;

  // Node 0 also has an address the cluster file does not list.
  const std::string unlisted = "10.77.0.211";
  ASSERT_EQ(std::system(("ip -n " + c.netns(0) + " addr add " + unlisted + "/24 dev eth0").c_str()),
            0);
  check({
      {"root on node 1", "node 0's node API at its listed address", true, root1, n0, api, 1},
      {"unprivileged user on node 1", "node 0's node API at an unlisted address", false, nobody1,
       unlisted, api, 1},
      {"container on node 1", "node 0's node API at an unlisted address", false, in_ctr1, unlisted,
       api, 1},
      {"root on node 1", "node 0's node API at an unlisted address", false, root1, unlisted, api,
       1},
      {"unprivileged user on node 1", "node 0's block server at an unlisted address", false,
       nobody1, unlisted, 14990},
      {"root on node 0", "its own node API at loopback", true, root0, "127.0.0.1", api, 0},
  });

  // A listener on node 1 at the first migration port, as a waiting migration's QEMU.
  const int waiting = listen_in(c, 1, n1, 12010);
  ASSERT_GE(waiting, 0);
  ASSERT_NO_FATAL_FAILURE(guard_listener_in(c, 1, 0, 12010));
  check({
      {"root on node 0 (the source's QEMU)", "node 1's migration port", true, root0, n1, 12010},
      {"unprivileged user on node 0", "node 1's migration port", false, nobody0, n1, 12010},
      {"container on node 0", "node 1's migration port", false, in_ctr0, n1, 12010},
  });
  ::close(waiting);

  // Node 0's daemon stops; its block server and workloads may run on.
  ASSERT_EQ(::kill(c.pid(0), SIGTERM), 0);
  ASSERT_TRUE(testkit::eventually([&] { return !c.running(0); }, kLimit));
  check({
      {"unprivileged user on stopped node 0", "node 1's node API", false, nobody0, n1},
      {"container on stopped node 0", "node 1's node API", false, in_ctr0, n1},
      {"unprivileged user on stopped node 0", "its own block server", false, nobody0, n0, 14990},
      {"root on stopped node 0", "node 1's node API", true, root0, n1},
  });

  // The next start replaces the chains: one jump each, first in its hook.
  c.restart(0);
  ASSERT_TRUE(
      testkit::eventually([&] { return c.messages(0, "Port guard in place").size() == 2; }, kLimit))
      << c.tails();
  for (const char* hook : {"INPUT", "OUTPUT", "FORWARD"}) {
    const std::string table = hook == std::string("FORWARD") ? "mangle" : "filter";
    const std::string rules = testkit::command_output(root0 + "iptables -w -t " + table + " -S " +
                                                      hook + " | grep '^-A '");
    EXPECT_EQ(rules.find("-A " + std::string(hook) + " -j QD"), 0u) << rules;
    EXPECT_EQ(rules.find(" -j QD", rules.find(" -j QD") + 1), std::string::npos) << rules;
  }
  EXPECT_FALSE(answered(post(nobody0, n1, "_ver", 0)));
  EXPECT_TRUE(answered(post(root0, n1, "_ver", 0)));
}

}  // namespace

namespace {

// A node knows the nodes of its cluster file as it read it at start. A node
// added later (here: one its file never listed) is guarded all the same: an
// unprivileged user or a container there passes as the node, which the new
// node's file lists.
TEST(NodePorts, ANodeTheSendersFileDoesNotListIsGuardedToo) {
  testkit::ClusterOptions o = plain_two_nodes();
  o.edit_cfg = [](size_t i, json& cfg) {
    if (i == 0) cfg.erase("node1");
  };
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  const std::string n1 = Cluster::node_ip(1);
  const std::string root0 = in_ns(c.netns(0)), nobody0 = root0 + kAsNobody;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        return !c.messages(0, "Port guard in place").empty() &&
               answered(post(root0, n1, "_ver", 0));
      },
      kLimit))
      << c.tails();
  // Node 1 serves no block server: a listener stands in for one at the port every node's is at.
  const int bs = listen_in(c, 1, n1, 14990);
  ASSERT_GE(bs, 0);
  ContainerNet ctr0(c, 0);
  ASSERT_TRUE(ctr0.ok);
  struct Row {
    std::string sender, target;
    bool passes;
    std::string from;
    uint16_t port;
  };
  const std::vector<Row> rows{
      {"unprivileged user on node 0", "node 1's node API", false, nobody0, Cluster::kNodeApiPort},
      {"container on node 0", "node 1's node API", false, in_ns(ctr0.ns), Cluster::kNodeApiPort},
      {"unprivileged user on node 0", "node 1's block-server port", false, nobody0, 14990},
      {"unprivileged user on node 0", "node 1's migration port", false, nobody0, 12010},
      {"root on node 0", "node 1's block-server port", true, root0, 14990},
  };
  const int mig = listen_in(c, 1, n1, 12010);
  ASSERT_GE(mig, 0);
  ASSERT_NO_FATAL_FAILURE(guard_listener_in(c, 1, 0, 12010));
  for (const auto& r : rows) {
    const bool got = r.port == Cluster::kNodeApiPort ? answered(post(r.from, n1, "_ver", 0))
                                                     : connects(r.from, n1, r.port);
    EXPECT_EQ(got, r.passes) << r.sender << " -> " << r.target;
  }
  ::close(bs);
  ::close(mig);
}

// A waiting migration's listener (a plain socket stands in for QEMU) stays
// open to its source alone while its daemon is down and after it starts
// again, whether it was stopped or it died.
TEST(NodePorts, AWaitingListenerStaysOpenToItsSourceAloneAcrossARestart) {
  Cluster c(plain_two_nodes());
  c.hub().script_hub_pass();
  c.start_all();
  const std::string n1 = Cluster::node_ip(1);
  ASSERT_TRUE(
      testkit::eventually([&] { return c.messages(1, "Port guard in place").size() == 1; }, kLimit))
      << c.tails();
  const int waiting = listen_in(c, 1, n1, 12010);
  ASSERT_GE(waiting, 0);
  ASSERT_NO_FATAL_FAILURE(guard_listener_in(c, 1, 0, 12010));
  ContainerNet ctr1(c, 1);
  ASSERT_TRUE(ctr1.ok);
  auto check = [&](const std::string& when) {
    EXPECT_TRUE(connects(in_ns(c.netns(0)), n1, 12010)) << "the source node, " << when;
    EXPECT_FALSE(connects("", n1, 12010)) << "a host that is no node, " << when;
    EXPECT_FALSE(connects(in_ns(ctr1.ns), n1, 12010)) << "a container on node 1, " << when;
  };
  check("before");
  size_t starts = 1;
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string how = sig == SIGTERM ? "SIGTERM" : "SIGKILL";
    ASSERT_EQ(::kill(c.pid(1), sig), 0);
    ASSERT_TRUE(testkit::eventually([&] { return !c.running(1); }, kLimit));
    check("down after " + how);
    c.restart(1);
    ++starts;
    ASSERT_TRUE(testkit::eventually(
        [&] { return c.messages(1, "Port guard in place").size() == starts; }, kLimit))
        << c.tails();
    check("started again after " + how);
  }
  ::close(waiting);
}

}  // namespace

namespace {

// The senders' refusals are in place from the start of a daemon's start, before
// it waits for the hub, and stay when the start fails.
bool refused_at_node_api(const Cluster& c, const std::string& from, size_t as) {
  return post(from, Cluster::node_ip(1), "_ver", as) == "";
}

// Whether node `i` logged `text`, also before its log file was set up.
bool said(const Cluster& c, size_t i, const std::string& text) {
  return (c.log(i) + c.stdout_text(i)).find(text) != std::string::npos;
}

// Node 1 runs; node 0 starts with a hub that does not answer its refresh: from
// the first second an unprivileged process or a container of node 0 cannot
// pass as node 0 at node 1's API, while root can.
TEST(NodePorts, AStartingNodeRefusesItsSendersBeforeTheHubAnswers) {
  Cluster c(plain_two_nodes());
  c.hub().script_hub_pass();
  c.hub().script("h_get_current_node_config_files@" + Cluster::node_uuid(0),
                 TestHub::reply_status(503));
  const std::string root0 = in_ns(c.netns(0)), nobody0 = root0 + kAsNobody;
  c.start(1);
  ASSERT_TRUE(testkit::eventually(
      [&] { return answered(post(root0, Cluster::node_ip(1), "_ver", 0)); }, kLimit))
      << c.tails();
  ContainerNet ctr0(c, 0);
  ASSERT_TRUE(ctr0.ok);
  // Unguarded before its daemon ever started (a fresh boot).
  ASSERT_TRUE(answered(post(nobody0, Cluster::node_ip(1), "_ver", 0)));
  const auto started = std::chrono::steady_clock::now();
  c.start(0);
  // The sanitizer build takes a second or more to load before its main runs on a busy machine;
  // the chains are in place about 0.1 s after that.
  EXPECT_TRUE(testkit::eventually([&] { return refused_at_node_api(c, nobody0, 0); }, 5s))
      << c.tails();
  std::printf("refused %lld ms after the start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_TRUE(refused_at_node_api(c, in_ns(ctr0.ns), 0));
  EXPECT_TRUE(answered(post(root0, Cluster::node_ip(1), "_ver", 0)));
  // Still waiting for the hub.
  EXPECT_TRUE(testkit::eventually([&] { return said(c, 0, "Cluster config refresh failed"); }, 5s))
      << c.tails();
  EXPECT_TRUE(said(c, 0, "Senders refused at the nodes' ports ahead of the start"));
  EXPECT_FALSE(said(c, 0, "Port guard in place")) << c.tails();
}

// A start that fails leaves the refusals in place while the node stays down.
TEST(NodePorts, AFailedStartLeavesTheSendersRefused) {
  struct Case {
    const char* what;
    bool bad_cfg;  // else the back-end port is taken
    const char* logged;
  } cases[] = {
      {"a configuration error", true, "Could not load cluster config"},
      {"the back-end port in use", false, "Backend Port 12000 already in use"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testkit::ClusterOptions o = plain_two_nodes();
    if (k.bad_cfg) {
      o.edit_cfg = [](size_t i, json& cfg) {
        if (i == 0) cfg["blockserver"] = {{"engine", "bogus"}, {"path", "/nonexistent"}};
      };
    }
    Cluster c(o);
    c.hub().script_hub_pass();
    const std::string root0 = in_ns(c.netns(0)), nobody0 = root0 + kAsNobody;
    int held = -1;
    if (!k.bad_cfg) {
      held = listen_in(c, 0, "127.0.0.1", Cluster::kNodeApiPort);
      ASSERT_GE(held, 0);
    }
    c.start(1);
    c.start(0);
    ASSERT_TRUE(testkit::eventually([&] { return !c.running(0); }, kLimit)) << c.tails();
    ASSERT_TRUE(said(c, 0, k.logged)) << c.tails();
    ASSERT_TRUE(testkit::eventually(
        [&] { return answered(post(root0, Cluster::node_ip(1), "_ver", 0)); }, kLimit))
        << c.tails();
    ContainerNet ctr0(c, 0);
    ASSERT_TRUE(ctr0.ok);
    EXPECT_TRUE(refused_at_node_api(c, nobody0, 0));
    EXPECT_TRUE(refused_at_node_api(c, in_ns(ctr0.ns), 0));
    EXPECT_FALSE(connects(nobody0, Cluster::node_ip(1), 12010));
    if (held >= 0) ::close(held);
  }
}

// Our chains' rules as the packet filter prints them, both tables, sorted.
std::vector<std::string> guard_lines(const Cluster& c, size_t i) {
  const std::string text = testkit::command_output(
      in_ns(c.netns(i)) +
      "sh -c 'iptables-save -t filter; iptables-save -t mangle' | grep '^-A .*QD' | sort");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A reload of the packet filter takes the chains away; the daemon puts them
// back, as they were, within its check's period (3 s at this time scale).
TEST(NodePorts, ChainsAReloadTookAwayAreBackWithinTheCheck) {
  testkit::ClusterOptions o = plain_two_nodes();
  o.time_scale = 0.3;
  Cluster c(o);
  c.hub().script_hub_pass();
  c.start_all();
  wait_for_leader(c);
  const std::string root0 = in_ns(c.netns(0)), nobody0 = root0 + kAsNobody;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        return !c.messages(0, "Port guard in place").empty() && refused_at_node_api(c, nobody0, 0);
      },
      kLimit))
      << c.tails();
  // The mesh's bounds, set once its first map came, come back too.
  const std::string mout = quarlod::port_guard_chain(c.instance(0), "mout");
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (const auto& l : guard_lines(c, 0)) {
          if (l.rfind("-A " + mout + " ", 0) == 0) return true;
        }
        return false;
      },
      kLimit))
      << c.tails();
  struct Case {
    const char* what;
    std::string reload;
  } cases[] = {
      {"every chain flushed", "iptables -w -F; iptables -w -t mangle -F"},
      {"a saved file restored",
       "printf '*filter\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT [0:0]\\n:OUTPUT ACCEPT "
       "[0:0]\\nCOMMIT\\n"
       "*mangle\\n:PREROUTING ACCEPT [0:0]\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT [0:0]\\n"
       ":OUTPUT ACCEPT [0:0]\\n:POSTROUTING ACCEPT [0:0]\\nCOMMIT\\n' | iptables-restore -w"},
  };
  size_t restored = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<std::string> before = guard_lines(c, 0);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(std::system((root0 + "sh -c " + testkit::shell_quote(k.reload)).c_str()), 0);
    EXPECT_TRUE(testkit::eventually([&] { return refused_at_node_api(c, nobody0, 0); }, 8s))
        << c.tails();
    ++restored;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          return c.messages(0, "Port guard changed from outside, restored").size() >= restored;
        },
        kLimit));
    EXPECT_TRUE(testkit::eventually([&] { return guard_lines(c, 0) == before; }, 8s))
        << testkit::command_output(root0 + "iptables-save");
  }
  EXPECT_TRUE(answered(post(root0, Cluster::node_ip(1), "_ver", 0)));
  EXPECT_TRUE(c.request(1, "_ver", json::object(), 0).has_value());
}

// A connection this node opens from a local port among the guarded ones gets
// its answers, from root and from a container; and the kernel gives no such
// port to a connection of its own accord.
TEST(NodePorts, AConnectionFromAGuardedLocalPortGetsItsAnswers) {
  Cluster c(plain_two_nodes());
  c.hub().script_hub_pass();
  c.start_all();
  ASSERT_TRUE(
      testkit::eventually([&] { return !c.messages(0, "Port guard in place").empty(); }, kLimit))
      << c.tails();
  const int service = listen_in(c, 1, Cluster::node_ip(1), 15000);
  ASSERT_GE(service, 0);
  ContainerNet ctr0(c, 0);
  ASSERT_TRUE(ctr0.ok);
  auto from_port = [&](const std::string& prefix, int port) {
    const std::string py = "import socket; s=socket.socket(); s.settimeout(3); s.bind(('', " +
                           std::to_string(port) + ")); s.connect(('" + Cluster::node_ip(1) +
                           "', 15000)); print('yes')";
    return testkit::command_output(prefix + "python3 -c " + testkit::shell_quote(py) +
                                   " 2>/dev/null") == "yes\n";
  };
  EXPECT_TRUE(from_port(in_ns(c.netns(0)), 12015)) << "root, from a migration port";
  EXPECT_TRUE(from_port(in_ns(ctr0.ns), 12016)) << "a container, from a migration port";
  EXPECT_TRUE(from_port(in_ns(c.netns(0)), 40000)) << "root, from an ordinary port";
  const std::string reserved =
      testkit::command_output(in_ns(c.netns(0)) + "cat /proc/sys/net/ipv4/ip_local_reserved_ports");
  EXPECT_NE(reserved.find("12010-12109"), std::string::npos) << reserved;
  EXPECT_NE(reserved.find("14990"), std::string::npos) << reserved;
  ::close(service);
}

}  // namespace
