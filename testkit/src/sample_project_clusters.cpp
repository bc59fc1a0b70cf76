// The sample project's clusters, nodes and their settings.
#include "testkit/sample_project.hpp"

namespace testkit::sample {

using nlohmann::json;

namespace {

json by(const char* member, json cases, json fallback) {
  return {{"by", member}, {"cases", std::move(cases)}, {"default", std::move(fallback)}};
}

json node(const char* uuid, const char* name, json index, json fe, json be) {
  return {
      {"node_uuid", uuid},   {"node_name", name},  {"node_descr", std::string("descr of ") + name},
      {"node_index", index}, {"frontend_ips", fe}, {"backend_ips", be}};
}

json point_cpu(double v) {
  return {{"cpu_load", v}};
}

}  // namespace

json cluster_a() {
  return {{"cluster_name", "alpha-site"},
          {"cluster_descr", "Main site"},
          {"cluster_uuid", kClusterA},
          {"cluster_tz", "Europe/Zurich"},
          {"images_on_shared", true},
          {"nodes",
           {node(kNode2, "n2", 1, {"10.0.0.2"}, {"192.168.0.2"}),
            node(kNode1, "n1", 0, {"10.0.0.1", "2001:db8::1"}, {"192.168.0.1"}),
            node(kNode3, "n3", nullptr, json::array(), json::array())}}};
}

json cluster_b() {
  return {{"cluster_name", "beta-site"},
          {"cluster_descr", ""},
          {"cluster_uuid", kClusterB},
          {"cluster_tz", "UTC"},
          {"images_on_shared", false},
          {"nodes", {node(kNode4, "n4", 0, {"10.1.0.4"}, {"192.168.1.4"})}}};
}

json cluster_replies() {
  json r;
  // Listed out of name order: the client sorts.
  r["w_get_project_clusters"] = TestHub::ok({{"clusters", {cluster_b(), cluster_a()}}});
  r["w_get_cluster_by_name"] =
      by("cluster_name", {{"alpha-site", TestHub::ok(cluster_a())}},
         TestHub::reply_json({{"_status", "ERR"}, {"error", "cluster not found"}}));
  r["w_check_cluster_name_if_existing"] =
      by("cluster_name", {{"alpha-site", TestHub::ok({{"exists", true}})}},
         TestHub::ok({{"exists", false}}));
  r["w_create_cluster"] = TestHub::ok({{"cluster_uuid", "c1a2b3c4-0000-4000-8000-0000000000ff"}});
  for (const char* m :
       {"w_update_cluster", "w_decommission_cluster", "w_activate_cluster",
        "w_set_images_on_shared", "w_set_cluster_reboot_schedule", "w_set_cluster_note",
        "w_set_cluster_default_web_access", "w_set_quarlofs_config", "w_set_node_descr",
        "w_set_node_ips", "w_set_node_storage_server", "w_decommission_node", "w_activate_node"}) {
    r[m] = TestHub::ok();
  }
  r["w_set_cluster_cluster_ip_cfg"] = by(
      "cluster_ip", {{"10.0.0.100", TestHub::ok({{"cluster_ip", "10.0.0.100"}})}}, TestHub::ok());
  r["w_get_cluster_reboot_schedule"] = by("cluster_uuid",
                                          {{kClusterA, TestHub::ok({{"schedule_mode", 2},
                                                                    {"minutes_after_midnight", 750},
                                                                    {"anchor", 2},
                                                                    {"days_after_anchor", 3}})},
                                           {kClusterB, TestHub::ok({{"schedule_mode", 1},
                                                                    {"minutes_after_midnight", 0},
                                                                    {"anchor", 4},
                                                                    {"days_after_anchor", 0}})}},
                                          TestHub::ok({{"schedule_mode", 1},
                                                       {"minutes_after_midnight", 60},
                                                       {"anchor", 3},
                                                       {"days_after_anchor", 1}}));
  r["w_get_cluster_note"] = by("cluster_uuid",
                               {{kClusterA, TestHub::ok({{"cluster_address", "1 Main St"},
                                                         {"additional_notes", "Gate code 42"},
                                                         {"site_id", ""},
                                                         {"site_contact", "Ada"},
                                                         {"site_phone_number", 5551234},
                                                         {"access_policy", "badge"}})}},
                               TestHub::ok());
  r["w_get_cluster_lmp_override"] =
      TestHub::ok({{"cluster_uuid", kClusterA}, {"effective_lmp_enabled", true}});
  r["w_set_cluster_lmp_override"] = TestHub::ok({{"cluster_uuid", kClusterA},
                                                 {"lmp_enabled_override", true},
                                                 {"effective_lmp_enabled", true}});
  json web = {{"allow_http", true},
              {"http_port", 80},
              {"https_port", 443},
              {"http_client_max", 100},
              {"https_client_max", 200},
              {"ssl_cert", "-----BEGIN CERTIFICATE-----\nsecret-cert\n-----END CERTIFICATE-----\n"},
              {"ssl_key", nullptr},
              {"default_tgt_ip", "10.0.0.50"},
              {"default_tgt_port", 8080},
              {"default_tgt_is_ssl", 1}};
  r["w_get_cluster_cfg"] =
      by("cluster_uuid",
         {{kClusterA, TestHub::ok({{"default_web_access", web},
                                   {"container_cfg", {{"images_on_shared", true}}}})},
          {kClusterB, TestHub::ok({{"default_web_access", nullptr},
                                   {"container_cfg", {{"images_on_shared", false}}}})}},
         TestHub::ok({{"container_cfg", json::object()}}));
  r["w_get_quarlofs_config"] =
      by("cluster_uuid",
         {{kClusterA, TestHub::ok({{"quarlofs_config", true}, {"storage_enabled_count", 4}})},
          {kClusterB, TestHub::ok({{"quarlofs_config", false}, {"storage_enabled_count", 3}})}},
         TestHub::ok({{"quarlofs_config", false}}));
  // n1 and n2 report; n3 never did. The last point of a series counts.
  r["w_get_cluster_node_cpu_metrics"] =
      TestHub::ok({{"metrics",
                    {{{"node_uuid", kNode1}, {"series", {point_cpu(99), point_cpu(12.34)}}},
                     {{"node_uuid", kNode2}, {"series", {point_cpu(70)}}},
                     {{"node_uuid", kNode2}, {"series", {point_cpu(1)}}}}}});
  r["w_get_cluster_node_memory_metrics"] = TestHub::ok(
      {{"metrics",
        {{{"node_uuid", kNode1},
          {"series",
           {{{"mem_free_pct", 25.0},
             {"mem_fs_cache", 1536},
             {"swap_used", 0},
             {"load_1", 0.7},
             {"load_5", 0.5},
             {"load_15", 0.25}}}}},
         {{"node_uuid", kNode2},
          {"series",
           {{{"mem_fs_cache", 10485760}, {"swap_used", 1073741824}, {"load_1", 0.71}}}}}}}});

  r["w_get_node_by_uuid"] =
      by("node_uuid",
         {{kNode1, TestHub::ok({{"frontend_ips", {"10.0.0.1", "2001:db8::1"}},
                                {"backend_ips", {"192.168.0.1"}},
                                {"last_seen", 0}})},
          {kNode3, TestHub::ok({{"frontend_ips", json::array()}, {"backend_ips", {"10.9.9.9"}}})}},
         TestHub::ok({{"frontend_ips", {"10.0.0.2"}},
                      {"backend_ips", {"192.168.0.2"}},
                      {"last_seen", "never"}}));
  r["w_get_node_storage_server"] = by("node_uuid",
                                      {{kNode1, TestHub::ok({{"storage_server", true}})},
                                       {kNode2, TestHub::ok({{"storage_server", 1}})}},
                                      TestHub::ok({{"role", "compute"}}));
  r["w_get_nodes_specs"] =
      TestHub::ok({{"serial_number", "SN-1"},
                   {"manufacturer", "Acme"},
                   {"product_name", "Box 3"},
                   {"cpu_vendor", "GenuineIntel"},
                   {"cpu_model", "Xeon"},
                   {"cpu_cores", 8},
                   {"cpu_threads", 16},
                   {"cpu_max_frequency_mhz", 3600},
                   {"ram_total_kb", 16777216},
                   {"ram_swap_total_kb", 1048576},
                   {"os_name", "Debian GNU/Linux"},
                   {"os_version", "12"},
                   {"disks_summary",
                    {{{"name", "sda"},
                      {"model", "SSD 1"},
                      {"size_bytes", 1073741824},
                      {"partitions", {{{"name", "sda1"}, {"size_bytes", 536870912}}}}},
                     {{"size_bytes", "big"}}}},
                   {"networks_summary",
                    {{{"interface", "eth0"},
                      {"mac_address", "aa:bb:cc:dd:ee:ff"},
                      {"operstate", "up"},
                      {"is_wireless", false}},
                     {{"interface", "wlan0"}, {"is_wireless", true}}}},
                   {"updated_tstamp", 86400}});
  r["w_get_node_setup_instructions"] =
      by("node_uuid",
         {{kNode1, TestHub::ok({{"setup_instructions", "Run: quarlod --instance quarlod"}})}},
         TestHub::ok());
  return r;
}

void script_all(TestHub& hub) {
  for (auto* part : {&cluster_replies, &unit_replies}) {
    json replies = part();
    for (auto& [method, reply] : replies.items()) hub.script(method, reply);
  }
}

}  // namespace testkit::sample
