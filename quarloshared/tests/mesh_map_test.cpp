// The mesh map: built from units and node statistics, the default web access, its
// JSON round trip and reading errors.

#include "quarloshared/mesh_map.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;

// Makes one planned instance of a Container unit. An empty hostname becomes the uuid plus
// ".example", so instance("a", 0, true) is served as "a.example". Each call builds its own unit,
// so two instances with the same uuid are matched by their content and not by a shared pointer.
PlannedInstance instance(const std::string& uuid, uint8_t node, bool web, uint64_t version = 1,
                         const std::string& hostname = "") {
  HubUnit u;
  u.unit_uuid = uuid;
  u.unit_type = UnitType::Container;
  u.version = version;
  if (web) {
    // The values are given by position, so they must follow the order of the struct's fields.
    // Certificate and key contain the uuid, which lets a test look for the key of one particular
    // unit in some output.
    u.web_access = HubWebAccess{hostname.empty() ? uuid + ".example" : hostname,
                                std::nullopt,
                                "CERT-" + uuid,
                                "KEY-" + uuid,
                                true,
                                false,
                                80};
    u.description = "unit " + uuid;
  }
  PlannedInstance r;
  r.unit = std::make_shared<const HubUnit>(std::move(u));
  r.node_index = node;
  return r;
}

TEST(MeshMap, BuildCountsInstancesPerNodeForUnitsWithWebAccess) {
  // a has three instances (two on node 0, one on node 2; a later version's
  // web access is ignored), b has none, c is a unit without web access.
  auto a2 = instance("a", 0, true, 2, "other");
  // The order is deliberate: version 1 of "a" comes before a2, and "b" and "c" stand between
  // instances of "a", so instances of one unit have to be gathered although they are not adjacent.
  // The last one sits on node 9, outside the three nodes of this map.
  std::vector<PlannedInstance> units = {instance("a", 0, true), instance("c", 1, false),
                                        instance("b", 2, true), a2,
                                        instance("a", 2, true), instance("a", 9, true)};
  auto m = MeshMap::build(3, units, std::nullopt);
  // Six instances give two entries, as those of "a" are merged and "c" has no web access.
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].id, "a/2");
  // The name is that of the first instance; "other" from version 2 does not replace it.
  EXPECT_EQ(m.entries[0].hostname, "a.example");
  // Node 0 counts 2 because the version 2 instance is still counted although its web access is not
  // used. Node 2 counts 1, and the instance on node 9 is dropped instead of lengthening the list.
  EXPECT_EQ(m.entries[0].instances_per_node, (std::vector<uint64_t>{2, 0, 1}));
  EXPECT_EQ(m.entries[0].description, "unit a");
  EXPECT_EQ(m.entries[1].id, "b/2");
  EXPECT_EQ(m.entries[1].instances_per_node, (std::vector<uint64_t>{0, 0, 1}));
  // Without a default web access: the built-in listener settings.
  EXPECT_FALSE(m.allow_http);
  EXPECT_EQ(m.http_port, 80);
  EXPECT_EQ(m.https_port, 443);
  EXPECT_EQ(m.http_client_max, 10u);
  EXPECT_EQ(m.https_client_max, 10u);
  EXPECT_FALSE(m.ssl_cert || m.default_tgt_ip || m.default_tgt_port);

  // A map without entries must still be written as an empty array, not as null or a missing
  // member, and must read back as empty.
  auto none = MeshMap::build(2, {instance("c", 0, false)}, std::nullopt);
  EXPECT_EQ(none.to_json()["entries"], json::array());
  EXPECT_TRUE(MeshMap::from_json(none.to_json()).entries.empty());
}

TEST(MeshMap, BuildTakesTheDefaultWebAccess) {
  ClusterDefaultWebAccess d;
  d.allow_http = true;
  // No port at all differs from no default web access: the empty value has to be carried over and
  // not replaced by the built-in 80.
  d.http_port = std::nullopt;
  d.https_port = 8443;
  d.http_client_max = 3;
  d.https_client_max = 4;
  d.ssl_key = "K";
  d.default_tgt_ip = "10.1.1.1";
  d.default_tgt_port = 8000;
  d.default_tgt_is_ssl = true;
  // No instances are needed, because the listener settings come from the default web access alone.
  // The ports and client limits set above differ from the built-in 80, 443 and 10, so a setting
  // that was not copied shows up.
  auto m = MeshMap::build(1, {}, d);
  EXPECT_TRUE(m.allow_http);
  EXPECT_EQ(m.http_port, std::nullopt);
  EXPECT_EQ(m.https_port, 8443);
  EXPECT_EQ(m.http_client_max, 3u);
  EXPECT_EQ(m.https_client_max, 4u);
  EXPECT_EQ(m.ssl_key, "K");
  EXPECT_EQ(m.default_tgt_port, 8000);
  EXPECT_TRUE(m.tgt_is_ssl());
}

TEST(MeshMap, JsonRoundTripAndKeyOrder) {
  auto m = MeshMap::build(3, {instance("a", 0, true), instance("a", 1, true)}, std::nullopt);
  // Cleared explicitly so that an empty optional inside an entry takes part in the round trip too.
  m.entries[0].hostname_exclude = std::nullopt;
  auto j = m.to_json();
  // The value goes through text and back, so number types and nulls are tested as a reader of the
  // dumped text would meet them.
  EXPECT_EQ(MeshMap::from_json(json::parse(j.dump())), m);
  EXPECT_TRUE(j["ssl_cert"].is_null());
  EXPECT_TRUE(j["entries"][0]["hostname_exclude"].is_null());
  auto text = j.dump();
  // nlohmann::json keeps object members sorted by key by default, so these lists are alphabetical
  // and not in the order of the fields. A new member has to be inserted at its sorted place.
  std::vector<std::string> top = {"allow_http",       "default_tgt_ip",   "default_tgt_is_ssl",
                                  "default_tgt_port", "entries",          "http_client_max",
                                  "http_port",        "https_client_max", "https_port",
                                  "ssl_cert",         "ssl_key"};
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, top);
  keys.clear();
  for (auto& [k, _] : j["entries"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"allow_http", "description", "hostname",
                                            "hostname_exclude", "id", "instances_per_node",
                                            "node_balancing", "ssl_cert", "ssl_key"}));
  // The JSON form carries the private key, but the text form must not show it. "KEY-a" is the key
  // that instance() gave this unit.
  EXPECT_THAT(m.text(), ::testing::Not(::testing::HasSubstr("KEY-a")));
}

TEST(MeshMap, ReadingErrors) {
  // The starting point is valid, so each case fails only because of its own change.
  auto good = MeshMap::build(2, {instance("a", 0, true)}, std::nullopt).to_json();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  // Missing or mistyped "entries" gives an empty map, while a broken entry is an error. Paths in
  // the messages start at the object being read: a bad second count is "/instances_per_node/1",
  // with no mention of the entry it is in. For a null document the first member looked up,
  // /allow_http, is the one reported.
  std::vector<Case> cases = {
      {"no entries member", [](json& j) { j.erase("entries"); }, ""},
      {"entries not an array", [](json& j) { j["entries"] = 5; }, ""},
      {"entry without id", [](json& j) { j["entries"][0].erase("id"); }, "missing id"},
      {"entry without hostname", [](json& j) { j["entries"][0].erase("hostname"); },
       "Missing Hostname in MeshMap::from_json: /hostname not found"},
      {"entry without description", [](json& j) { j["entries"][0]["description"] = nullptr; },
       "MeshMap::from_json: /description not found"},
      {"negative count",
       [](json& j) {
         // The braces become the JSON array [1, -1]. The first count is valid, so the index 1 in
         // the message shows that the position is reported correctly.
         j["entries"][0]["instances_per_node"] = {1, -1};
       },
       "MeshMap::from_json: /instances_per_node/1 is not a count"},
      {"fractional count",
       [](json& j) {
         // 2.5 must be refused and not silently cut to 2.
         j["entries"][0]["instances_per_node"] = {1, 2.5};
       },
       "MeshMap::from_json: /instances_per_node/1 is not a count"},
      {"counts missing", [](json& j) { j["entries"][0].erase("instances_per_node"); },
       "MeshMap::from_json: /instances_per_node must be an array of counts"},
      {"https port null", [](json& j) { j["https_port"] = nullptr; },
       "MeshMap::from_json: /https_port not found"},
      {"map missing", [](json& j) { j = nullptr; }, "MeshMap::from_json: /allow_http not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, since the change edits it in place.
    auto j = good;
    c.change(j);
    if (c.error.empty()) {
      EXPECT_TRUE(MeshMap::from_json(j).entries.empty());
    } else {
      EXPECT_EQ(error_of([&] { MeshMap::from_json(j); }), c.error);
    }
  }
}

}  // namespace
}  // namespace quarloshared
