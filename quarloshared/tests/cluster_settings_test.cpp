// The hub's cluster-wide records: the default web access and its port rules, the
// container settings and the managed devices.

#include "quarloshared/cluster_settings.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;

json web_access() {
  return json{
      {"allow_http", true},           {"http_port", 8080},      {"https_port", 8443},
      {"http_client_max", 5},         {"https_client_max", 7},  {"ssl_key", "PRIVATE-KEY-TEXT"},
      {"default_tgt_ip", "10.0.0.9"}, {"default_tgt_port", 81}, {"default_tgt_is_ssl", true}};
}

TEST(ClusterDefaultWebAccess, ReadsEveryMember) {
  auto w = ClusterDefaultWebAccess::from_json(web_access());
  EXPECT_TRUE(w.allow_http);
  EXPECT_EQ(w.http_port, 8080);
  EXPECT_EQ(w.https_port, 8443);
  EXPECT_EQ(w.http_client_max, 5u);
  EXPECT_EQ(w.https_client_max, 7u);
  EXPECT_EQ(w.ssl_cert, std::nullopt);
  EXPECT_EQ(w.default_tgt_port, 81);
  EXPECT_TRUE(w.tgt_is_ssl());
  EXPECT_THAT(w.text(), ::testing::Not(::testing::HasSubstr("PRIVATE-KEY-TEXT")));
  EXPECT_THAT(w.text(), ::testing::HasSubstr("ssl_key: Some(<redacted>)"));
}

TEST(ClusterDefaultWebAccess, PortRulesAndErrors) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"https only without http",
       [](json& j) {
         j["allow_http"] = false;
         j.erase("http_port");
       },
       ""},
      {"http allowed without port", [](json& j) { j.erase("http_port"); },
       "No Port Defined in ClusterDefaultWebAccess: HTTP is allowed but no HTTP port specified"},
      {"https port 70000", [](json& j) { j["https_port"] = 70000; },
       "No Port Defined in ClusterDefaultWebAccess"},
      {"neither port",
       [](json& j) {
         j.erase("http_port");
         j.erase("https_port");
       },
       "No Port Defined in ClusterDefaultWebAccess"},
      {"allow_http missing", [](json& j) { j.erase("allow_http"); },
       "CusterDefaultWebAccess::from_json: /allow_http not found"},
      {"client max as text", [](json& j) { j["https_client_max"] = "7"; },
       "ClusterDefaultWebAccess::from_json: /https_client_max not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = web_access();
    c.change(j);
    if (c.error.empty()) {
      EXPECT_NO_THROW(ClusterDefaultWebAccess::from_json(j));
    } else {
      EXPECT_EQ(error_of([&] { ClusterDefaultWebAccess::from_json(j); }), c.error);
    }
  }
  auto j = web_access();
  j["default_tgt_is_ssl"] = "true";
  EXPECT_FALSE(ClusterDefaultWebAccess::from_json(j).tgt_is_ssl());
}

TEST(ClusterContainerCfg, RequiresImagesOnShared) {
  EXPECT_TRUE(ClusterContainerCfg::from_json(json{{"images_on_shared", true}}).images_on_shared);
  EXPECT_EQ(error_of([] { ClusterContainerCfg::from_json(nullptr); }),
            "ClusterContainerCfg::from_json: /images_on_shared not found");
}

TEST(ManagedDevice, ObjectAndArrayForms) {
  ManagedDevice expected{"u", "n", "t", "aa:bb", "c"};
  json obj{{"managed_device_uuid", "u"}, {"managed_device_name", "n"}, {"managed_device_type", "t"},
           {"mac_address", "aa:bb"},     {"cluster_uuid", "c"},        {"extra", 1}};
  EXPECT_EQ(ManagedDevice::deserialize(obj), expected);
  EXPECT_EQ(ManagedDevice::deserialize(json{"u", "n", "t", "aa:bb", "c"}), expected);

  obj.erase("mac_address");
  EXPECT_EQ(error_of([&] { ManagedDevice::deserialize(obj); }), "missing field `mac_address`");
  obj["mac_address"] = 5;
  EXPECT_THAT(error_of([&] { ManagedDevice::deserialize(obj); }),
              ::testing::HasSubstr("expected a string"));
  EXPECT_THAT(error_of([] {
                ManagedDevice::deserialize(json{"u", "n", "t", "m"});
              }),
              ::testing::HasSubstr("struct ManagedDevice"));
  EXPECT_THAT(error_of([] { ManagedDevice::deserialize(json("x")); }),
              ::testing::HasSubstr("struct ManagedDevice"));
}

}  // namespace
}  // namespace quarloshared
