// The real quarlohubctl's node family against the test hub over HTTPS: lists,
// address changes, storage servers, lifecycle and the hardware report.

#include <ctime>

#include "hubctl_https.hpp"

using hubctl_test::HttpsHubTest;
using hubctl_test::sent;
using nlohmann::json;
using testkit::TestHub;
namespace s = testkit::sample;

namespace {

class NodeCommands : public HttpsHubTest {};

TEST_F(NodeCommands, HelpWithoutSubcommandOrAddresses) {
  auto r = run({"node"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("setup-instructions"), std::string::npos);
  EXPECT_EQ(r.err, "");
  for (const char* sub : {"set-ip", "remove-ip"}) {
    r = run({"node", sub, s::kNode1});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(
        r.out.rfind("Error: At least one frontend (-f) or backend (-b) IP must be provided.\n", 0),
        0u)
        << sub;
    EXPECT_NE(r.out.find("setup-instructions"), std::string::npos) << sub;
  }
  // A malformed address is refused while parsing.
  EXPECT_EQ(run({"node", "set-ip", "-b", "300.1.1.1", s::kNode1}).status, 2);
  EXPECT_TRUE(methods().empty());
}

TEST_F(NodeCommands, ListSortsNodesAcrossClustersByUuid) {
  auto r = run({"node", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string a = std::string(" (") + s::kClusterA + ")\n";
  EXPECT_EQ(r.out, std::string("* ") + s::kNode1 + "\n    Name: n1\n    Cluster: alpha-site" + a +
                       "    Frontend: 10.0.0.1; 2001:db8::1\n    Backend: 192.168.0.1\n" + "* " +
                       s::kNode2 + "\n    Name: n2\n    Cluster: alpha-site" + a +
                       "    Frontend: 10.0.0.2\n    Backend: 192.168.0.2\n" + "* " + s::kNode3 +
                       "\n    Name: n3\n    Cluster: alpha-site" + a +
                       "    Frontend: \n    Backend: \n" + "* " + s::kNode4 +
                       "\n    Name: n4\n    Cluster: beta-site (" + s::kClusterB +
                       ")\n    Frontend: 10.1.0.4\n    Backend: 192.168.1.4\n");
  EXPECT_EQ(body("w_get_project_clusters"), sent(json::object(), true));

  r = run({"node", "list", "-J", "/clusters/0/cluster_name"});
  EXPECT_EQ(r.out, "\"alpha-site\"\n");

  json bare = s::cluster_b();
  bare["nodes"] = json::array();
  hub_->script("w_get_project_clusters", TestHub::ok({{"clusters", {bare}}}));
  r = run({"node", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  hub_->script("w_get_project_clusters", TestHub::ok({{"clusters", json::array()}}));
  EXPECT_EQ(run({"node", "list"}).out, "No nodes found\n");
  EXPECT_EQ(run({"node", "list", "-j"}).out, "{\n  \"clusters\": []\n}\n");
}

TEST_F(NodeCommands, SetIpMergesInCanonicalFormAndChecksBothLists) {
  std::string upper = "A0000000000040008000000000000001";
  auto r = run({"node", "set-ip", "-f", "10.0.0.1", "-f", "10.0.0.7", "-f", "10.0.0.7", "-b",
                "2001:DB8:0:0:0::5", upper, "-J", "/frontend"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\"10.0.0.1\",\"2001:db8::1\",\"10.0.0.7\"]\n");
  EXPECT_EQ(body("w_get_node_by_uuid"), sent({{"node_uuid", s::kNode1}}, true));
  EXPECT_EQ(body("w_set_node_ips"), sent({{"node_uuid", s::kNode1},
                                          {"frontend_ips", {"10.0.0.1", "2001:db8::1", "10.0.0.7"}},
                                          {"backend_ips", {"192.168.0.1", "2001:db8::5"}}},
                                         true));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-f", "10.0.0.1", "-b", "192.168.0.1"},
       0,
       "No new IPs added - all provided IPs already exist on the node.\n",
       ""},
      {{"-f", "192.168.0.1"},
       1,
       "",
       "Error: IP 192.168.0.1 cannot appear in both frontend and backend\n"},
      {{"-f", "10.0.0.9", "-b", "10.0.0.9"},
       1,
       "",
       "Error: IP 10.0.0.9 cannot appear in both frontend and backend\n"},
  };
  for (const auto& c : cases) {
    hub_->clear_requests();
    std::vector<std::string> args{"node", "set-ip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(s::kNode1);
    r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(methods(), std::vector<std::string>{"w_get_node_by_uuid"});
  }
}

TEST_F(NodeCommands, RemoveIpOnlyFromNodesAwayThirtyDays) {
  json held = {{"frontend_ips", {"10.0.0.1", "10.0.0.2"}}, {"backend_ips", {"192.168.0.1"}}};
  struct Case {
    std::optional<json> last_seen;  // none: no member
    bool refused;
    bool seconds_ago = false;  // last_seen is an age, turned into a time stamp just before the run
  } cases[] = {{json(100), true, true},   {json(2591900), true, true},
               {json(-3600), true, true}, {json(2592000), false, true},
               {json(0), false},          {json(nullptr), false},
               {json("1"), false},        {std::nullopt, false}};
  for (const auto& c : cases) {
    json reply = held;
    if (c.last_seen) reply["last_seen"] = *c.last_seen;
    // Only ever older when the run reads its clock, so the refused ages keep a margin.
    if (c.seconds_ago)
      reply["last_seen"] = static_cast<long>(std::time(nullptr)) - c.last_seen->get<long>();
    hub_->script("w_get_node_by_uuid", TestHub::ok(reply));
    hub_->clear_requests();
    auto r = run({"node", "remove-ip", "-f", "10.0.0.1", "-b", "10.9.9.9", s::kNode2});
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << c.last_seen.value_or("absent");
      EXPECT_EQ(r.err,
                "Error: Cannot remove IPs from active nodes. Only nodes inactive for more than 30 "
                "days can have IPs "
                "removed.\n");
      EXPECT_TRUE(bodies("w_set_node_ips").empty());
    } else {
      EXPECT_EQ(r.status, 0) << c.last_seen.value_or("absent") << r.err;
      // The back-end address the node does not hold changes nothing, and is still written.
      EXPECT_EQ(body("w_set_node_ips"), sent({{"node_uuid", s::kNode2},
                                              {"frontend_ips", {"10.0.0.2"}},
                                              {"backend_ips", {"192.168.0.1"}}},
                                             true));
    }
  }
}

TEST_F(NodeCommands, StorageServerStateAndDescription) {
  auto r = run({"node", "set-storage-server", s::kNode1});
  EXPECT_EQ(r.out, std::string("Node ") + s::kNode1 + " storage server set to true\n");
  r = run({"node", "set-storage-server", s::kNode1, "--active", "false", "-j"});
  EXPECT_EQ(json::parse(r.out), json({{"node_uuid", s::kNode1}, {"storage_server", false}}));
  auto sets = bodies("w_set_node_storage_server");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], sent({{"node_uuid", s::kNode1}, {"enable", true}}, true));
  EXPECT_EQ(sets[1]["enable"], false);
  EXPECT_EQ(run({"node", "set-storage-server", s::kNode1, "--active", "TRUE"}).status, 2);

  EXPECT_EQ(run({"node", "get-storage-server", s::kNode1}).out,
            std::string("Node ") + s::kNode1 + " storage server: true\n");
  EXPECT_EQ(run({"node", "get-storage-server", s::kNode2}).out,
            std::string("Node ") + s::kNode2 + " storage server: false\n");
  EXPECT_EQ(run({"node", "get-storage-server", s::kNode4}).out,
            "{\"_status\":\"OK\",\"role\":\"compute\"}\n");

  r = run({"node", "set-descr", s::kNode3, "  rack 4  ", "-j"});
  EXPECT_EQ(r.out, std::string("{\n  \"descr\": \"rack 4\",\n  \"node_uuid\": \"") + s::kNode3 +
                       "\"\n}\n");
  EXPECT_EQ(body("w_set_node_descr"),
            sent({{"node_uuid", s::kNode3}, {"node_descr", "rack 4"}}, true));
}

TEST_F(NodeCommands, LifecycleTextAndJson) {
  EXPECT_EQ(run({"node", "decommission", s::kNode1}).out,
            std::string("Node ") + s::kNode1 + " decommissioned\n");
  EXPECT_EQ(run({"node", "activate", s::kNode1}).out,
            std::string("Node ") + s::kNode1 + " activated\n");
  EXPECT_EQ(json::parse(run({"node", "decommission", s::kNode1, "-j"}).out),
            json({{"node_uuid", s::kNode1}, {"node_state", "decommissioned"}}));
  EXPECT_EQ(body("w_activate_node"), sent({{"node_uuid", s::kNode1}}, true));
}

TEST_F(NodeCommands, SpecsReportIsTextInEveryMode) {
  const std::string report =
      "Node Hardware Specifications\n\nSystem Information:\n  Serial Number:  SN-1\n  "
      "Manufacturer:   Acme\n"
      "  Product Name:   Box 3\n\nCPU:\n  Vendor:         GenuineIntel\n  Model:          Xeon\n"
      "  Cores:          8\n  Threads:        16\n  Max MHz:        3600\n\nMemory:\n"
      "  Total RAM:      16.00 GB\n  Total Swap:     1.00 GB\n\nOperating System:\n"
      "  OS Name:        Debian GNU/Linux\n  OS Version:     12\n\nDisks:\n  sda - SSD 1 (1.00 "
      "GB)\n"
      "    - sda1 (0.50 GB)\n  Unknown - Unknown (0.00 GB)\n\nNetwork Interfaces:\n"
      "  eth0 - MAC: aa:bb:cc:dd:ee:ff - State: up\n  wlan0 - MAC: N/A - State: unknown "
      "(Wireless)\n\n"
      "Last Updated: 1970-01-02 00:00:00\n";
  EXPECT_EQ(run({"node", "specs", s::kNode1}).out, report);
  EXPECT_EQ(run({"node", "specs", s::kNode1, "-j"}).out, report);
  EXPECT_EQ(bodies("w_get_nodes_specs")[0], sent({{"node_uuid", s::kNode1}}, true));
}

TEST_F(NodeCommands, SetupInstructionsSendNoProjectAndJoinTheBaseUrl) {
  // A saved hub URL without its final slash still reaches /METHOD.
  std::string url = hub_->https_url();
  url.pop_back();
  home_.write_auth({{"auth", {hubctl_test::entry(s::kProject, true, "tok-secret", url)}}});
  auto r = run({"node", "setup-instructions", s::kNode1, s::kClusterA, "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Run: quarlod --instance quarlod\n");
  auto req = hub_->requests("w_get_node_setup_instructions").at(0);
  EXPECT_EQ(req["target"], "/w_get_node_setup_instructions");
  EXPECT_EQ(req["body"], sent({{"node_uuid", s::kNode1}, {"cluster_uuid", s::kClusterA}}, false));
  r = run({"node", "setup-instructions", s::kNode2, s::kClusterA});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Setup instructions not available for this node\n");
}

TEST_F(NodeCommands, RejectedTokenIsClearedFromTheAuthFile) {
  hub_->script("w_decommission_node",
               TestHub::reply_json({{"_status", "ERR"}, {"_cleartoken", true}}));
  auto r = run({"node", "decommission", s::kNode1});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is no longer valid. The local token was cleared."), std::string::npos)
      << r.err;
  EXPECT_FALSE(home_.auth_json()["auth"][0].contains("token"));
}

}  // namespace
