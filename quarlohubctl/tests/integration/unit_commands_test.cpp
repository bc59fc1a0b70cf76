// The real quarlohubctl's unit family against the test hub over HTTPS: lists
// without key material, updates, tags and versions, web access and ports.

#include "hubctl_https.hpp"
#include "pem_cases.hpp"

using hubctl_test::HttpsHubTest;
using hubctl_test::sent;
using nlohmann::json;
using testkit::TestHub;
namespace s = testkit::sample;

namespace {

class UnitCommands : public HttpsHubTest {
 protected:
  hubctl_test::Result unit(std::vector<std::string> args) {
    args.insert(args.begin(), "unit");
    return run(args);
  }
};

const std::string kSha(64, 'A');

TEST_F(UnitCommands, ListInHubOrderWithoutKeyMaterial) {
  EXPECT_EQ(unit({}).status, 1);
  auto r = unit({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      std::string("* web\n    UUID: ") + s::kUnitWeb +
          "\n    Web front end\n    Type: Container\n    Scaling: true\n    Per Node Count: 1\n"
          "    Per Cluster Count: 0\n    Run As: www-data\n    Web Access\n"
          "        Hostname: ^web\\.example\\.org$\n            excluding ^admin\\.\n"
          "        Internal Port: 8080\n        Allow HTTP: false\n        Node Balancing: true\n"
          "        Has own SSL certs: true\n"
          "* backup\n    UUID: " +
          s::kUnitCmd +
          "\n    Type: Unix Process\n    Scaling: false\n    Per Node Count: 0\n    Per Cluster "
          "Count: 3\n"
          "    No Web Access\n"
          "* router\n    UUID: " +
          s::kUnitVm +
          "\n    Virtual router\n    Type: Virtual Machine\n    Scaling: false\n    Per Node "
          "Count: 0\n"
          "    Per Cluster Count: 3\n    Run As: root\n    No Web Access\n"
          "* odd\n    UUID: " +
          s::kUnitOdd +
          "\n    From a newer hub\n    Type: Unknown\n    Scaling: false\n    Per Node Count: 0\n"
          "    Per Cluster Count: 3\n    No Web Access\n");
  EXPECT_EQ(body("w_list_units"), sent({{"proj_uuid", s::kProject}}, false));
  r = unit({"list", "-j"});
  EXPECT_EQ(r.out.find("unit-key-text"), std::string::npos);
  EXPECT_EQ(r.out.find("unit-cert-text"), std::string::npos);
  json units = json::parse(r.out)["units"];
  EXPECT_EQ(units[0]["web_access"]["has_ssl_key"], true);
  EXPECT_EQ(units[3]["unit_type"], "Unknown");
  EXPECT_EQ(units[1]["run_as"], nullptr);
  hub_->script("w_list_units", TestHub::ok({{"units", json::array()}}));
  EXPECT_EQ(unit({"list"}).out, "");
  EXPECT_EQ(unit({"list", "-j"}).out, "{\n  \"units\": []\n}\n");
}

TEST_F(UnitCommands, UpdateKeepsTheHubsTypeAndWebAccess) {
  auto r = unit({"update", s::kUnitOdd, "odd2", "d", "-", "Node", "3", "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(body("w_get_unit"), sent({{"unit_uuid", s::kUnitOdd}}, false));
  EXPECT_EQ(body("w_update_unit"), sent({{"unit_uuid", s::kUnitOdd},
                                         {"unit_name", "odd2"},
                                         {"unit_descr", "d"},
                                         {"unit_type", 7},
                                         {"run_as", nullptr},
                                         {"scale", true},
                                         {"node_cnt", 3},
                                         {"cluster_cnt", 0},
                                         {"web_access", nullptr}},
                                        false));
  hub_->clear_requests();
  // "--" ends the options, so a run-as text of two minus signs follows it.
  r = unit({"update", "-j", s::kUnitWeb, "web", "x", "--", "--", "cluster", "2", "false"});
  EXPECT_EQ(json::parse(r.out), json({{"unit_uuid", s::kUnitWeb},
                                      {"unit_name", "web"},
                                      {"unit_descr", "x"},
                                      {"run_as", "--"},
                                      {"scale", false},
                                      {"node_cnt", 0},
                                      {"cluster_cnt", 2}}));
  json b = body("w_update_unit");
  EXPECT_EQ(b["web_access"]["ssl_key"],
            "-----BEGIN PRIVATE KEY-----\nunit-key-text\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(b["unit_type"], 2);
}

TEST_F(UnitCommands, TagsAndVersions) {
  struct Case {
    std::vector<std::string> extra;
    uint64_t version, tags;
  } cases[] = {{{"DEV"}, 3, 7},
               {{"test"}, 3, 5},
               {{"test", "--version", "+2"}, 2, 6},
               {{"prod", "-v", "99"}, 99, 1}};
  for (const auto& c : cases) {
    hub_->clear_requests();
    std::vector<std::string> args{"set-tag", s::kUnitWeb};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = unit(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(body("w_update_unit_version_tags_for_version"),
              sent({{"unit_uuid", s::kUnitWeb}, {"version", c.version}, {"version_tags", c.tags}},
                   false));
  }
  EXPECT_EQ(json::parse(unit({"set-tag", s::kUnitWeb, "DEV", "-j"}).out),
            json({{"unit_uuid", s::kUnitWeb}, {"tag", "DEV"}, {"version", 3}, {"raw", 7}}));
  hub_->clear_requests();
  EXPECT_EQ(unit({"set-tag", s::kUnitWeb, "dev", "--version", "-1"}).err,
            "Error: invalid digit found in string\n");
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(unit({"set-tag", s::kUnitVm, "dev"}).err, "Error: No versions found for unit\n");
  EXPECT_EQ(unit({"set-tag", s::kUnitWeb, "gold"}).err, "Error: Unknown tag: gold\n");

  EXPECT_EQ(unit({"list-versions", s::kUnitCmd}).out,
            "Version    Frozen     Tags\n" + std::string(40, '-') +
                "\n12         false      1\n11         false      0\n");
  EXPECT_EQ(unit({"list-versions", s::kUnitVm}).out,
            std::string("No versions found for unit ") + s::kUnitVm + "\n");
  EXPECT_EQ(json::parse(unit({"list-versions", s::kUnitCmd, "-j"}).out)["versions"][0]["version"],
            12);

  EXPECT_EQ(unit({"create-new-version", s::kUnitWeb}).out,
            std::string("Creating a new version for unit ") + s::kUnitWeb +
                "\nNew unit version created: 4\n");
  EXPECT_EQ(bodies("w_create_unit_new_version")[0], sent({{"unit_uuid", s::kUnitWeb}}, true));
  hub_->script("w_create_unit_new_version", TestHub::ok({{"version", -4}}));
  auto r = unit({"create-new-version", s::kUnitWeb, "-J", "/version"});
  EXPECT_EQ(r.out,
            std::string("Creating a new version for unit ") + s::kUnitWeb + "\n\"<unknown>\"\n");
}

TEST_F(UnitCommands, TypeUpdatesRefuseFrozenVersionsFirst) {
  auto r = unit({"update-vm", s::kUnitWeb, "nonsense", "0", "0", "x"});
  EXPECT_EQ(r.err, "Error: Unit version is frozen; create a new version to modify\n");
  EXPECT_EQ(methods(), std::vector<std::string>{"w_list_unit_versions"});

  hub_->clear_requests();
  r = unit({"update-container", s::kUnitCmd, "v2", "-U", "-c", "E0000000000040008000000000000001",
            "-e", "A=", "-e", "A=b=c", "-e", "=x", "-e", "quarlo_x=1", "-x", "QUARLO_OLD", "-x",
            "B"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "New version: 13\nSet environment variables:\n  A=\n  A=b=c\n  =x\n  quarlo_x=1\n"
            "Unset environment variables:\n  QUARLO_OLD\n  B\n");
  EXPECT_EQ(body("w_update_container"),
            sent({{"unit_uuid", s::kUnitCmd},
                  {"version_tag", "v2"},
                  {"provision_mode", 2},
                  {"container_registry_uuid", "e0000000-0000-4000-8000-000000000001"},
                  {"set_env", {"A=", "A=b=c", "=x", "quarlo_x=1"}},
                  {"unset_env", {"QUARLO_OLD", "B"}}},
                 false));

  hub_->clear_requests();
  r = unit({"update-cmd", s::kUnitCmd, "run.sh --fast", "-j"});
  EXPECT_EQ(json::parse(r.out), json({{"unit_uuid", s::kUnitCmd},
                                      {"cmd", "run.sh --fast"},
                                      {"version", 13},
                                      {"set_env", json::array()},
                                      {"unset_env", json::array()}}));
  EXPECT_EQ(body("w_update_cmd"),
            sent({{"unit_uuid", s::kUnitCmd}, {"cmd", "run.sh --fast"}}, false));
  r = unit({"update-container", s::kUnitCmd, "v3", "-j"});
  EXPECT_EQ(json::parse(r.out)["container_registry_uuid"], nullptr);
  EXPECT_EQ(json::parse(r.out)["provision_mode"], 1);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"update-cmd", s::kUnitCmd, "c", "-e", "A"}, "Invalid set-env format. Expected KEY=VALUE"},
      {{"update-cmd", s::kUnitCmd, "c", "-e", "QUARLO_ID=1"},
       "Cannot set protected environment variable: QUARLO_ID"},
      {{"update-vm", s::kUnitVm, "disk.qcow2", "1", "1", kSha}, "vm_image must be a valid URL"},
      {{"update-vm", s::kUnitVm, "ftp://h/disk.qcow2", "1", "1", kSha},
       "vm_image must be an http or https URL"},
      {{"update-vm", s::kUnitVm, "file:///disk.qcow2", "1", "1", kSha},
       "vm_image must be an http or https URL"},
      {{"update-vm", s::kUnitVm, "https://h/disk.QCOW2", "1", "1", kSha},
       "vm_image must end with .qcow2 or .qcow2.zst"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "0", "0", "x"},
       "vm_memory_gb must be between 1gb and 64gb"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "65", "1", kSha},
       "vm_memory_gb must be between 1gb and 64gb"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "64", "65", kSha},
       "vm_vcpus must be between 1 and 64"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "1", "0", kSha},
       "vm_vcpus must be between 1 and 64"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "1", "1", kSha.substr(1)},
       "sha256sum must be a valid 64-character hexadecimal string"},
      {{"update-vm", s::kUnitVm, "https://h/d.qcow2", "1", "1", kSha.substr(1) + "g"},
       "sha256sum must be a valid 64-character hexadecimal string"},
  };
  for (const auto& c : cases) {
    hub_->clear_requests();
    r = unit(c.args);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args[2];
    EXPECT_EQ(methods(), std::vector<std::string>{"w_list_unit_versions"}) << c.error;
  }
  hub_->clear_requests();
  r = unit({"update-vm", s::kUnitVm, "https://h/vm/d.qcow2.zst?sig=A", "64", "1", kSha});
  EXPECT_EQ(r.out, "New version: 13\n");
  EXPECT_EQ(body("w_update_vm"), sent({{"unit_uuid", s::kUnitVm},
                                       {"image", "https://h/vm/d.qcow2.zst?sig=A"},
                                       {"memory_gb", 64},
                                       {"vcpus", 1},
                                       {"sha", kSha}},
                                      false));
  hub_->script("w_update_cmd", TestHub::ok());
  EXPECT_EQ(unit({"update-cmd", s::kUnitCmd, "c"}).err,
            "Error: Unable to update command: /new_version not found\n");
}

TEST_F(UnitCommands, EnvironmentVariables) {
  auto r = unit({"set-env-variables", s::kUnitWeb, "A=1", "B=x=y", "--version", "+3", "-j"});
  EXPECT_EQ(
      json::parse(r.out),
      json({{"unit_uuid", s::kUnitWeb},
            {"unit_version", 3},
            {"set_variables", json::array({json::array({"A", "1"}), json::array({"B", "x=y"})})}}));
  EXPECT_EQ(
      body("w_set_env_variables"),
      sent({{"unit_uuid", s::kUnitWeb},
            {"unit_version", 3},
            {"variables", {{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "x=y"}}}}},
           false));
  hub_->clear_requests();
  EXPECT_EQ(unit({"unset-env-variables", s::kUnitWeb, "A", "QUARLO"}).out, "");
  EXPECT_EQ(body("w_unset_env_variables"),
            sent({{"unit_uuid", s::kUnitWeb},
                  {"unit_version", nullptr},
                  {"variables", {{{"name", "A"}}, {{"name", "QUARLO"}}}}},
                 false));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"set-env-variables", s::kUnitWeb, "A="},
       "Invalid variable format 'A='. Expected KEY=VALUE"},
      {{"set-env-variables", s::kUnitWeb, "=v"},
       "Invalid variable format '=v'. Expected KEY=VALUE"},
      {{"set-env-variables", s::kUnitWeb, "A"}, "Invalid variable format 'A'. Expected KEY=VALUE"},
      {{"set-env-variables", s::kUnitWeb, "A=1", "A=2"}, "Duplicate variable name: A"},
      {{"set-env-variables", s::kUnitWeb, "QUARLO_A=1", "QUARLO_A=2"},
       "Duplicate variable name: QUARLO_A"},
      {{"set-env-variables", s::kUnitWeb, "QUARLO_A=1"},
       "Cannot set protected environment variable: QUARLO_A"},
      {{"unset-env-variables", s::kUnitWeb, "QUARLO_A"},
       "Cannot unset protected environment variable: QUARLO_A"},
      {{"unset-env-variables", s::kUnitWeb, "B", "B"}, "Duplicate variable name: B"},
      {{"list-env-variables", s::kUnitWeb, "--version", "3.0"}, "invalid digit found in string"},
      {{"list-env-variables", s::kUnitWeb, "--version", ""},
       "cannot parse integer from empty string"},
  };
  hub_->clear_requests();
  for (const auto& c : cases) EXPECT_EQ(unit(c.args).err, "Error: " + c.error + "\n");
  EXPECT_TRUE(methods().empty());

  EXPECT_EQ(
      unit({"list-env-variables", s::kUnitWeb}).out,
      std::string("Env variables for Unit UUID: ") + s::kUnitWeb + "\nMODE: prod\nOPTS: a=b\n");
  EXPECT_EQ(
      unit({"list-env-variables", s::kUnitCmd}).out,
      std::string("Env variables for Unit UUID: ") + s::kUnitCmd + "\nNo env variables found\n");
  EXPECT_EQ(json::parse(unit({"list-env-variables", s::kUnitCmd, "-v", "2", "-j"}).out),
            json({{"unit_uuid", s::kUnitCmd}, {"unit_version", 2}, {"variables", json::array()}}));
  hub_->script("w_list_env_variables", TestHub::ok({{"unit_env_variables", "x"}}));
  EXPECT_EQ(unit({"list-env-variables", s::kUnitCmd}).err,
            "Error: 'unit_env_variables' should be an array\n");
  hub_->script("w_list_env_variables", TestHub::ok());
  EXPECT_EQ(unit({"list-env-variables", s::kUnitCmd}).err,
            "Error: Missing 'unit_env_variables' field\n");
}

TEST_F(UnitCommands, CreateAndAssign) {
  auto r = unit({"create-cmd", "job", "Nightly", "-", "Node", "0", "false", "run.sh", "-j"});
  EXPECT_EQ(r.out, std::string("{\n  \"unit_type\": \"Unix Process\",\n  \"unit_uuid\": \"") +
                       s::kUnitCreated + "\"\n}\n");
  EXPECT_EQ(body("w_create_unit"), sent({{"unit_name", "job"},
                                         {"unit_descr", "Nightly"},
                                         {"unit_type", 1},
                                         {"run_as", "-"},
                                         {"node_cnt", 0},
                                         {"scale", false},
                                         {"cluster_cnt", 0},
                                         {"cmd", "run.sh"},
                                         {"container_registry_uuid", nullptr},
                                         {"container_image", nullptr},
                                         {"vm_image", nullptr},
                                         {"vm_memory_gb", nullptr},
                                         {"vm_vcpus", nullptr},
                                         {"sha256sum", nullptr}},
                                        false));
  hub_->clear_requests();
  r = unit({"create-container", "web2", "d", "app", "CLUSTER", "4", "true",
            "E0000000000040008000000000000001", "registry.lan:5000/team/web:V1", "-U"});
  EXPECT_EQ(r.out, std::string("Created unit UUID: ") + s::kUnitCreated + "\n");
  json b = body("w_create_unit");
  EXPECT_EQ(b["provision_mode"], 2);
  EXPECT_EQ(b["cluster_cnt"], 4);
  EXPECT_EQ(b["node_cnt"], 0);
  EXPECT_EQ(b["container_registry_uuid"], "e0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(b["container_image"], "registry.lan:5000/team/web:V1");
  hub_->clear_requests();
  r = unit({"create-vm", "vm", "d", "root", "node", "1", "false", "https://h/a.qcow2?x=1", "2", "2",
            kSha});
  EXPECT_EQ(r.status, 0) << r.err;
  b = body("w_create_unit");
  EXPECT_FALSE(b.contains("provision_mode"));
  EXPECT_EQ(b["vm_image"], "https://h/a.qcow2?x=1");
  EXPECT_EQ(b["sha256sum"], kSha);
  hub_->clear_requests();
  EXPECT_EQ(unit({"create-vm", "vm", "d", "root", "node", "1", "false", "file:///a.qcow2", "0", "2",
                  kSha})
                .err,
            "Error: vm_image must be an http or https URL\n");
  EXPECT_EQ(
      unit({"create-vm", "vm", "d", "root", "node", "1", "false", "a.qcow2", "0", "2", kSha}).err,
      "Error: vm_image must be a valid URL\n");
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(unit({"create-container", "w", "d", "a", "node", "1", "true", s::kUnitWeb, "web/Team"})
                .status,
            2);
  hub_->script("w_create_unit", TestHub::ok());
  EXPECT_EQ(unit({"create-cmd", "job", "d", "-", "node", "1", "false", "x"}).err,
            "Error: Could not parse reply: /unit_uuid not found\n");

  r = unit(
      {"assign", s::kWorkloadBeta, "B0000000000040008000000000000003", s::kUnitWeb, s::kUnitCmd});
  EXPECT_EQ(r.out, std::string("Assigned units to workload ") + s::kWorkloadBeta + "\n");
  EXPECT_EQ(body("w_assign_unit"), sent({{"workload_uuid", s::kWorkloadBeta},
                                         {"unit_uuids", {s::kUnitVm, s::kUnitWeb, s::kUnitCmd}}},
                                        true));
  EXPECT_EQ(json::parse(unit({"unassign", s::kWorkloadBeta, s::kUnitWeb, "-j"}).out),
            json({{"workload_uuid", s::kWorkloadBeta},
                  {"unit_uuids", {s::kUnitWeb}},
                  {"assigned", false}}));
  EXPECT_EQ(unit({"assign", s::kWorkloadBeta}).status, 2);
}

TEST_F(UnitCommands, WebAccess) {
  auto pem = hubctl_test::make_pem_files(home_.dir());
  std::vector<std::string> base{"set-web-access", s::kUnitWeb, "^web\\.lan$", "true", "false",
                                "8080",           ""};
  for (const auto& c : pem.bad) {
    auto args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = unit(args);
    EXPECT_EQ(r.err.rfind("Error: " + c.error, 0), 0u) << r.err;
  }
  auto r = unit({"set-web-access", s::kUnitWeb, "(web", "true", "false", "80", "x"});
  EXPECT_EQ(r.err.rfind("Error: Invalid hostname format: ", 0), 0u) << r.err;
  r = unit({"set-web-access", s::kUnitWeb, "web", "true", "false", "80", "[x"});
  EXPECT_EQ(r.err.rfind("Error: Invalid hostname_exclude format: ", 0), 0u) << r.err;
  r = unit({"set-web-access", s::kUnitWeb, "web", "true", "false", "70000", ""});
  EXPECT_EQ(r.err, "Error: internal_port must be between 0 and 65535 (got 70000)\n");
  EXPECT_TRUE(methods().empty());

  r = unit(base);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(body("w_set_web_access"), sent({{"unit_uuid", s::kUnitWeb},
                                            {"hostname", "^web\\.lan$"},
                                            {"hostname_exclude", ""},
                                            {"ssl_cert", nullptr},
                                            {"ssl_key", nullptr},
                                            {"node_balancing", true},
                                            {"allow_http", false},
                                            {"internal_port", 8080}},
                                           false));
  hub_->clear_requests();
  auto args = base;
  for (auto a : {"--ssl-cert", pem.cert.c_str(), "--ssl-key", pem.key.c_str(), "-j"})
    args.push_back(a);
  r = unit(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["web_access"], json({{"hostname", "^web\\.lan$"},
                                                    {"hostname_exclude", ""},
                                                    {"internal_port", 8080},
                                                    {"allow_http", false},
                                                    {"node_balancing", true},
                                                    {"has_ssl_cert", true},
                                                    {"has_ssl_key", true}}));
  EXPECT_EQ(body("w_set_web_access")["ssl_key"], pem.key_pem);

  EXPECT_EQ(unit({"get-web-access", s::kUnitWeb}).out,
            std::string("Unit UUID: ") + s::kUnitWeb +
                "\nHostname: ^web\\.example\\.org$\n    excluding ^admin\\.\nInternal Port: "
                "8080\nAllow HTTP: false\n"
                "Node Balancing: true\nHas own SSL certs: true\n");
  r = unit({"get-web-access", s::kUnitWeb, "-j"});
  EXPECT_EQ(r.out.find("unit-key-text"), std::string::npos);
  EXPECT_EQ(json::parse(r.out)["web_access"]["has_ssl_cert"], true);
  EXPECT_EQ(unit({"get-web-access", s::kUnitCmd}).out,
            std::string("No web access configuration found for unit ") + s::kUnitCmd + "\n");
  hub_->script("w_get_web_access", TestHub::ok({{"allow_http", true}}));
  EXPECT_EQ(unit({"get-web-access", s::kUnitCmd}).err,
            "Error: HubWebAccess::from_json: /hostname not found\n");
}

TEST_F(UnitCommands, PortForwarding) {
  auto r = unit({"list-ports", s::kUnitWeb});
  EXPECT_EQ(r.out,
            std::string("Port forwarding rules for unit ") + s::kUnitWeb +
                " (replicas=2):\n  - id=7 internal=8080 protocol=tcp external_base=30000 stride=10 "
                "assignments=r0:30000, r1:30010\n    invalid_replicas=3, 4\n");
  EXPECT_EQ(body("w_list_unit_ports"), sent({{"unit_uuid", s::kUnitWeb}}, true));
  hub_->clear_requests();
  r = unit({"list-ports", s::kUnitWeb, "--replicas", "5", "-v", "3"});
  EXPECT_NE(r.out.find("(replicas=5):"), std::string::npos);
  EXPECT_EQ(body("w_list_unit_ports"),
            sent({{"unit_uuid", s::kUnitWeb}, {"replicas", 5}, {"unit_version", 3}}, true));
  EXPECT_EQ(json::parse(unit({"list-ports", s::kUnitWeb, "-j"}).out)["replicas"], nullptr);
  r = unit({"preview-ports", s::kUnitWeb, "--replicas", "5"});
  EXPECT_EQ(
      r.out,
      std::string("Preview assignments for unit ") + s::kUnitWeb +
          " (replicas=2):\n  - id=7 8080:tcp -> 30000 (stride 10) assignments=r0:30000, r1:30010\n"
          "    invalid_replicas=3, 4\n");

  hub_->script("w_list_unit_ports", TestHub::ok({{"ports", json::array()}}));
  EXPECT_EQ(unit({"list-ports", s::kUnitWeb}).out,
            std::string("No ports found for unit ") + s::kUnitWeb + "\n");
  hub_->script("w_list_unit_ports",
               TestHub::ok({{"ports", {{{"stride", -1}, {"assignments", json::array()}}}}}));
  EXPECT_EQ(
      unit({"list-ports", s::kUnitWeb}).out,
      std::string("Port forwarding rules for unit ") + s::kUnitWeb +
          " (replicas=0):\n  - id=0 internal=0 protocol= external_base=0 stride=0 assignments=-\n");
  hub_->script("w_list_unit_ports", TestHub::ok({{"rules", 1}}));
  EXPECT_EQ(unit({"list-ports", s::kUnitWeb}).out, "{\"_status\":\"OK\",\"rules\":1}\n");
  hub_->script("w_preview_unit_ports", TestHub::ok({{"preview", json::array()}}));
  EXPECT_EQ(unit({"preview-ports", s::kUnitWeb}).out,
            std::string("No port forwarding rules found for unit ") + s::kUnitWeb + "\n");

  hub_->clear_requests();
  EXPECT_EQ(unit({"add-port", s::kUnitWeb, "8080", "tcp", "30000", "10"}).out,
            "Added port forwarding rule 9: 8080:tcp -> 30000 (stride 10)\n");
  EXPECT_EQ(body("w_add_unit_port"), sent({{"unit_uuid", s::kUnitWeb},
                                           {"internal_port", 8080},
                                           {"protocol", "tcp"},
                                           {"external_base_port", 30000},
                                           {"stride", 10}},
                                          true));
  EXPECT_EQ(unit({"add-port", s::kUnitWeb, "8080", "Tcp", "30000", "10"}).status, 2);
  EXPECT_EQ(unit({"add-port", s::kUnitWeb, "65536", "TCP", "30000", "10"}).status, 2);
  hub_->script("w_add_unit_port", TestHub::ok({{"id", "x"}}));
  EXPECT_EQ(unit({"add-port", s::kUnitWeb, "1", "UDP", "2", "3"}).out,
            "{\"_status\":\"OK\",\"id\":\"x\"}\n");
  EXPECT_EQ(unit({"delete-port", s::kUnitWeb, "7"}).out, "Deleted port forwarding rule 7\n");
  EXPECT_EQ(body("w_delete_unit_port"), sent({{"unit_uuid", s::kUnitWeb}, {"id", 7}}, true));
  EXPECT_EQ(json::parse(unit({"delete-port", s::kUnitWeb, "7", "-j"}).out),
            json({{"unit_uuid", s::kUnitWeb}, {"rule_id", 7}}));
}

}  // namespace
