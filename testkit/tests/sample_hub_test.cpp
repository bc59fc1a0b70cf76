// The sample hub's state: what quarlohubctl does reaches the cluster's unit
// list only through a workload in a profile assigned to the cluster, and
// callers are checked (token, node, cluster, upload names).

#include "testkit/sample_hub.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using testkit::SampleHub;
using testkit::SampleHubSetup;

// Drives the sample hub in-process by calling handle() with a method name and a JSON body, and
// checks the replies. The fixture builds a hub with one project, one cluster and one node, and its
// helpers add either the user's token or the node's identity to a call. The first test follows
// units from creation to the node's list; the second covers the node's identity checks, its
// configuration and log uploads. These three ids tie the setup, the calls and the expected values
// together.
constexpr const char* kProject = "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kCluster = "5a1e0c3d-7b2f-4d6e-9a80-1c2b3d4e5f60";
constexpr const char* kNode = "2d7c4b1a-9e3f-4a5b-8c6d-7e8f9a0b1c10";

class SampleHubTest : public ::testing::Test {
 protected:
  SampleHubTest()
      : dir_("/tmp/quarlo-sample-hub-test-" + std::to_string(::getpid())), hub_(setup()) {}
  ~SampleHubTest() override {
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  SampleHubSetup setup() {
    SampleHubSetup s;
    s.project_uuid = kProject;
    s.project_name = "demo";
    s.email = "demo@example.org";
    s.password = "pw";
    s.cluster_uuid = kCluster;
    s.cluster_name = "demo-cluster";
    s.nodes.push_back(
        {kNode, "node0", {"10.77.0.11"}, {"10.77.0.11"}, {{"local_node", {{"index", 0}}}}});
    s.default_web_access = {{"allow_http", true}, {"https_port", 443}};
    s.uploads_dir = dir_;
    // The setup survives its JSON form (the program reads it from a file).
    return SampleHubSetup::from_json(s.to_json());
  }

  // Sends whatever token_ holds at that moment, so a test has to log in and store the token before
  // using this.
  json user(const std::string& method, json body = json::object()) {
    body["_token"] = token_;
    return hub_.handle(method, body);
  }
  // A failed reply is recorded but does not stop the test; a missing member comes back as an empty
  // string, and later calls that use it may then fail too.
  std::string ok_member(const json& reply, const char* key) {
    EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    return reply.value(key, "");
  }
  // The identity is written over the body, so calls that need a wrong node or cluster go to
  // handle() directly.
  json node(const std::string& method, json body = json::object()) {
    body["_node"] = kNode;
    body["_cluster"] = kCluster;
    return hub_.handle(method, body);
  }
  // Asks as the node does and keeps the order of the reply, which the ElementsAre checks below
  // depend on.
  std::vector<std::string> cluster_unit_names() {
    std::vector<std::string> out;
    const json reply = node("c_get_cluster_units");
    for (const auto& u : reply["units"]) out.push_back(u["unit_name"]);
    return out;
  }

  // Must stay declared before hub_: members are initialised in this order, and setup() reads dir_
  // while hub_ is being built.
  std::string dir_;
  SampleHub hub_;
  std::string token_;
};

TEST_F(SampleHubTest, UnitsReachTheClusterThroughWorkloadAndProfile) {
  // Only the password differs from the login that follows, so the refusal can come from nothing
  // else.
  EXPECT_EQ(hub_.handle("w_get_access_token", {{"_email", "demo@example.org"},
                                               {"_passwd", "bad"},
                                               {"comment", ""},
                                               {"project_uuid", "-"}})["_status"],
            "ERR");
  json login = hub_.handle(
      "w_get_access_token",
      {{"_email", "demo@example.org"}, {"_passwd", "pw"}, {"comment", ""}, {"project_uuid", "-"}});
  // From here on user() calls carry a valid token.
  token_ = ok_member(login, "token");
  EXPECT_EQ(login["uuid"], kProject);
  // Without the token: refused, and the client is told to forget it.
  json denied = hub_.handle("w_list_units", {{"_token", "nope"}});
  EXPECT_EQ(denied["_cleartoken"], true);

  const std::string cmd = ok_member(user("w_create_unit", {{"unit_name", "hello"},
                                                           {"unit_descr", "d"},
                                                           {"unit_type", 1},
                                                           {"run_as", "-"},
                                                           {"node_cnt", 0},
                                                           {"scale", false},
                                                           {"cluster_cnt", 2},
                                                           {"cmd", "/bin/app"}}),
                                    "unit_uuid");
  // A container unit names a registry the hub knows.
  json bad =
      user("w_create_unit", {{"unit_name", "web"},
                             {"unit_descr", ""},
                             {"unit_type", 2},
                             {"run_as", "-"},
                             {"node_cnt", 0},
                             {"scale", false},
                             {"cluster_cnt", 1},
                             {"container_registry_uuid", "00000000-0000-4000-8000-000000000000"},
                             {"container_image", "x:y"},
                             {"provision_mode", 1}});
  // No registry has been created yet, so the id in the request is unknown to the hub.
  EXPECT_EQ(bad["_status"], "ERR");
  const std::string reg =
      ok_member(user("w_create_container_registry", {{"container_registry_name", "local"},
                                                     {"method", "docker"},
                                                     {"url", "10.77.0.1:5000"},
                                                     {"user", "u"},
                                                     {"passwd", "p"}}),
                "container_registry_uuid");
  // Takes the name of the refused unit again, this time with the registry just created.
  const std::string web = ok_member(user("w_create_unit", {{"unit_name", "web"},
                                                           {"unit_descr", ""},
                                                           {"unit_type", 2},
                                                           {"run_as", "www"},
                                                           {"node_cnt", 1},
                                                           {"scale", false},
                                                           {"cluster_cnt", 0},
                                                           {"container_registry_uuid", reg},
                                                           {"container_image", "quarlo/bb:serve"},
                                                           {"provision_mode", 2}}),
                                    "unit_uuid");
  EXPECT_EQ(user("w_set_web_access", {{"unit_uuid", cmd},
                                      {"hostname", "^h$"},
                                      {"internal_port", 8080},
                                      {"allow_http", true},
                                      {"node_balancing", true}})["_status"],
            "OK");
  // Three units were sent and one was refused, which leaves two: the failed call stored nothing.
  EXPECT_THAT(user("w_list_units")["units"], ::testing::SizeIs(2));
  // Existing in the project is not enough, since no workload holds the units yet.
  EXPECT_THAT(cluster_unit_names(), ::testing::IsEmpty());

  const std::string wl =
      ok_member(user("w_create_workload", {{"name", "demo"}, {"descr", ""}, {"workload_type", 1}}),
                "workload_uuid");
  EXPECT_EQ(user("w_assign_unit", {{"workload_uuid", wl}, {"unit_uuids", {cmd, web}}})["_status"],
            "OK");
  const std::string prof =
      ok_member(user("w_create_profile", {{"profile_name", "p"}, {"profile_descr", nullptr}}),
                "profile_uuid");
  EXPECT_EQ(user("w_assign_workload_to_profile",
                 {{"profile_uuid", prof}, {"workload_uuids", {wl}}})["_status"],
            "OK");
  // The chain is still one link short: the units are in a workload and the workload in a profile,
  // but the profile has no cluster.
  EXPECT_THAT(cluster_unit_names(), ::testing::IsEmpty());
  // The lists run in parallel, one entry per cluster, so a second cluster would need a second
  // entry in each.
  json assign = {{"profile_uuid", prof}, {"cluster_uuids", {kCluster}}, {"version_tags", {1}},
                 {"priorities", {1}},    {"cluster_scales", {1.0}},     {"node_scales", {1.0}}};
  EXPECT_EQ(user("w_assign_profile_to_cluster", assign)["_status"], "OK");
  EXPECT_THAT(cluster_unit_names(), ::testing::ElementsAre("hello", "web"));

  // The node's form: counts, details with the registry, web access.
  const json units = node("c_get_cluster_units")["units"];
  EXPECT_EQ(units[0]["per_cluster_cnt"], 2);
  EXPECT_EQ(units[0]["details"]["cmd"], "/bin/app");
  // The unit was created with run_as "-", which the node sees as null.
  EXPECT_TRUE(units[0]["run_as"].is_null());
  EXPECT_EQ(units[0]["web_access"]["hostname"], "^h$");
  EXPECT_EQ(units[1]["per_node_cnt"], 1);
  EXPECT_EQ(units[1]["details"]["registry_url"], "10.77.0.1:5000");
  // The registry was created with the method "docker"; the node gets it with "://" added.
  EXPECT_EQ(units[1]["details"]["registry_method"], "docker://");
  EXPECT_EQ(units[1]["details"]["registry_passwd"], "p");

  // Taken out of the workload, a unit leaves the cluster's list.
  EXPECT_EQ(user("w_unassign_unit", {{"workload_uuid", wl}, {"unit_uuids", {cmd}}})["_status"],
            "OK");
  EXPECT_THAT(cluster_unit_names(), ::testing::ElementsAre("web"));
  // A list naming an unknown unit changes nothing.
  EXPECT_EQ(
      user("w_assign_unit", {{"workload_uuid", wl}, {"unit_uuids", {cmd, "nope"}}})["_status"],
      "ERR");
  // The known unit stands first in the refused list, so a hub that applied entries one by one
  // would show "hello" here again.
  EXPECT_THAT(cluster_unit_names(), ::testing::ElementsAre("web"));
}

TEST_F(SampleHubTest, NodesAreCheckedAndUploadsStayInTheirFolder) {
  // A wrong node with the right cluster, then the reverse, so each check is seen to refuse by
  // itself.
  EXPECT_EQ(
      hub_.handle("c_get_cluster_units", {{"_node", "someone"}, {"_cluster", kCluster}})["_status"],
      "ERR");
  EXPECT_EQ(
      hub_.handle("c_get_cluster_units", {{"_node", kNode}, {"_cluster", "other"}})["_status"],
      "ERR");
  // The index comes from the node's configuration given in setup().
  EXPECT_EQ(node("h_get_current_node_config_files")["cfg"]["local_node"]["index"], 0);
  EXPECT_EQ(node("c_get_cluster_cfg")["default_web_access"]["https_port"], 443);

  json chunk = node("h_upload_node_log_chunk",
                    {{"filename", "a/log.1"}, {"offset", 3}, {"data", "aGVsbG8="}});
  // The new length is the offset plus the decoded bytes: 3 + 5 = 8.
  EXPECT_EQ(chunk["new_known_length"], 8);
  std::ifstream in(dir_ + "/" + kNode + "/a/log.1", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Nothing was written before offset 3, so the gap reads as three zero bytes. The file lies in a
  // folder named after the node, with the subfolder from the upload name kept.
  EXPECT_EQ(ss.str(), std::string(3, '\0') + "hello");
  // A name that climbs out, an absolute one and an empty one must each be refused, though
  // "a/log.1" with its subfolder was accepted.
  for (const char* name : {"../escape", "/etc/passwd", ""}) {
    EXPECT_EQ(node("h_upload_node_log_chunk",
                   {{"filename", name}, {"offset", 0}, {"data", ""}})["_status"],
              "ERR")
        << name;
  }
  // An unknown method gets an ordinary error reply, not an exception.
  EXPECT_EQ(hub_.handle("w_nothing_like_it", json::object())["_status"], "ERR");
}

}  // namespace
