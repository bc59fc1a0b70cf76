// The sample project's units, versions, ports and workloads.
#include "testkit/sample_project.hpp"

namespace testkit::sample {

using nlohmann::json;

namespace {

json by(const char* member, json cases, json fallback) {
  return {{"by", member}, {"cases", std::move(cases)}, {"default", std::move(fallback)}};
}

json web_access() {
  return {{"hostname", "^web\\.example\\.org$"},
          {"hostname_exclude", "^admin\\."},
          {"ssl_cert", "-----BEGIN CERTIFICATE-----\nunit-cert-text\n-----END CERTIFICATE-----\n"},
          {"ssl_key", "-----BEGIN PRIVATE KEY-----\nunit-key-text\n-----END PRIVATE KEY-----\n"},
          {"node_balancing", true},
          {"allow_http", false},
          {"internal_port", 8080}};
}

json unit(const char* uuid, const char* name, const char* descr, int type, json run_as, json web) {
  json u = {{"unit_uuid", uuid},
            {"unit_name", name},
            {"unit_descr", descr},
            {"unit_type", type},
            {"scale", type == 2},
            {"node_cnt", type == 2 ? 1 : 0},
            {"cluster_cnt", type == 2 ? 0 : 3}};
  if (!run_as.is_null()) u["run_as"] = run_as;
  if (!web.is_null()) u["web_access"] = web;
  return u;
}

json rule() {
  return {{"id", 7},
          {"internal_port", 8080},
          {"protocol", "tcp"},
          {"external_base_port", 30000},
          {"stride", 10},
          {"assignments",
           {{{"replica", 0}, {"external_port", 30000}},
            {{"replica", 1}},
            {{"replica", 1}, {"external_port", 30010}}}},
          {"invalid_replicas", {3, "x", 4}}};
}

}  // namespace

json unit_replies() {
  json units = {unit(kUnitWeb, "web", "Web front end", 2, "www-data", web_access()),
                unit(kUnitCmd, "backup", "", 1, nullptr, nullptr),
                unit(kUnitVm, "router", "Virtual router", 3, "root", nullptr),
                unit(kUnitOdd, "odd", "From a newer hub", 7, nullptr, nullptr)};
  json r;
  r["w_list_units"] = TestHub::ok({{"units", units}});
  json by_unit = json::object();
  for (const auto& u : units)
    by_unit[u["unit_uuid"].get<std::string>()] = TestHub::ok({{"unit", u}});
  r["w_get_unit"] = by("unit_uuid", by_unit, TestHub::ok());
  r["w_update_unit"] = TestHub::ok();
  r["w_get_version_tags"] = TestHub::ok({{"version_tags",
                                          {{{"version_tag_name", "prod"}, {"bit_value", 1}},
                                           {{"version_tag_name", "dev"}, {"bit_value", 2}},
                                           {{"version_tag_name", "test"}, {"bit_value", 4}},
                                           {{"version_tag_name", "stage"}, {"bit_value", 8}}}}});
  r["w_list_unit_versions"] = by(
      "unit_uuid",
      {{kUnitWeb, TestHub::ok({{"versions",
                                {{{"version", 3}, {"frozen", true}, {"version_tags", 5}},
                                 {{"version", 2}, {"frozen", true}, {"version_tags", 2}}}}})},
       {kUnitCmd, TestHub::ok({{"versions",
                                {{{"version", 12}, {"frozen", false}, {"version_tags", 1}},
                                 {{"version", 11}, {"frozen", "yes"}, {"version_tags", -1}}}}})}},
      TestHub::ok({{"versions", json::array()}}));
  r["w_update_unit_version_tags_for_version"] = TestHub::ok();
  r["w_create_unit_new_version"] = TestHub::ok({{"version", 4}});
  for (const char* m : {"w_update_container", "w_update_cmd", "w_update_vm"})
    r[m] = TestHub::ok({{"new_version", 13}});
  for (const char* m :
       {"w_set_env_variables", "w_unset_env_variables", "w_assign_unit", "w_unassign_unit",
        "w_set_web_access", "w_delete_unit_port", "w_assign_workload_to_profile",
        "w_unassign_workload_from_profile", "w_set_workload_lmp_config"}) {
    r[m] = TestHub::ok();
  }
  r["w_list_env_variables"] =
      by("unit_uuid",
         {{kUnitWeb, TestHub::ok({{"unit_env_variables",
                                   {{{"variable_name", "MODE"}, {"variable_value", "prod"}},
                                    nullptr,
                                    {{"variable_name", "OPTS"}, {"variable_value", "a=b"}}}}})}},
         TestHub::ok({{"unit_env_variables", json::array()}}));
  r["w_create_unit"] = TestHub::ok({{"unit_uuid", kUnitCreated}});
  r["w_get_web_access"] = by("unit_uuid", {{kUnitWeb, TestHub::ok(web_access())}},
                             TestHub::ok({{"web_access", nullptr}}));
  r["w_list_unit_ports"] = TestHub::ok({{"ports", {rule()}}, {"replicas", 2}});
  r["w_preview_unit_ports"] = TestHub::ok({{"preview", {rule()}}, {"replicas", 2}});
  r["w_add_unit_port"] = TestHub::ok({{"id", 9}});

  r["w_get_workloads"] = TestHub::ok(
      {{"workloads",
        {{{"workload_uuid", kWorkloadBeta},
          {"workload_name", "beta"},
          {"workload_descr", "Second"},
          {"units",
           json::array({json::array({"web", kUnitWeb}), json::array({"backup", kUnitCmd})})}},
         {{"workload_uuid", kWorkloadAlphaUpper},
          {"workload_name", "Alpha"},
          {"workload_descr", "Upper"}},
         {{"workload_uuid", kWorkloadAlpha},
          {"workload_name", "alpha"},
          {"workload_descr", "Lower"},
          {"units", json::array()}}}}});
  r["w_create_workload"] = TestHub::ok({{"workload_uuid", kWorkloadCreated}});
  r["w_get_assigned_units_2_workload"] =
      by("workload_uuid",
         {{kWorkloadBeta,
           TestHub::ok(
               {{"units", {{{"unit_name", "web"}, {"unit_uuid", kUnitWeb}}, {{"unit_uuid", 5}}}}})},
          {kWorkloadAlpha, TestHub::ok({{"units", json::array()}})}},
         TestHub::ok({{"note", "no list"}}));
  r["w_get_workload_lmp_config"] = by(
      "workload_uuid",
      {{kWorkloadBeta,
        TestHub::ok({{"config", {{"config", {{"url", "https://router.lan/"}, {"priority", 5}}}}}})},
       {kWorkloadAlpha, TestHub::ok({{"config", json::object()}})}},
      TestHub::ok({{"config", nullptr}}));
  return r;
}

}  // namespace testkit::sample
