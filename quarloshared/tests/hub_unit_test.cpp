// Hub units: every member read, lenient members, refused records, the hub form's
// round trip, the type details and the instance names.

#include "quarloshared/hub_unit.hpp"

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kUuid = "6f1c1d5e-3c1a-4c62-9d1b-7e0f6b2a9c11";

json hub_unit_json() {
  return json{{"unit_uuid", kUuid},
              {"unit_name", "web"},
              {"unit_version", 12},
              {"unit_type", 2},
              {"per_cluster_cnt", 3},
              {"per_node_cnt", 1},
              {"required_placement_tags", 5},
              {"desired_placement_tags", 2},
              {"run_as", "app"},
              {"description", "front end"},
              {"details", {{"image", "docker.io/x:1"}, {"registry_passwd", "hunter2"}}},
              {"unit_env_vars", {{"A", "1"}, {"TOKEN", "s3cr3t"}}},
              {"web_access",
               {{"hostname", "^web\\.example$"},
                {"ssl_key", "-----BEGIN PRIVATE KEY-----abc"},
                {"ssl_cert", "CERT"},
                {"node_balancing", true},
                {"allow_http", false},
                {"internal_port", 8080}}}};
}

TEST(HubUnit, ReadsEveryMemberOfTheHubForm) {
  auto u = HubUnit::from_json(hub_unit_json());
  EXPECT_EQ(u.unit_uuid, kUuid);
  EXPECT_EQ(u.unit_type, UnitType::Container);
  EXPECT_EQ(u.version, 12u);
  EXPECT_EQ(u.per_cluster_cnt, 3u);
  EXPECT_EQ(u.per_node_cnt, 1u);
  EXPECT_EQ(u.required_placement_tags, 5u);
  EXPECT_EQ(u.desired_placement_tags, 2u);
  EXPECT_EQ(u.run_as, "app");
  EXPECT_EQ(u.description, "front end");
  EXPECT_EQ(u.details["image"], "docker.io/x:1");
  ASSERT_TRUE(u.unit_env_vars);
  EXPECT_EQ(u.unit_env_vars->at("TOKEN"), "s3cr3t");
  ASSERT_TRUE(u.web_access);
  EXPECT_EQ(u.web_access->internal_port, 8080u);
  EXPECT_TRUE(u.web_access->node_balancing);
  EXPECT_EQ(u.web_access->hostname_exclude, std::nullopt);
  EXPECT_EQ(u.mem_mul, 100u);
  EXPECT_EQ(u.cpu_mul, 100u);
  EXPECT_EQ(u.load1_mul, 100u);
}

TEST(HubUnit, LenientMembersAndTheirDefaults) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::function<void(const HubUnit&)> check;
  };
  std::vector<Case> cases = {
      {"type 7 is None", [](json& j) { j["unit_type"] = 7; },
       [](const HubUnit& u) { EXPECT_EQ(u.unit_type, UnitType::None); }},
      {"no tags", [](json& j) { j.erase("required_placement_tags"); },
       [](const HubUnit& u) { EXPECT_EQ(u.required_placement_tags, 0u); }},
      {"negative tags", [](json& j) { j["desired_placement_tags"] = -4; },
       [](const HubUnit& u) { EXPECT_EQ(u.desired_placement_tags, 0u); }},
      {"no details", [](json& j) { j.erase("details"); },
       [](const HubUnit& u) { EXPECT_TRUE(u.details.is_null()); }},
      {"string details", [](json& j) { j["details"] = "raw"; },
       [](const HubUnit& u) { EXPECT_EQ(u.details, json("raw")); }},
      {"null env", [](json& j) { j["unit_env_vars"] = nullptr; },
       [](const HubUnit& u) { EXPECT_FALSE(u.unit_env_vars); }},
      {"null web access", [](json& j) { j["web_access"] = nullptr; },
       [](const HubUnit& u) { EXPECT_FALSE(u.web_access); }},
      {"dynamic uuid", [](json& j) { j["unit_uuid"] = std::string("dyn-") + kUuid; },
       [](const HubUnit& u) { EXPECT_TRUE(is_dyn_unit_uuid(u.unit_uuid)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = hub_unit_json();
    c.change(j);
    c.check(HubUnit::from_json(j));
  }
}

TEST(HubUnit, RefusesBadRecordsWithTheReaderMessage) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // prefix
  };
  std::vector<Case> cases = {
      {"type as string", [](json& j) { j["unit_type"] = "2"; },
       "HubUnit::from_json: /unit_type not found"},
      {"no version", [](json& j) { j.erase("unit_version"); },
       "HubUnit::from_json: /unit_version not found"},
      {"env with number", [](json& j) { j["unit_env_vars"]["N"] = 5; },
       "Failed to parse unit_env_vars: "},
      {"env array", [](json& j) { j["unit_env_vars"] = json::array(); },
       "Failed to parse unit_env_vars: "},
      {"empty web access", [](json& j) { j["web_access"] = json::object(); },
       "HubWebAccess::from_json: /hostname not found"},
      {"port as text", [](json& j) { j["web_access"]["internal_port"] = "80"; },
       "HubWebAccess::from_json: /internal_port not found"},
      // The UUID names directories, containers and images on every node.
      {"path in uuid", [](json& j) { j["unit_uuid"] = "../../etc"; },
       "HubUnit::from_json: /unit_uuid is not"},
      {"upper-case uuid", [](json& j) { j["unit_uuid"] = "6F1C1D5E-3C1A-4C62-9D1B-7E0F6B2A9C11"; },
       "HubUnit::from_json: /unit_uuid is not"},
      {"dyn without uuid", [](json& j) { j["unit_uuid"] = "dyn-x"; },
       "HubUnit::from_json: /unit_uuid is not"},
      {"not an object", [](json& j) { j = json::array(); },
       "HubUnit::from_json: /unit_uuid not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = hub_unit_json();
    c.change(j);
    EXPECT_THAT(error_of([&] { HubUnit::from_json(j); }), StartsWith(c.message));
  }
}

TEST(HubUnit, HubFormRoundTripDropsTagsAndWeights) {
  auto u = HubUnit::from_json(hub_unit_json());
  u.mem_mul = 1;
  auto back = HubUnit::from_json(u.to_json());
  auto expected = u;
  expected.required_placement_tags = expected.desired_placement_tags = 0;
  expected.mem_mul = 100;
  EXPECT_EQ(back, expected);
  EXPECT_FALSE(u.to_json().contains("required_placement_tags"));
  EXPECT_EQ(u.to_json()["unit_version"], 12);
}

TEST(HubUnit, SerializeUsesFieldNamesAndTypeNames) {
  auto u = HubUnit::from_json(hub_unit_json());
  u.unit_type = UnitType::None;
  u.run_as.reset();
  auto s = u.serialize();
  EXPECT_EQ(s["unit_type"], "None");
  EXPECT_EQ(s["version"], 12);
  EXPECT_EQ(s["required_placement_tags"], 5);
  EXPECT_TRUE(s["run_as"].is_null());
  EXPECT_EQ(s["load1_mul"], 100);
  EXPECT_EQ(s["web_access"]["internal_port"], 8080);
  EXPECT_EQ(s.size(), 16u);
}

TEST(RuntimeUnit, CarriesInstanceNodeAndImagePlacement) {
  RuntimeUnit r{HubUnit::from_json(hub_unit_json()), 1002, 3, true};
  auto j = r.to_json();
  EXPECT_EQ(j["instance"], 1002);
  EXPECT_EQ(j["node_index"], 3);
  EXPECT_EQ(j["images_on_shared"], true);
  auto back = RuntimeUnit::from_json(j);
  EXPECT_EQ(back.instance, 1002u);
  EXPECT_EQ(back.node_index, 3);
  EXPECT_TRUE(back.images_on_shared);
  EXPECT_EQ(back.unit.unit_env_vars, r.unit.unit_env_vars);

  j["node_index"] = 256;
  EXPECT_EQ(error_of([&] { RuntimeUnit::from_json(j); }),
            "RuntimeUnit::from_json: /node_index not found");
  j.erase("unit_name");
  EXPECT_EQ(error_of([&] { RuntimeUnit::from_json(j); }),
            "HubUnit::from_json: /unit_name not found");
}

TEST(HubUnit, DetailsReaders) {
  json c{{"image", "reg/x"},
         {"registry_method", "basic"},
         {"registry_url", "https://reg"},
         {"registry_passwd", "pw"}};
  auto rc = HubUnitContainer::from_json(c);
  EXPECT_EQ(rc.registry_passwd, "pw");
  EXPECT_EQ(rc.registry_user, std::nullopt);
  c.erase("image");
  EXPECT_EQ(error_of([&] { HubUnitContainer::from_json(c); }), "missing name");
  c["image"] = "x";
  c.erase("registry_url");
  EXPECT_EQ(error_of([&] { HubUnitContainer::from_json(c); }),
            "HubUnitContainer::from_json: /registry_url not found");

  json vm{{"image", "https://img"},
          {"memory_gb", 4},
          {"vcpus", 2},
          {"upgrade_strategy", 1},
          {"sha256sum", "ab"}};
  EXPECT_EQ(HubUnitVirualMachine::from_json(vm).serialize(), vm);
  vm["vcpus"] = 300;
  EXPECT_EQ(error_of([&] { HubUnitVirualMachine::from_json(vm); }),
            "HubUnitVirualMachine::from_json: /vcpus not found");
  vm.erase("image");
  EXPECT_EQ(error_of([&] { HubUnitVirualMachine::from_json(vm); }), "missing name");

  EXPECT_EQ(HubUnitCmd::from_json(json{{"cmd", "sleep 1"}}).cmd, "sleep 1");
  EXPECT_EQ(error_of([] { HubUnitCmd::from_json(json{{"cmd", 1}}); }), "missing cmd");
}

TEST(HubUnit, InstanceNames) {
  RuntimeUnit r{HubUnit::from_json(hub_unit_json()), 0, 0, false};
  EXPECT_EQ(workload_instance_name(r), std::string(kUuid) + "-i0v12");
  EXPECT_EQ(workload_instance_name_of(kUuid, 1001, 3), std::string(kUuid) + "-i1001v3");
  EXPECT_EQ(local_image_tag(r), std::string("localhost/") + kUuid + ":i0v12");
  EXPECT_EQ(join_with_slash(r), std::string(kUuid) + "/2");
  r.unit.unit_type = UnitType::None;
  EXPECT_EQ(join_with_slash(r), std::string(kUuid) + "/0");
}

TEST(HubUnit, NewDynamicUnits) {
  auto a = HubUnit::new_dynamic(std::nullopt, "QuarloNS", UnitType::VirtualMachine, 1,
                                json{{"image", "x"}});
  auto b = HubUnit::new_dynamic(std::nullopt, "QuarloNS", UnitType::VirtualMachine, 1, json{});
  EXPECT_EQ(a.unit_uuid.size(), 40u);
  EXPECT_THAT(a.unit_uuid, StartsWith("dyn-"));
  EXPECT_EQ(a.unit_uuid[18], '4');  // version 4
  EXPECT_NE(a.unit_uuid, b.unit_uuid);
  // A dynamic unit must pass the readers of the nodes it is sent to.
  RuntimeUnit r{a, 0, 1, false};
  EXPECT_EQ(RuntimeUnit::from_json(r.to_json()).unit.unit_uuid, a.unit_uuid);
  EXPECT_EQ(a.per_cluster_cnt, 1u);
  EXPECT_EQ(a.per_node_cnt, 0u);
  EXPECT_EQ(a.mem_mul + a.cpu_mul + a.load1_mul, 3u);
  EXPECT_FALSE(a.web_access);
  EXPECT_EQ(HubUnit::new_dynamic("dyn-given", "n", UnitType::Cmd, 2, nullptr).unit_uuid,
            "dyn-given");
}

TEST(HubUnit, TextFormsKeepSecretsOut) {
  auto u = HubUnit::from_json(hub_unit_json());
  u.details["registry_url"] = "https://bob:pa55word@registry.example/v2";
  u.details["nested"] = {{"api_token", "tok123"}};
  HubUnitContainer c{"img", {},       {}, "basic", "https://bob:pa55word@registry.example",
                     "bob", "hunter2"};
  for (const auto& text : {u.text(), c.text(), u.web_access->text()}) {
    SCOPED_TRACE(text);
    for (const char* secret : {"hunter2", "s3cr3t", "pa55word", "BEGIN PRIVATE KEY", "tok123"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(u.text(), HasSubstr("registry.example"));
  EXPECT_THAT(u.text(), HasSubstr("\"TOKEN\""));
  EXPECT_THAT(c.text(), HasSubstr("registry_passwd: Some(<redacted>)"));
}

TEST(HubUnit, UrlCredentialRedaction) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://u:p@h/x", "https://<redacted>@h/x"},
      {"https://u@h:5000", "https://<redacted>@h:5000"},
      {"https://h/p@q", "https://h/p@q"},
      {"user:pw@host/path", "<redacted>@host/path"},
      {"docker.io/library/nginx@sha256:ab", "docker.io/library/nginx@sha256:ab"},
      {"plain text", "plain text"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(redact_url_credentials(in), out) << in;
}

}  // namespace
}  // namespace quarloshared
