// Three real quarlod nodes on one bridge: the mesh forwards requests over TLS
// on port 443 to the nodes that run the unit, tries the local instances first
// for requests from node addresses, fails over when a node stops and, when
// the unit fails everywhere, answers 502 without requests bouncing between
// the nodes. Maps are pushed with push_mesh_map as the leader pushes them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "mesh_fixture.hpp"
#include "quarlod/guard/port_guard.hpp"
#include "testkit/cluster.hpp"
#include "testkit/test_certs.hpp"
#include "testkit/test_util.hpp"

namespace {

using mesh_test::curl;
using mesh_test::json;
using mesh_test::json_lines;
using mesh_test::shell_quote;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::Cluster;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUnit = "3b8f6c2a-5d1e-4f7a-9b0c-00000000c001";

std::string instance_name(int i) {
  return std::string(kUnit) + "-i" + std::to_string(i) + "v1";
}

// An HTTPS request for `host` to node `to` through its mesh on port 443.
mesh_test::Reply ask(const Cluster& c, size_t to, const std::string& host, const std::string& path,
                     const std::string& prefix = "") {
  const std::string ip = Cluster::node_ip(to);
  return curl("-k --resolve " + shell_quote(host + ":443:" + ip) + " " +
                  shell_quote("https://" + host + path),
              prefix);
}

std::vector<json> mesh_records(const Cluster& c, size_t i) {
  std::vector<json> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(c.log_dir(i) + "/mesh", ec)) {
    for (auto& j : json_lines(e.path())) out.push_back(j);
  }
  return out;
}

TEST(MeshCluster, RequestsReachTheUnitsNodesOverTlsAndFailOverWithoutBouncing) {
  testkit::ClusterOptions o;
  o.cluster_ip = false;
  Cluster c(o);
  c.start_all();
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(testkit::eventually(
        [&] { return c.request(i, "_ver", json::object(), i).has_value(); }, 40s))
        << i;
  }
  const testkit::TempDir dir("mesh-cluster-");
  const fs::path script = dir / "script.json", records = dir / "records.jsonl";
  std::ofstream(script) << json({{"/broken", {{"status", 503}}}}).dump();

  // Instance 0 on node 1, instance 1 on node 2; none on node 0.
  for (int inst = 0; inst < 2; ++inst) {
    const auto node = static_cast<uint8_t>(inst + 1);
    auto ru = mesh_test::backend_unit(kUnit, "web", inst, node, script, records);
    auto r = c.request(node, "schedule_unit", {{"unit", ru.to_json()}}, node);
    ASSERT_TRUE(r && (*r)["_status"] == "OK") << (r ? r->dump() : "no reply");
  }
  const auto certs = testkit::make_test_certificates();
  quarloshared::MeshMap m;
  m.ssl_cert = certs.server_cert_pem;
  m.ssl_key = certs.server_key_pem;
  auto spread = mesh_test::mesh_entry(kUnit, "^a\\.test$", {0, 1, 1});
  auto balanced = mesh_test::mesh_entry(kUnit, "^b\\.test$", {0, 1, 1});
  balanced.node_balancing = true;
  // A name of its own for the request that fails everywhere, so its records stand apart.
  auto failing = mesh_test::mesh_entry(kUnit, "^c\\.test$", {0, 1, 1});
  m.entries = {spread, balanced, failing};
  for (size_t i = 0; i < c.size(); ++i) {
    auto r = c.request(i, "push_mesh_map", {{"mesh_map", m.to_json()}}, i);
    ASSERT_TRUE(r && (*r)["_status"] == "OK") << i;
  }
  auto shown = c.request(0, "c_get_mesh_runtime_map", json::object(), 0);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["map"][0]["alt"], json({"10.77.0.12:443 (SSL)", "10.77.0.13:443 (SSL)"}));
  EXPECT_EQ((*shown)["map"][0]["pref"], json::array());
  EXPECT_EQ((*shown)["map"][1]["pref"], json({"10.77.0.12:443 (SSL)", "10.77.0.13:443 (SSL)"}));

  // From outside the cluster: node 0 runs nothing and forwards to node 1 first.
  mesh_test::Reply r;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        r = ask(c, 0, "a.test", "/");
        return r.status == 200;
      },
      40s))
      << r.status << " " << r.body;
  // On a loaded machine an attempt at node 1 can fail over to node 2: node 1 must answer
  // once it keeps up.
  const std::string first = instance_name(0) + " GET /\n";
  EXPECT_TRUE(testkit::eventually(
      [&] { return r.body == first || (r = ask(c, 0, "a.test", "/")).body == first; }, 40s))
      << r.body;
  EXPECT_TRUE(testkit::eventually([&] { return ask(c, 0, "b.test", "/").body == first; }, 40s));
  // From outside, a node that runs the unit still sends the client to the other node that runs it.
  EXPECT_TRUE(testkit::eventually(
      [&] { return ask(c, 1, "a.test", "/").body == instance_name(1) + " GET /\n"; }, 40s));
  // From a node's address, the node's own instance comes first. On a loaded
  // machine it may start after node 1's: until it answers, node 1's does.
  const std::string in_node2 = "ip netns exec " + c.netns(2) + " ";
  EXPECT_TRUE(testkit::eventually(
      [&] { return ask(c, 2, "a.test", "/", in_node2).body == instance_name(1) + " GET /\n"; },
      40s));
  EXPECT_EQ(ask(c, 2, "a.test", "/mine", in_node2).body, instance_name(1) + " GET /mine\n");

  // Failing everywhere: each instance is asked once, and the client gets 502.
  auto broken = ask(c, 0, "c.test", "/broken");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "All backend servers failed");
  std::vector<std::string> asked;
  for (auto& rec : json_lines(records)) {
    if (rec["target"] == "/broken") asked.push_back(rec["name"]);
  }
  EXPECT_THAT(asked, ElementsAre(instance_name(0), instance_name(1)));
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (auto& rec : mesh_records(c, 0)) {
          if (rec["error"] == "All mesh targets failed" && rec["requested_hostname"] == "c.test")
            return true;
        }
        return false;
      },
      20s));
  std::vector<json> tries;
  for (auto& rec : mesh_records(c, 0)) {
    if (rec["requested_hostname"] != "c.test") continue;
    if (rec["error"] == "Trying next target server. Received Status Code: 502 Bad Gateway")
      tries.push_back(rec["target_ip"]);
  }
  EXPECT_THAT(tries, ElementsAre("10.77.0.12", "10.77.0.13"));

  // Node 1 stops: node 0 moves on to node 2.
  c.kill(1);
  auto moved = ask(c, 0, "a.test", "/after");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, instance_name(1) + " GET /after\n");
  ASSERT_TRUE(testkit::eventually(
      [&] {
        for (auto& rec : mesh_records(c, 0)) {
          const std::string e = rec["error"];
          if (e.rfind("Trying next target server. Received an error: ", 0) == 0 &&
              rec["target_ip"] == "10.77.0.12")
            return true;
        }
        return false;
      },
      20s));
}

TEST(MeshCluster, OneContainerHoldsAtMostAClientsShareOfAnotherNodesListener) {
  testkit::ClusterOptions o;
  o.nodes = 2;
  o.cluster_ip = false;
  Cluster c(o);
  c.start_all();
  const ContainerNet ctr(c);
  ASSERT_TRUE(ctr.ok);
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(testkit::eventually(
        [&] { return c.request(i, "_ver", json::object(), i).has_value(); }, 40s))
        << i;
  }
  quarloshared::MeshMap m;
  m.allow_http = true;
  m.http_port = 80;
  m.http_client_max = 4;
  for (size_t i = 0; i < c.size(); ++i) {
    auto r = c.request(i, "push_mesh_map", {{"mesh_map", m.to_json()}}, i);
    ASSERT_TRUE(r && (*r)["_status"] == "OK") << i;
  }
  const std::string n1 = Cluster::node_ip(1);
  // A request to node 1's plain listener for a name nothing serves.
  auto ask_nothing = [&] {
    return curl("--max-time 3 -H 'Host: nothing.test' " + shell_quote("http://" + n1 + "/"));
  };
  const std::string bounds = "ip netns exec " + c.netns(0) + " iptables -w -t mangle -S " +
                             quarlod::port_guard_chain(c.instance(0), "mfwd");
  ASSERT_TRUE(testkit::eventually(
      [&] {
        return testkit::command_output(bounds).find("--dport 80 ") != std::string::npos &&
               ask_nothing().status == 404;
      },
      20s))
      << testkit::command_output(bounds) << c.tails();

  // Four slow requests from one container on node 0 to node 1's plain listener,
  // which takes four at once and counts node 0's address as a mesh passing
  // requests on: its body comes a byte at a time, well within the pause allowed.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, n1.c_str(), &to.sin_addr);
  std::vector<int> fds;
  for (int k = 0; k < 4; ++k) {
    const int fd = Cluster::socket_in_netns(ctr.ns);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  std::vector<int> held;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      held.push_back(fd);
    }
  }
  std::optional<mesh_test::SlowBodies> trickle(std::in_place, held, 300ms);
  std::this_thread::sleep_for(1s);
  // Another client still finds a place.
  const mesh_test::Reply other = ask_nothing();
  trickle.reset();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "Not Found");
}

}  // namespace
