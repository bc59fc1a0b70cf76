// The node's own pages and the mesh access log through a real cluster: three
// quarlod nodes in network namespaces, curl from the test's side of the
// bridge (a private address), one node down.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/cluster.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testkit::Cluster;
using testkit::TestHub;

json script_array(const std::string& page, const std::string& name) {
  std::string head = "const " + name + " = ";
  size_t start = page.find(head);
  if (start == std::string::npos) return json();
  start += head.size();
  return json::parse(page.substr(start, page.find("];\n", start) + 1 - start), nullptr, false);
}

TEST(MeshPagesCluster, StatusPageListsAnsweringNodesAndRecordsReachTheLog) {
  std::vector<std::string> log_dirs(3);
  testkit::ClusterOptions o;
  o.edit_cfg = [&](size_t i, json& cfg) {
    log_dirs[i] = cfg["cluster"]["log_dir"];
    cfg["localmanagementpages"] = {{"urls", {"http://10.77.0.12:9000/ui"}}};
    cfg["cluster"]["cluster_notes"] = {{"site_phone_number", "+41 44 000"},
                                       {"access_policy", "<i>staff</i>"}};
  };
  Cluster c(o);
  // No hub pass gets as far as pushing a map: the test's map is the one used.
  c.hub().script("c_get_cluster_units", TestHub::reply_status(503));
  c.start_all();
  const json map = {{"allow_http", true},      {"http_port", 80},
                    {"https_port", 443},       {"http_client_max", 10},
                    {"https_client_max", 10},  {"default_tgt_is_ssl", false},
                    {"entries", json::array()}};
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_TRUE(testkit::eventually([&] { return c.request(i, "_ver").has_value(); }, 40s)) << i;
    auto r = c.request(i, "push_mesh_map", {{"mesh_map", map}});
    ASSERT_TRUE(r && (*r)["_status"] == "OK") << (r ? r->dump() : "no reply");
  }
  c.kill(1);

  const std::string node0 = "http://" + Cluster::node_ip(0);
  auto curl = [&](const std::string& args) {
    return testkit::command_output("curl -s --max-time 20 " + args + " 2>&1");
  };
  ASSERT_TRUE(testkit::eventually(
      [&] { return curl(node0 + "/ -o /dev/null -w '%{http_code}'") == "404"; }, 20s));

  // The status page: nodes that answered in index order, notes in the fixed order.
  std::string status = curl("-H 'Host: quarlo.local' '" + node0 + "/status?x=1'");
  json nodes = script_array(status, "nodes");
  ASSERT_TRUE(nodes.is_array()) << status;
  ASSERT_EQ(nodes.size(), 2u) << nodes;
  EXPECT_EQ(nodes[0]["index"], 0);
  EXPECT_EQ(nodes[0]["uuid"], Cluster::node_uuid(0));
  EXPECT_EQ(nodes[1]["index"], 2);
  EXPECT_EQ(script_array(status, "notes"),
            json::parse(R"([{"title":"Access Policy","content":"<i>staff</i>"},)"
                        R"({"title":"Site Phone Number","content":"+41 44 000"}])"));
  EXPECT_EQ(status.find("<i>"), std::string::npos);

  // Any other path: the tab page, answered as HTML.
  std::string head = curl("-i -H 'Host: quarlo.local' " + node0 + "/ui/x");
  EXPECT_THAT(head, HasSubstr("Content-Type: text/html; charset=utf-8"));
  json tabs = script_array(head, "tabs");
  ASSERT_EQ(tabs.size(), 2u) << head;
  EXPECT_EQ(tabs[1]["url"], "http://10.77.0.12:9000/ui");

  // A name no entry serves: 404 and one record in this run's log file, keys
  // sorted, the missing target null.
  EXPECT_EQ(curl("-H 'Host: nowhere.test' " + node0 + "/a"), "Not Found");
  std::string line;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(log_dirs[0] + "/mesh", ec), end; !ec && it != end;
             it.increment(ec)) {
          if (!it->path().filename().string().starts_with("mesh-json.log.")) continue;
          std::istringstream lines(testkit::slurp(it->path()));
          for (std::string l; std::getline(lines, l);) {
            if (l.find("nowhere.test") != std::string::npos) line = l;
          }
        }
        return !line.empty();
      },
      30s));
  const std::string prefix =
      R"({"error":"Unknown Target for 'nowhere.test' and no default tgt",)"
      R"("requested_hostname":"nowhere.test","source_ip":"10.77.0.1","target_ip":null,)"
      R"("timestamp_seconds":)";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_TRUE(line.ends_with("}")) << line;
}

}  // namespace
