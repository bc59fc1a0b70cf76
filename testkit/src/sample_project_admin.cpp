// The sample project's replies to the administration methods.

#include "testkit/sample_project_admin.hpp"

#include "testkit/test_hub.hpp"

namespace testkit::sample_project {

using nlohmann::json;

namespace {

json ok(json members = json::object()) {
  return TestHub::ok(std::move(members));
}

json project(const char* uuid, const char* name, json descr) {
  json p = {{"project_uuid", uuid},
            {"project_name", name},
            {"entity_name", "Acme"},
            {"entity_uuid", "ent-1"}};
  if (!descr.is_null()) p["project_descr"] = descr;
  return p;
}

json cluster(const char* uuid, const char* name) {
  return {{"cluster_uuid", uuid}, {"cluster_name", name},      {"cluster_descr", ""},
          {"cluster_tz", "UTC"},  {"images_on_shared", false}, {"nodes", json::array()}};
}

json device(const char* uuid, const char* name, const char* type, const char* mac,
            const char* cluster, json tstamp) {
  json d = {{"managed_device_uuid", uuid},
            {"managed_device_name", name},
            {"managed_device_type", type},
            {"mac_address", mac},
            {"cluster_uuid", cluster}};
  if (!tstamp.is_null()) d["updated_tstamp"] = tstamp;
  return d;
}

json placement_tag(int pos, int bit, bool reserved, const char* name) {
  return {{"bit_position", pos},
          {"bit_value", bit},
          {"is_reserved", reserved},
          {"placement_tag_name", name}};
}

}  // namespace

json admin_script() {
  json s;
  // Projects: unsorted, one upper-case name, two of one name.
  s["w_get_all_projects"] =
      ok({{"projects",
           {project(kOtherProject, "beta", "second"), project(kProject, "Alpha", nullptr),
            project("0a1b2c3d-0000-4000-8000-000000000003", "beta", "third")}}});
  json created = project("0a1b2c3d-0000-4000-8000-000000000004", "New", "made here");
  created["project_color"] = "#ff5733";
  s["w_create_project"] = ok(created);
  s["w_set_default_project"] = ok({{"default_project_uuid", kProject}});
  s["w_get_project_lmp_default"] = ok({{"lmp_enabled_default", true}});
  s["w_set_project_lmp_default"] = ok({{"lmp_enabled_default", "TRUE"}});
  s["w_update_project"] = ok();

  // Version tags: a blank name, a missing name, a tag without is_reserved and
  // a repeated name.
  s["w_get_version_tags"] =
      ok({{"version_tags",
           {{{"version_tag_name", "prod"}, {"bit_value", 1}, {"is_reserved", true}},
            {{"version_tag_name", "  "}, {"bit_value", 16}, {"is_reserved", false}},
            {{"bit_value", 64}},
            {{"version_tag_name", "dev"}, {"bit_value", 2}},
            {{"version_tag_name", "dev"}, {"bit_value", 32}, {"is_reserved", false}}}}});
  s["w_save_version_tags"] = ok();
  s["w_delete_version_tag"] = ok();
  s["w_create_scheduled_version_tag_change"] = ok();
  s["w_delete_scheduled_version_tag_change"] = ok();
  s["w_get_scheduled_version_tag_changes"] =
      ok({{"changes", {{{"bit_value", 1}, {"schedule_tstamp", 1700000000}}}}});

  // Placement tags: one blank name.
  s["w_get_placement_tags"] =
      ok({{"placement_tags",
           {placement_tag(0, 1, false, "gpu"), placement_tag(1, 2, true, "ssd"),
            placement_tag(2, 4, false, " "), placement_tag(3, 8, false, "edge")}}});
  s["w_set_placement_tags"] = ok();
  s["w_delete_placement_tag"] = ok();
  s["w_get_node_placement_tags"] = ok({{"placement_tag_mask", 5}});
  s["w_set_node_placement_tags"] = ok();
  s["w_set_unit_placement_tags"] = ok();

  // Metrics policy: a fraction, a missing value, values on each colour edge.
  s["w_get_projects"] = ok({{"projects",
                             {{{"project_uuid", kOtherProject}, {"project_name", "Other"}},
                              {{"project_uuid", kProject}, {"project_name", "Sample"}}}}});
  s["w_get_project_metric_policy"] = ok({{"cpu_warning_pct", 12.5},
                                         {"cpu_critical_pct", 85},
                                         {"mem_warning_pct", 70},
                                         {"mem_critical_pct", 100},
                                         {"disk_warning_pct", 69},
                                         {"disk_critical_pct", 84},
                                         {"net_warning_pct", 1},
                                         {"net_critical_pct", 60},
                                         {"cpu_warning_duration_sec", 30},
                                         {"cpu_critical_duration_sec", 90},
                                         {"cpu_warning_recovery_sec", 120},
                                         {"cpu_critical_recovery_sec", 600},
                                         {"mem_warning_duration_sec", 60},
                                         {"mem_critical_duration_sec", 60},
                                         {"mem_warning_recovery_sec", 60},
                                         {"mem_critical_recovery_sec", 300},
                                         {"disk_warning_duration_sec", 60},
                                         {"disk_critical_duration_sec", 60},
                                         {"disk_warning_recovery_sec", 60},
                                         {"net_warning_duration_sec", 45},
                                         {"net_critical_duration_sec", 46},
                                         {"net_warning_recovery_sec", 47},
                                         {"net_critical_recovery_sec", 48}});
  s["w_set_project_metric_policy"] = ok({{"updated", true}});

  // Profiles: one with clusters and no workloads, one with workloads only.
  json with_clusters = {{"profile_uuid", kProfile},
                        {"profile_name", "web"},
                        {"profile_descr", "front ends"},
                        {"clusters",
                         {{{"cluster_uuid", kProfileCluster},
                           {"cluster_name", "east"},
                           {"version_tag", 1},
                           {"priority", 10},
                           {"cluster_scale", 1.0},
                           {"node_scale", 0.5}},
                          {{"cluster_uuid", kClusterZeta},
                           {"cluster_name", "zeta"},
                           {"version_tag", 8},
                           {"priority", 2},
                           {"cluster_scale", 2.25},
                           {"node_scale", 0.0000001}}}},
                        {"workloads", json::array()}};
  json workloads_only = {{"profile_uuid", "e0e0e0e0-0000-4000-8000-000000000002"},
                         {"profile_name", "batch"},
                         {"clusters", json::array()},
                         {"workloads", {{{"workload_uuid", "w-1"}, {"workload_name", "nightly"}}}}};
  s["w_get_profiles"] = ok({{"profiles", {with_clusters, workloads_only}}});
  s["w_get_profile_details"] = ok(with_clusters);
  s["w_create_profile"] = ok({{"profile_uuid", "e0e0e0e0-0000-4000-8000-000000000003"}});
  s["w_assign_profile_to_cluster"] = ok();
  s["w_unassign_profile_from_cluster"] = ok();

  // Registries: URLs that differ in letter case and one repeated URL.
  auto registry = [](const char* uuid, const char* name, const char* url) {
    return json{{"container_registry_uuid", uuid},
                {"container_registry_name", name},
                {"url", url},
                {"user", "robot"},
                {"passwd", std::string("pw-of-") + name},
                {"method", "docker"}};
  };
  s["w_list_container_registries"] =
      ok({{"container_registries",
           {registry("r-1", "lower", "https://reg.example"),
            registry("r-2", "upper", "https://Reg.example"),
            registry("r-3", "lower-again", "https://reg.example")}}});
  s["w_create_container_registry"] = ok({{"container_registry_uuid", "r-new"}});
  s["w_update_container_registry"] = ok({{"container_registry_uuid", "r-1"}});

  // Devices: clusters listed out of name order; one device in both clusters,
  // one only in the second by name; two workloads share an id.
  s["w_get_project_clusters"] =
      ok({{"clusters", {cluster(kClusterZeta, "zeta"), cluster(kClusterAlpha, "alpha")}}});
  json alpha = {device(kDeviceBoth, "cam-a", "cam", "AA:BB:CC:DD:EE:01", kClusterAlpha, 0),
                device("d0d0d0d0-0000-4000-8000-000000000003", "printer", "lp", "aa-bb-cc-dd-ee-02",
                       kClusterAlpha, nullptr)};
  json zeta = {device(kDeviceZeta, "tv", "tv", "AA:BB:CC:DD:EE:03", kClusterZeta, 1700000000),
               device(kDeviceBoth, "cam-z", "cam", "AA:BB:CC:DD:EE:04", kClusterZeta, 1),
               device("d0d0d0d0-0000-4000-8000-000000000005", "tv", "tv", "AA:BB:CC:DD:EE:05",
                      kClusterZeta, 2)};
  s["w_get_devices_by_cluster"] = {
      {"by", "cluster_uuid"},
      {"cases",
       {{kClusterAlpha, ok({{"devices", alpha}})}, {kClusterZeta, ok({{"devices", zeta}})}}},
      {"default", ok({{"devices", json::array()}})}};
  s["w_get_managed_workloads"] =
      ok({{"managed_workloads",
           {{{"workload_type", "3"}, {"id", "cam"}, {"name", "Camera"}, {"uuid", "mw-1"}},
            {{"workload_type", "4"}, {"id", "tv"}, {"name", "Television"}, {"uuid", "mw-2"}},
            {{"workload_type", "3"}, {"id", "cam"}, {"name", "IP Camera"}, {"uuid", "mw-3"}}}}});
  s["w_create_device"] = ok({{"managed_device_uuid", "d0d0d0d0-0000-4000-8000-000000000009"}});
  s["w_update_device"] = ok();
  s["w_remove_device"] = ok();

  s["w_get_entity_metrics_logs_retention_config"] = ok({{"phase1_days", 8},
                                                        {"phase2_days", 35},
                                                        {"delete_logs_after_days", 400},
                                                        {"delete_metrics_after_days", 400}});
  s["w_set_entity_metrics_logs_retention_config"] = ok();
  return s;
}

void script_admin(TestHub& hub) {
  const json script = admin_script();
  for (const auto& [method, reply] : script.items()) hub.script(method, reply);
}

}  // namespace testkit::sample_project
