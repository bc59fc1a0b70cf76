// The typed hub calls: bodies built from typed arguments, and replies read into
// records or lists, with a missing array reported as an error.

#include "quarlohubctl/hub_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hub_reply.hpp"
#include "vavizeduzi/hub_call.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/unit_records.hpp"

namespace quarlohubctl {

using nlohmann::json;
using vavizeduzi::Error;

namespace hub_client_auth {
// Works from a bare hub URL through the free hub_call, since the caller has no HubClient to pass
// here. The token, its name and its UUID are read from the top level of the reply, with the call's
// name handed along as context for errors.
AccessToken get_access_token(const std::string& hub_url, const std::string& email,
                             const std::string& passwd, const std::string& comment,
                             const std::string& proj) {
  json body = {
      {"_email", email}, {"_passwd", passwd}, {"comment", comment}, {"project_uuid", proj}};
  json reply = vavizeduzi::hub_call(hub_url, "w_get_access_token", std::move(body));
  AccessToken t;
  t.token = vavizeduzi::json_get_string(reply, "/token", "get_access_token");
  t.name = vavizeduzi::json_get_string(reply, "/name", "get_access_token");
  t.uuid = vavizeduzi::json_get_string(reply, "/uuid", "get_access_token");
  return t;
}
}  // namespace hub_client_auth

namespace hub_client_lmp {
void set_workload_lmp_config(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                             const std::optional<vavizeduzi::WorkloadLmpConfig>& config) {
  // An absent config is sent as an explicit null, so the "config" key is present in the body
  // either way. Both arms are spelled as json because the conditional needs one common type.
  json cfg = config ? json{{"url", config->url}, {"priority", config->priority}} : json(nullptr);
  c.call("w_set_workload_lmp_config",
         {{"workload_uuid", workload_uuid}, {"config", std::move(cfg)}}, proj);
}

// The reply nests the setting twice. {"config": {"config": {...}}} yields a record, {"config":
// {"config": null}} yields nullopt, and a reply with no outer "config" is an error. Callers can
// thus tell "not set" from a malformed answer.
std::optional<vavizeduzi::WorkloadLmpConfig> get_workload_lmp_config(
    const HubClient& c, const Proj& proj, const std::string& workload_uuid) {
  json reply = c.call("w_get_workload_lmp_config", {{"workload_uuid", workload_uuid}}, proj);
  // Checked before indexing, because operator[] on a mutable json adds a null for an absent key
  // and throws on an array or a string. Without it a missing key would look like an unset config.
  if (!reply.is_object() || !reply.contains("config")) {
    throw Error("get_workload_lmp_config: missing /config in response");
  }
  const json& outer = reply["config"];
  if (outer.is_object() && outer.contains("config") && !outer["config"].is_null()) {
    return vavizeduzi::WorkloadLmpConfig::from_json(outer["config"]);
  }
  return std::nullopt;
}
}  // namespace hub_client_lmp

namespace hub_client_tag {
// Passes nullopt as the project, unlike the calls below that change tags. The reply goes through
// retain_named_version_tags first, so callers, get_version_tag_bit among them, work on the
// filtered list.
json get_version_tags(const HubClient& c) {
  return vavizeduzi::retain_named_version_tags(
      c.call("w_get_version_tags", json::object(), std::nullopt));
}

// Turns a tag name into the bit value that the other tag calls take. The name is compared exactly,
// including case, and each lookup fetches the list from the hub again.
uint64_t get_version_tag_bit(const HubClient& c, const std::string& name) {
  json reply = get_version_tags(c);
  if (reply.contains("version_tags") && reply["version_tags"].is_array()) {
    for (const auto& t : reply["version_tags"]) {
      // An entry without a name gives an empty optional, which differs from any string, so it is
      // skipped like a tag with another name.
      if (vavizeduzi::json_get_opt_string(t, "/version_tag_name") != name) continue;
      if (auto bit = vavizeduzi::json_get_opt_u64(t, "/bit_value")) return *bit;
      // The first entry with the right name decides. If it has no usable bit value, the search
      // ends here and reports the same error as an unknown name.
      break;
    }
  }
  throw Error("Version tag not found: " + name);
}

void save_version_tag(const HubClient& c, const Proj& proj, uint64_t bit, const std::string& name) {
  // The hub call takes parallel arrays, so one tag goes out as two one-element lists: bit 4 and
  // name "stable" become "bit_values": [4] and "version_tag_names": ["stable"].
  c.call("w_save_version_tags", {{"bit_values", {bit}}, {"version_tag_names", {name}}}, proj);
}

void delete_version_tag(const HubClient& c, const Proj& proj, uint64_t bit) {
  c.call("w_delete_version_tag", {{"bit_value", bit}}, proj);
}

// version, bit and when share one type, so swapped arguments would still compile. The body names
// each of them, which makes the parameter order here the one thing to watch. The timestamp is sent
// as given, with no check or conversion.
void create_scheduled_change(const HubClient& c, const Proj& proj, const std::string& unit,
                             uint64_t version, uint64_t bit, uint64_t when) {
  c.call("w_create_scheduled_version_tag_change",
         {{"bit_value", bit}, {"schedule_tstamp", when}, {"unit_uuid", unit}, {"version", version}},
         proj);
}

json get_scheduled_changes(const HubClient& c, const Proj& proj, const std::string& unit,
                           uint64_t version) {
  return c.call("w_get_scheduled_version_tag_changes", {{"unit_uuid", unit}, {"version", version}},
                proj);
}

// The change is identified by unit, version and bit. The scheduled time is not part of the
// request.
void delete_scheduled_change(const HubClient& c, const Proj& proj, const std::string& unit,
                             uint64_t version, uint64_t bit) {
  c.call("w_delete_scheduled_version_tag_change",
         {{"bit_value", bit}, {"unit_uuid", unit}, {"version", version}}, proj);
}
}  // namespace hub_client_tag

namespace hub_client_node {
json get_node_by_uuid(const HubClient& c, const Proj& proj, const std::string& node_uuid) {
  return c.call("w_get_node_by_uuid", {{"node_uuid", node_uuid}}, proj);
}

// Both lists are sent on each call, and an empty vector goes out as [] instead of being left out.
// A caller that wants to change one list has to pass the current content of the other as well.
void set_node_ips(const HubClient& c, const Proj& proj, const std::string& node_uuid,
                  const std::vector<std::string>& frontend_ips,
                  const std::vector<std::string>& backend_ips) {
  c.call("w_set_node_ips",
         {{"node_uuid", node_uuid}, {"frontend_ips", frontend_ips}, {"backend_ips", backend_ips}},
         proj);
}

void set_node_descr(const HubClient& c, const Proj& proj, const std::string& node,
                    const std::string& descr) {
  c.call("w_set_node_descr", {{"node_uuid", node}, {"node_descr", descr}}, proj);
}

void set_storage_server(const HubClient& c, const Proj& proj, const std::string& node,
                        bool enable) {
  c.call("w_set_node_storage_server", {{"node_uuid", node}, {"enable", enable}}, proj);
}

json get_storage_server(const HubClient& c, const Proj& proj, const std::string& node) {
  return c.call("w_get_node_storage_server", {{"node_uuid", node}}, proj);
}

json get_node_specs(const HubClient& c, const Proj& proj, const std::string& node) {
  return c.call("w_get_nodes_specs", {{"node_uuid", node}}, proj);
}

// The flag picks the hub method, true for decommission and false for activate, and the body is the
// same for both.
void set_node_lifecycle(const HubClient& c, const Proj& proj, const std::string& node,
                        bool decommission) {
  c.call(decommission ? "w_decommission_node" : "w_activate_node", {{"node_uuid", node}}, proj);
}

// Sends the request through an adjusted copy of the client, without a project, and returns the
// instruction text itself, not the reply around it.
std::string get_setup_instructions(const HubClient& c, const std::string& node,
                                   const std::string& cluster) {
  // The client is const here, so the URL is changed on a copy and the caller's client keeps its
  // own spelling.
  HubClient base = c;
  // Makes the URL end in exactly one added slash when it has none: "hub" becomes "hub/", and
  // "hub/" stays as it is. The empty test has to come first, as back() on an empty string is
  // undefined.
  if (base.hub_url.empty() || base.hub_url.back() != '/') base.hub_url += "/";
  json reply = base.call("w_get_node_setup_instructions",
                         {{"node_uuid", node}, {"cluster_uuid", cluster}}, std::nullopt);
  // A reply that is not an object, lacks the key or holds something other than text ends in the
  // same error, so the get<std::string>() below cannot fail on the type.
  if (!reply.is_object() || !reply.contains("setup_instructions") ||
      !reply["setup_instructions"].is_string()) {
    throw Error("Setup instructions not available for this node");
  }
  return reply["setup_instructions"].get<std::string>();
}
}  // namespace hub_client_node

namespace hub_client_unit {
json list_unit_versions(const HubClient& c, const std::string& unit_uuid) {
  return c.call("w_list_unit_versions", {{"unit_uuid", unit_uuid}}, std::nullopt);
}

// Treats the first entry of the version list as the current one, so it depends on the hub listing
// that version first. A missing or empty list counts as not frozen and raises no error.
bool is_current_version_frozen(const HubClient& c, const std::string& unit_uuid) {
  json reply = list_unit_versions(c, unit_uuid);
  if (!reply.contains("versions") || !reply["versions"].is_array() || reply["versions"].empty())
    return false;
  const json& first = reply["versions"][0];
  // Only a JSON true counts. The number 1 or the string "true" compares unequal to json(true) and
  // gives false.
  return first.is_object() && first.contains("frozen") && first["frozen"] == json(true);
}
}  // namespace hub_client_unit

namespace hub_client_cluster {
json get_placement_tags(const HubClient& c, const Proj& proj) {
  return c.call("w_get_placement_tags", json::object(), proj);
}

vavizeduzi::HubClusterRebootSchedule get_reboot_schedule(const HubClient& c, const Proj& proj,
                                                         const std::string& cluster_uuid) {
  return vavizeduzi::HubClusterRebootSchedule::from_json(
      c.call("w_get_cluster_reboot_schedule", {{"cluster_uuid", cluster_uuid}}, proj));
}

json get_quarlofs_config(const HubClient& c, const Proj& proj, const std::string& cluster_uuid) {
  return c.call("w_get_quarlofs_config", {{"cluster_uuid", cluster_uuid}}, proj);
}

// Writes the whole schedule, so a caller that changes one field should start from what
// get_reboot_schedule returned.
void set_reboot_schedule(const HubClient& c, const Proj& proj, const std::string& cluster_uuid,
                         const vavizeduzi::HubClusterRebootSchedule& s) {
  c.call("w_set_cluster_reboot_schedule",
         {{"cluster_uuid", cluster_uuid},
          {"minutes_after_midnight", s.minutes_after_midnight},
          {"anchor", static_cast<uint64_t>(s.anchor)},
          {"days_after_anchor", s.days_after_anchor},
          {"schedule_mode", s.active ? 2 : 1}},
         proj);
}

json check_cluster_name(const HubClient& c, const Proj& proj, const std::string& cluster_name,
                        const std::optional<std::string>& exclude_cluster_uuid) {
  json body{{"cluster_name", cluster_name}};
  // With no UUID to exclude, the key is left out of the body altogether, not sent as null.
  if (exclude_cluster_uuid) body["exclude_cluster_uuid"] = *exclude_cluster_uuid;
  return c.call("w_check_cluster_name_if_existing", std::move(body), proj);
}

// The metric picks the hub method and is not part of the body. "memory" and "load" therefore make
// the same request, and the caller has to take the wanted figures from the raw reply.
json get_node_metrics(const HubClient& c, const Proj& proj,
                      const std::vector<std::string>& node_uuids, const std::string& metric,
                      const std::optional<std::string>& time_range) {
  json body{{"node_uuids", node_uuids}};
  if (time_range) body["time_range"] = *time_range;
  // Lower-casing lets "CPU" and "Cpu" match as well. The error below uses the original spelling,
  // so users see what they typed.
  std::string m = vavizeduzi::unicode_lower(metric);
  std::string method;
  if (m == "cpu")
    method = "w_get_cluster_node_cpu_metrics";
  else if (m == "memory" || m == "load")
    method = "w_get_cluster_node_memory_metrics";
  else
    throw Error(
        fmt::format("Unsupported metric type: {}. Supported types: memory, cpu, load", metric));
  return c.call(method, std::move(body), proj);
}

// Converts each entry to a record and sorts by name, so callers see the same order whatever the
// hub sends. find_device_by_uuid walks the clusters in this order.
std::vector<vavizeduzi::HubClientCluster> get_project_clusters(const HubClient& c,
                                                               const Proj& proj) {
  // The reply is kept in a named local because the loop reads its array, which must stay alive
  // until the last entry is converted.
  json reply = c.call("w_get_project_clusters", json::object(), proj);
  std::vector<vavizeduzi::HubClientCluster> out;
  for (const auto& e :
       needed_array(reply, "clusters", "Invalid response: missing clusters array")) {
    out.push_back(vavizeduzi::HubClientCluster::from_json(e));
  }
  // Names compare by byte value, so "Zeta" comes before "alpha". Clusters with equal names keep
  // the hub's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.cluster_name < b.cluster_name; });
  return out;
}

json create_cluster(const HubClient& c, const Proj& proj, const std::string& name,
                    const std::string& descr, uint64_t cnt, const std::string& tz) {
  return c.call(
      "w_create_cluster",
      {{"cluster_name", name}, {"cluster_descr", descr}, {"node_cnt", cnt}, {"cluster_tz", tz}},
      proj);
}

// Name, description and time zone are all sent each time. To change one of them, pass the present
// values of the other two.
void update_cluster(const HubClient& c, const Proj& proj, const std::string& cluster,
                    const std::string& name, const std::string& descr, const std::string& tz) {
  c.call("w_update_cluster",
         {{"cluster_uuid", cluster},
          {"cluster_name", name},
          {"cluster_descr", descr},
          {"cluster_tz", tz}},
         proj);
}

void set_cluster_note(const HubClient& c, const Proj& proj, const std::string& cluster,
                      const std::map<std::string, std::string>& note) {
  json body = {{"cluster_uuid", cluster}};
  // The note's entries sit at the top level of the body, next to cluster_uuid, and are written
  // after it. The map's keys must therefore stay clear of that name.
  for (const auto& [k, v] : note) body[k] = v;
  c.call("w_set_cluster_note", std::move(body), proj);
}

json get_cluster_note(const HubClient& c, const Proj& proj, const std::string& cluster) {
  return c.call("w_get_cluster_note", {{"cluster_uuid", cluster}}, proj);
}

void set_default_web_access(const HubClient& c, const Proj& proj, const std::string& cluster,
                            const vavizeduzi::ClusterDefaultWebAccess& w) {
  json body = w.to_json();
  // Added after to_json() has built the object, so the cluster given by the caller is the one that
  // counts.
  body["cluster_uuid"] = cluster;
  c.call("w_set_cluster_default_web_access", std::move(body), proj);
}

json get_cluster_cfg(const HubClient& c, const Proj& proj, const std::string& cluster) {
  return c.call("w_get_cluster_cfg", {{"cluster_uuid", cluster}}, proj);
}

// No address is sent as an explicit null, and the key stays in the body. The text goes out
// unchecked, so validation belongs to the caller.
json set_cluster_ip(const HubClient& c, const Proj& proj, const std::string& cluster,
                    const std::optional<std::string>& ip) {
  return c.call("w_set_cluster_cluster_ip_cfg",
                {{"cluster_uuid", cluster}, {"cluster_ip", ip ? json(*ip) : json(nullptr)}}, proj);
}

void set_images_on_shared(const HubClient& c, const Proj& proj, const std::string& cluster,
                          bool enable) {
  c.call("w_set_images_on_shared", {{"cluster_uuid", cluster}, {"images_on_shared", enable}}, proj);
}

void set_quarlofs_config(const HubClient& c, const Proj& proj, const std::string& cluster,
                         bool enable) {
  c.call("w_set_quarlofs_config", {{"cluster_uuid", cluster}, {"enable", enable}}, proj);
}

vavizeduzi::ClusterLmpOverride get_lmp_override(const HubClient& c, const Proj& proj,
                                                const std::string& cluster) {
  return vavizeduzi::ClusterLmpOverride::from_json(
      c.call("w_get_cluster_lmp_override", {{"cluster_uuid", cluster}}, proj));
}

// The override has three states: true, false and, for nullopt, null. The result is read from the
// hub's reply, so it shows what the hub answered and not merely what was asked for.
vavizeduzi::ClusterLmpOverride set_lmp_override(const HubClient& c, const Proj& proj,
                                                const std::string& cluster,
                                                std::optional<bool> enabled) {
  // Testing the optional and then its value keeps "no override" apart from false. Collapsing the
  // two would turn a removed override into a forced off.
  json value = enabled ? json(*enabled) : json(nullptr);
  return vavizeduzi::ClusterLmpOverride::from_json(
      c.call("w_set_cluster_lmp_override",
             {{"cluster_uuid", cluster}, {"lmp_enabled_override", value}}, proj));
}

// The hub does the lookup by name, so this costs one call and does not go through
// get_project_clusters.
vavizeduzi::HubClientCluster get_cluster_by_name(const HubClient& c, const Proj& proj,
                                                 const std::string& name) {
  return vavizeduzi::HubClientCluster::from_json(
      c.call("w_get_cluster_by_name", {{"cluster_name", name}}, proj));
}

// Like set_node_lifecycle, true decommissions and false activates, with the same body for both.
void set_cluster_lifecycle(const HubClient& c, const Proj& proj, const std::string& cluster,
                           bool decommission) {
  c.call(decommission ? "w_decommission_cluster" : "w_activate_cluster",
         {{"cluster_uuid", cluster}}, proj);
}
}  // namespace hub_client_cluster

namespace hub_client_profile {
// Profiles stay in the order of the reply, unlike clusters. A caller that needs a fixed order has
// to sort them.
std::vector<vavizeduzi::HubClientProfile> get_all(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_profiles", json::object(), proj);
  std::vector<vavizeduzi::HubClientProfile> out;
  for (const auto& e :
       needed_array(reply, "profiles", "Invalid response: missing profiles array")) {
    out.push_back(vavizeduzi::HubClientProfile::from_json(e, "HubClientProfile::get_all"));
  }
  return out;
}

json get_details(const HubClient& c, const Proj& proj, const std::string& profile) {
  return c.call("w_get_profile_details", {{"profile_uuid", profile}}, proj);
}

// A missing description is sent as null, while create_project leaves its key out. An empty string
// is still sent as "".
json create(const HubClient& c, const Proj& proj, const std::string& name,
            const std::optional<std::string>& descr) {
  return c.call("w_create_profile",
                {{"profile_descr", descr ? json(*descr) : json(nullptr)}, {"profile_name", name}},
                proj);
}

// Scales, clusters, priorities and tags are parallel arrays in which equal positions belong
// together. One assignment fills position 0 of each: tag 4 with priority 10 gives "version_tags":
// [4] and "priorities": [10]. An added array must have the same length.
void assign_to_cluster(const HubClient& c, const Proj& proj, const std::string& profile,
                       const std::string& cluster, uint64_t tag, uint64_t priority,
                       double cluster_scale, double node_scale) {
  c.call("w_assign_profile_to_cluster",
         {{"cluster_scales", {cluster_scale}},
          {"cluster_uuids", {cluster}},
          {"node_scales", {node_scale}},
          {"priorities", {priority}},
          {"profile_uuid", profile},
          {"version_tags", {tag}}},
         proj);
}

void unassign_from_cluster(const HubClient& c, const Proj& proj, const std::string& profile,
                           const std::string& cluster) {
  // The cluster goes in a one-element array, as in the assign call, while the profile is a plain
  // value.
  c.call("w_unassign_profile_from_cluster",
         {{"cluster_uuids", {cluster}}, {"profile_uuid", profile}}, proj);
}
}  // namespace hub_client_profile

namespace hub_client_settings {
vavizeduzi::MetricsRetentionConfig get_retention_config(const HubClient& c) {
  return vavizeduzi::MetricsRetentionConfig::from_json(
      c.call("w_get_entity_metrics_logs_retention_config", json::object(), std::nullopt));
}

// Makes the same hub call as get_retention_config and reads another part of the reply. Using both
// costs two requests, and the two answers may come from different moments.
uint64_t get_log_retention_days(const HubClient& c) {
  return vavizeduzi::LogRetentionConfig::from_json(
      c.call("w_get_entity_metrics_logs_retention_config", json::object(), std::nullopt));
}

// The body is exactly what to_json() yields, and no project is given, as in the two readers above.
void set_retention_config(const HubClient& c, const vavizeduzi::MetricsRetentionConfig& config) {
  c.call("w_set_entity_metrics_logs_retention_config", config.to_json(), std::nullopt);
}
}  // namespace hub_client_settings

namespace hub_client_managed_device {
std::vector<vavizeduzi::HubClientManagedDevice> get_devices_by_cluster(
    const HubClient& c, const Proj& proj, const std::string& cluster_uuid) {
  json reply = c.call("w_get_devices_by_cluster", {{"cluster_uuid", cluster_uuid}}, proj);
  std::vector<vavizeduzi::HubClientManagedDevice> out;
  for (const auto& e : needed_array(reply, "devices", "Invalid response: missing devices array")) {
    out.push_back(vavizeduzi::HubClientManagedDevice::from_json(e));
  }
  return out;
}

// Searches cluster by cluster, since the lookup has only a UUID to go on. It makes one call for
// the cluster list and one per cluster until the device turns up: found in the third cluster, that
// is four calls. A caller that knows the cluster does better with get_devices_by_cluster.
vavizeduzi::HubClientManagedDevice find_device_by_uuid(const HubClient& c, const Proj& proj,
                                                       const std::string& device_uuid) {
  for (const auto& cluster : hub_client_cluster::get_project_clusters(c, proj)) {
    for (auto& d : get_devices_by_cluster(c, proj, cluster.cluster_uuid)) {
      // Returns a copy, as d refers into a list that is gone once the loop ends. The remaining
      // clusters are not queried.
      if (d.uuid == device_uuid) return d;
    }
  }
  throw Error("Managed device not found: " + device_uuid);
}

// Builds the error and leaves the throwing to the caller, which keeps the wording the same
// wherever a lookup by name fails.
Error device_not_found_error(const std::string& name, const std::string& cluster) {
  return Error(fmt::format("Managed device not found with name: {} in cluster: {}", name, cluster));
}

std::string create_device(const HubClient& c, const Proj& proj, const std::string& cluster,
                          const std::string& name, const std::string& type,
                          const std::string& mac) {
  json reply = c.call("w_create_device",
                      {{"cluster_uuid", cluster},
                       {"managed_device_name", name},
                       {"managed_device_type", type},
                       {"mac_address", mac}},
                      proj);
  // contains() is false for a reply that is not an object, so this one test covers a wrong reply
  // type, a missing key and a value that is not text. It also makes the conversion to std::string
  // below valid.
  if (!reply.contains("managed_device_uuid") || !reply["managed_device_uuid"].is_string()) {
    throw Error("Missing device UUID in response");
  }
  return reply["managed_device_uuid"];
}

// All three properties are sent each time, so an unchanged name, type or address has to be passed
// again. name, type and mac are all strings, so the compiler will not notice a swap.
void update_device(const HubClient& c, const Proj& proj, const std::string& uuid,
                   const std::string& name, const std::string& type, const std::string& mac) {
  c.call("w_update_device",
         {{"managed_device_uuid", uuid},
          {"managed_device_name", name},
          {"managed_device_type", type},
          {"mac_address", mac}},
         proj);
}

void remove_device(const HubClient& c, const Proj& proj, const std::string& uuid) {
  c.call("w_remove_device", {{"managed_device_uuid", uuid}}, proj);
}
}  // namespace hub_client_managed_device

namespace hub_client_managed_workload {
// An empty array gives an empty vector. Only a reply without the array is treated as an error.
std::vector<vavizeduzi::HubClientManagedWorkload> get_managed_workloads(const HubClient& c,
                                                                        const Proj& proj) {
  json reply = c.call("w_get_managed_workloads", json::object(), proj);
  std::vector<vavizeduzi::HubClientManagedWorkload> out;
  for (const auto& e : needed_array(reply, "managed_workloads",
                                    "Invalid response: missing managed_workloads array")) {
    out.push_back(vavizeduzi::HubClientManagedWorkload::from_json(e));
  }
  return out;
}
}  // namespace hub_client_managed_workload

namespace hub_client_workload {
// Fails on a missing array, so an empty result means that the hub listed no workloads. The order
// is the hub's own.
std::vector<vavizeduzi::HubClientWorkload> get_workloads(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_workloads", json::object(), proj);
  std::vector<vavizeduzi::HubClientWorkload> out;
  for (const auto& e :
       needed_array(reply, "workloads", "Invalid response: missing workloads array")) {
    out.push_back(vavizeduzi::HubClientWorkload::from_json(e));
  }
  return out;
}

// Returns only the new workload's UUID. The type is passed on as a bare number, with no range
// check here.
std::string create_workload(const HubClient& c, const Proj& proj, const std::string& name,
                            const std::string& descr, uint64_t type) {
  json reply = c.call("w_create_workload",
                      {{"descr", descr}, {"name", name}, {"workload_type", type}}, proj);
  return vavizeduzi::json_get_string(reply, "/workload_uuid", "HubClientWorkload::Create");
}

// One flag switches between assigning and unassigning. The whole list goes in a single request,
// and an empty vector is still sent, as [].
void assign_to_profile(const HubClient& c, const Proj& proj, const std::string& profile,
                       const std::vector<std::string>& workloads, bool assign) {
  c.call(assign ? "w_assign_workload_to_profile" : "w_unassign_workload_from_profile",
         {{"profile_uuid", profile}, {"workload_uuids", workloads}}, proj);
}

json get_assigned_units(const HubClient& c, const Proj& proj, const std::string& workload) {
  return c.call("w_get_assigned_units_2_workload", {{"workload_uuid", workload}}, proj);
}
}  // namespace hub_client_workload

namespace hub_client_project {
// Returns typed records, while get_projects below calls a different hub method and hands its reply
// back unread.
std::vector<vavizeduzi::HubClientProject> get_all_projects(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_get_all_projects", json::object(), proj);
  std::vector<vavizeduzi::HubClientProject> out;
  for (const auto& p :
       needed_array(reply, "projects", "Invalid response: missing projects array")) {
    out.push_back(vavizeduzi::HubClientProject::from_json(p));
  }
  return out;
}

json get_projects(const HubClient& c, const Proj& proj) {
  return c.call("w_get_projects", json::object(), proj);
}

vavizeduzi::HubClientProject create_project(const HubClient& c, const Proj& proj,
                                            const std::string& name, const std::string& color,
                                            const std::optional<std::string>& descr) {
  json params = {{"project_name", name}, {"project_color", color}};
  // Without a description the key is missing from the body. A description that is present but
  // empty is sent as "".
  if (descr) params["project_description"] = *descr;
  return vavizeduzi::HubClientProject::from_json(
      c.call("w_create_project", std::move(params), proj));
}

// A partial update: only the fields that hold a value enter the body. With just a color of "red",
// the request carries project_uuid and project_color and nothing about name or description. With
// no field set, the call is still made with the UUID alone.
void update_project(const HubClient& c, const Proj& proj, const std::string& uuid,
                    const std::optional<std::string>& name, const std::optional<std::string>& descr,
                    const std::optional<std::string>& color) {
  json params = {{"project_uuid", uuid}};
  if (name) params["project_name"] = *name;
  if (descr) params["project_description"] = *descr;
  if (color) params["project_color"] = *color;
  c.call("w_update_project", std::move(params), proj);
}

json set_default_project(const HubClient& c, const Proj& proj, const std::string& uuid) {
  return c.call("w_set_default_project", {{"project_uuid", uuid}}, proj);
}

// read_flexible_bool does the reading, so the accepted forms of the value are decided there, for
// this function and for set_lmp_default.
bool get_lmp_default(const HubClient& c, const Proj& proj, const std::string& uuid) {
  json reply = c.call("w_get_project_lmp_default", {{"project_uuid", uuid}}, proj);
  return vavizeduzi::read_flexible_bool(reply, "lmp_enabled_default", "get_project_lmp_default");
}

// The result comes from the reply, not from the argument, so a caller should report the returned
// value.
bool set_lmp_default(const HubClient& c, const Proj& proj, const std::string& uuid, bool enabled) {
  json reply = c.call("w_set_project_lmp_default",
                      {{"project_uuid", uuid}, {"lmp_enabled_default", enabled}}, proj);
  return vavizeduzi::read_flexible_bool(reply, "lmp_enabled_default", "set_project_lmp_default");
}

json get_metric_policy(const HubClient& c, const Proj& proj) {
  return c.call("w_get_project_metric_policy", json::object(), proj);
}

json set_metric_policy(const HubClient& c, const Proj& proj,
                       const std::map<std::string, uint64_t>& policy) {
  // Starting from an object matters for an empty policy: the request is then {}, while a default
  // json would be null.
  json req = json::object();
  for (const auto& [k, v] : policy) req[k] = v;
  return c.call("w_set_project_metric_policy", std::move(req), proj);
}
}  // namespace hub_client_project

namespace hub_client_registry {
// Keeps the hub's order; the list command sorts by URL itself. The records are returned as read,
// so hiding the password is up to whoever prints them.
std::vector<vavizeduzi::HubClientContainerRegistry> list(const HubClient& c, const Proj& proj) {
  json reply = c.call("w_list_container_registries", json::object(), proj);
  std::vector<vavizeduzi::HubClientContainerRegistry> out;
  for (const auto& r : needed_array(reply, "container_registries",
                                    "Invalid response: missing container_registries array")) {
    out.push_back(vavizeduzi::HubClientContainerRegistry::from_json(r));
  }
  return out;
}

namespace {
// The one place where a login becomes a request body, so create and update send the same fields
// under the same names. The result holds the password in plain form and must not be logged or
// printed.
json login_params(const RegistryLogin& l) {
  return {{"container_registry_name", l.name},
          {"method", l.method},
          {"url", l.url},
          {"user", l.user},
          {"passwd", l.passwd}};
}
}  // namespace

json create(const HubClient& c, const Proj& proj, const RegistryLogin& login) {
  return c.call("w_create_container_registry", login_params(login), proj);
}

// Sends the complete login plus the registry's UUID. No field can be left out to keep its old
// value, so the password is needed for a mere rename too.
json update(const HubClient& c, const Proj& proj, const std::string& registry_uuid,
            const RegistryLogin& login) {
  json params = login_params(login);
  params["container_registry_uuid"] = registry_uuid;
  return c.call("w_update_container_registry", std::move(params), proj);
}
}  // namespace hub_client_registry

namespace hub_client_placement {
void set_tag_name(const HubClient& c, const Proj& proj, uint64_t bit, const std::string& name) {
  // Parallel one-element arrays, as in save_version_tag: position 0 pairs the bit with its name.
  c.call("w_set_placement_tags", {{"bit_values", {bit}}, {"placement_tag_names", {name}}}, proj);
}

void delete_tag(const HubClient& c, const Proj& proj, uint64_t bit) {
  c.call("w_delete_placement_tag", {{"bit_value", bit}}, proj);
}

// Reads the node's placement tags as one number. The label given to json_get_u64 names the call in
// errors.
uint64_t get_node_mask(const HubClient& c, const Proj& proj, const std::string& node) {
  json reply = c.call("w_get_node_placement_tags", {{"node_uuid", node}}, proj);
  return vavizeduzi::json_get_u64(reply, "/placement_tag_mask", "get_node_placement_tags");
}

// Takes the complete mask, as there is no form that adds or removes a single tag. To add bit 2 to
// a node whose mask is 5, read it with get_node_mask and send 5 | 2 = 7. Another change made
// between the read and the write is overwritten.
void set_node_mask(const HubClient& c, const Proj& proj, const std::string& node, uint64_t mask) {
  c.call("w_set_node_placement_tags", {{"node_uuid", node}, {"placement_tag_mask", mask}}, proj);
}

// Both sets are sent together, so changing one means passing the other again. The parameters come
// as required, then desired, while the body lists them the other way round. Both are uint64_t, so
// a swap would compile.
void set_unit_tags(const HubClient& c, const Proj& proj, const std::string& unit, uint64_t required,
                   uint64_t desired) {
  c.call("w_set_unit_placement_tags",
         {{"desired_placement_tags", desired},
          {"required_placement_tags", required},
          {"unit_uuid", unit}},
         proj);
}
}  // namespace hub_client_placement

}  // namespace quarlohubctl
