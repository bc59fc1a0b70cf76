// The hub's cluster.cfg replies that are kept or refused, and the cluster and
// node identity added to JSON objects only.

#include "quarlod/config_refresh.hpp"

#include <gtest/gtest.h>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/node_hub_client.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

using json = nlohmann::json;

// Feeds hub replies to checked_cluster_cfg_text, reading accepted text back through
// parse_cluster_cfg and expecting a throw for the refused ones. This configuration is the accepted
// base from which the broken ones are copied. A second test checks what with_node_auth does to an
// object, a null and an array.
const json kGoodCfg = {
    {"local_node", {{"index", 0}}},
    {"cluster", {{"uuid", "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f"}, {"log_max_upload_size", 5}}},
    {"node0",
     {{"node_uuid", "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10"},
      {"frontend_ips", {"10.0.0.1"}},
      {"backend_ips", {"127.0.0.1"}}}}};

TEST(HubCfgReply, OnlyAConfigurationThatReadsBackIsAccepted) {
  auto text = checked_cluster_cfg_text({{"_status", "OK"}, {"cfg", kGoodCfg}, {"extra", 1}});
  auto file = quarloshared::parse_cluster_cfg(text);
  EXPECT_EQ(file.cluster.uuid, "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f");
  EXPECT_EQ(file.cluster.log_max_upload_size, 5u);
  ASSERT_TRUE(file.nodes[0].has_value());
  EXPECT_EQ(file.nodes[0]->backend_ips, std::vector<std::string>{"127.0.0.1"});

  // Each copy differs from the good configuration in one place, so a throw can be put down to that
  // change alone.
  json bad_uuid = kGoodCfg;
  bad_uuid["cluster"]["uuid"] = "not-a-uuid";
  json wrong_type = kGoodCfg;
  wrong_type["cluster"]["log_max_upload_size"] = "five";
  json no_cluster = kGoodCfg;
  no_cluster.erase("cluster");
  json with_null = kGoodCfg;
  // The good configuration has no log_dir and passes, so it is the explicit null that gets
  // refused, not the missing value.
  with_null["cluster"]["log_dir"] = nullptr;
  for (const json& reply : std::vector<json>{
           {{"_status", "OK"}},
           {{"_status", "OK"}, {"cfg", "text"}},
           {{"_status", "OK"}, {"cfg", json::array()}},
           {{"_status", "OK"}, {"cfg", bad_uuid}},
           {{"_status", "OK"}, {"cfg", wrong_type}},
           {{"_status", "OK"}, {"cfg", no_cluster}},
           {{"_status", "OK"}, {"cfg", with_null}},
       }) {
    EXPECT_THROW(checked_cluster_cfg_text(reply), vavizeduzi::Error) << reply.dump();
  }
}

TEST(NodeAuth, AddedToObjectsOnlyAndSortedFirst) {
  quarloshared::ClusterCfg cfg;
  // Upper and lower case are mixed to show that the uuid is sent as written.
  cfg.cluster_uuid = "7F4DF5C4-6d3c-4a3b-9a1e-2b0f0c3d4e5f";
  cfg.local_node.node_uuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";
  // The caller's own _node is overwritten. Comparing the dumped text also pins the order:
  // nlohmann::json sorts its keys, and '_' comes before 'x'.
  EXPECT_EQ(
      quarloshared::with_node_auth(cfg, {{"x", 1}, {"_node", "forged"}}).dump(),
      R"({"_cluster":"7F4DF5C4-6d3c-4a3b-9a1e-2b0f0c3d4e5f","_node":"0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10","x":1})");
  EXPECT_EQ(quarloshared::with_node_auth(cfg, nullptr), json(nullptr));
  EXPECT_EQ(quarloshared::with_node_auth(cfg, json::array({1})), json::array({1}));
}

}  // namespace
}  // namespace quarlod
