// The hub's project-side objects read from JSON, with lenient texts where the hub
// may leave them out.

#include "vavizeduzi/project_records.hpp"

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"

namespace vavizeduzi {

using nlohmann::json;

namespace {
// Converts the hub's records between JSON and structs, with a from_json and a to_json for each
// type. Most readers are strict: json_get_ calls and member_array throw an Error with the context
// when a required field is missing or has the wrong type. Managed devices and managed workloads go
// through lenient_text instead and accept gaps. member_array returns a reference into its input,
// so the input has to outlive the loop over it. The keys written are not the same as the keys read
// for each type, so compare both directions before changing one.
const json& member_array(const json& v, const char* key, std::string_view context) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_array()) {
    throw Error(fmt::format("{}: /{} not found", context, key));
  }
  return v[key];
}

// A missing key, a value that is not a string and an input that is not an object all give an empty
// string, so a caller cannot tell them apart.
std::string lenient_text(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

HubClientWorkload HubClientWorkload::from_json(const json& v) {
  constexpr const char* ctx = "HubClientWorkload::from_json";
  HubClientWorkload w;
  w.workload_uuid = json_get_string(v, "/workload_uuid", ctx);
  w.workload_name = json_get_string(v, "/workload_name", ctx);
  w.workload_descr = json_get_string(v, "/workload_descr", ctx);
  // Units are optional: without the member, or if it is no array, the list stays empty.
  if (v.is_object() && v.contains("units") && v["units"].is_array()) {
    for (const auto& e : v["units"]) {
      // An entry has to be an array of exactly two strings, such as ["a","b"], and a single bad
      // one fails the whole record. The size is tested before e[0] and e[1], because indexing a
      // const array past its end is undefined.
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
        throw Error("Unable to parse /units");
      }
      w.units.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
  }
  return w;
}

json HubClientWorkload::to_json() const {
  json us = json::array();
  // Written as two-element arrays in the order from_json reads them.
  for (const auto& [name, uuid] : units) us.push_back(json::array({name, uuid}));
  // nlohmann makes an object of the outer braces because each element is a pair that starts with a
  // string. An element of another shape would turn the whole result into an array.
  return {{"workload_uuid", workload_uuid},
          {"workload_name", workload_name},
          {"workload_descr", workload_descr},
          {"units", std::move(us)}};
}

// The context comes from the caller, so errors name the operation that needed the profile. The
// description may be missing, but clusters and workloads must both be present as arrays, even if
// empty.
HubClientProfile HubClientProfile::from_json(const json& v, std::string_view ctx) {
  HubClientProfile p;
  p.profile_name = json_get_string(v, "/profile_name", ctx);
  p.profile_uuid = json_get_string(v, "/profile_uuid", ctx);
  p.profile_descr = json_get_opt_string(v, "/profile_descr");
  // Pointers are relative to the one cluster, so an error names the field but not which cluster
  // lacked it.
  for (const auto& c : member_array(v, "clusters", ctx)) {
    HubClientProfileCluster pc;
    pc.cluster_uuid = json_get_string(c, "/cluster_uuid", ctx);
    pc.cluster_name = json_get_string(c, "/cluster_name", ctx);
    // The tag and the priority must be non-negative integers, while the two scales take any JSON
    // number.
    pc.version_tag = json_get_u64(c, "/version_tag", ctx);
    pc.priority = json_get_u64(c, "/priority", ctx);
    pc.cluster_scale = json_get_f64(c, "/cluster_scale", ctx);
    pc.node_scale = json_get_f64(c, "/node_scale", ctx);
    p.clusters.push_back(std::move(pc));
  }
  // An entry needs both texts; if one is missing, the profile is refused as a whole.
  for (const auto& w : member_array(v, "workloads", ctx)) {
    HubClientProfileWorkload pw;
    pw.workload_uuid = json_get_string(w, "/workload_uuid", ctx);
    pw.workload_name = json_get_string(w, "/workload_name", ctx);
    p.workloads.push_back(std::move(pw));
  }
  return p;
}

json HubClientProfile::to_json() const {
  json ws = json::array();
  for (const auto& w : workloads)
    ws.push_back({{"workload_uuid", w.workload_uuid}, {"workload_name", w.workload_name}});
  json cs = json::array();
  for (const auto& c : clusters) {
    // The version goes out under the key "tag", while from_json reads "version_tag".
    cs.push_back({{"cluster_name", c.cluster_name},
                  {"cluster_uuid", c.cluster_uuid},
                  {"tag", c.version_tag},
                  {"priority", c.priority},
                  {"cluster_scale", c.cluster_scale},
                  {"node_scale", c.node_scale}});
  }
  return {{"profile_uuid", profile_uuid},
          {"profile_name", profile_name},
          {"profile_descr", json_opt(profile_descr)},
          {"workloads", std::move(ws)},
          {"clusters", std::move(cs)}};
}

// Description and color may be missing; the other four texts are required and throw.
HubClientProject HubClientProject::from_json(const json& v) {
  constexpr const char* ctx = "HubClientProject::from_json";
  HubClientProject p;
  p.project_uuid = json_get_string(v, "/project_uuid", ctx);
  p.project_name = json_get_string(v, "/project_name", ctx);
  p.project_descr = json_get_opt_string(v, "/project_descr");
  p.entity_name = json_get_string(v, "/entity_name", ctx);
  p.entity_uuid = json_get_string(v, "/entity_uuid", ctx);
  // Assigned only if present, so that a missing color keeps the initial value of the member.
  if (auto c = json_get_opt_string(v, "/project_color")) p.project_color = *c;
  return p;
}

// Uses the keys that from_json reads. The color is written even when the input had none.
json HubClientProject::to_json() const {
  return {{"project_name", project_name},
          {"project_uuid", project_uuid},
          {"project_descr", json_opt(project_descr)},
          {"entity_uuid", entity_uuid},
          {"entity_name", entity_name},
          {"project_color", project_color}};
}

// All six texts are required. A registry without a login still has to send user and passwd, though
// they may be empty strings.
HubClientContainerRegistry HubClientContainerRegistry::from_json(const json& v) {
  constexpr const char* ctx = "HubClientContainerRegistry::from_json";
  HubClientContainerRegistry r;
  r.container_registry_name = json_get_string(v, "/container_registry_name", ctx);
  r.container_registry_uuid = json_get_string(v, "/container_registry_uuid", ctx);
  r.url = json_get_string(v, "/url", ctx);
  r.user = json_get_string(v, "/user", ctx);
  r.passwd = json_get_string(v, "/passwd", ctx);
  r.method = json_get_string(v, "/method", ctx);
  return r;
}

// Writes each field as held, passwd included, under the key from_json reads, so the result can be
// read back.
json HubClientContainerRegistry::to_json() const {
  return {{"container_registry_name", container_registry_name},
          {"container_registry_uuid", container_registry_uuid},
          {"url", url},
          {"user", user},
          {"passwd", passwd},
          {"method", method}};
}

// Does not throw for gaps: an empty object gives empty texts and a timestamp of 0.
HubClientManagedDevice HubClientManagedDevice::from_json(const json& v) {
  HubClientManagedDevice d;
  d.uuid = lenient_text(v, "managed_device_uuid");
  d.name = lenient_text(v, "managed_device_name");
  d.managed_device_type = lenient_text(v, "managed_device_type");
  d.mac_address = lenient_text(v, "mac_address");
  d.cluster_uuid = lenient_text(v, "cluster_uuid");
  // 0 stands for a missing timestamp as well as for a negative or non-integer one.
  if (v.is_object()) d.updated_tstamp = json_get_opt_u64(v, "/updated_tstamp").value_or(0);
  return d;
}

// The uuid and name keys are shorter here than the managed_device_ ones from_json reads, so
// reading this output back would leave both empty.
json HubClientManagedDevice::to_json() const {
  return {{"uuid", uuid},
          {"name", name},
          {"managed_device_type", managed_device_type},
          {"mac_address", mac_address},
          {"cluster_uuid", cluster_uuid},
          {"updated_tstamp", updated_tstamp}};
}

// Nothing is required, so a caller that depends on id or uuid has to test for an empty text.
HubClientManagedWorkload HubClientManagedWorkload::from_json(const json& v) {
  HubClientManagedWorkload w;
  w.workload_type = lenient_text(v, "workload_type");
  w.id = lenient_text(v, "id");
  w.name = lenient_text(v, "name");
  w.uuid = lenient_text(v, "uuid");
  return w;
}

// Empty texts are written as "", not left out, so the four keys are always there.
json HubClientManagedWorkload::to_json() const {
  return {{"workload_type", workload_type}, {"id", id}, {"name", name}, {"uuid", uuid}};
}

}  // namespace vavizeduzi
