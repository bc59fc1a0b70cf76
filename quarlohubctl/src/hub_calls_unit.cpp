// The typed hub calls of units: records, versions, type updates, environment
// variables, web access and port forwarding rules.

#include "hub_reply.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"

namespace quarlohubctl::hub_client_unit {

using nlohmann::json;
using vavizeduzi::Error;

namespace {

// Translates typed unit operations into named hub calls: a function builds a JSON body, hands it
// to HubClient::call, and returns the raw reply, a parsed value or nothing. An absent optional
// travels in one of two ways, and the hub can tell them apart: this helper writes an explicit null
// for the environment variable calls, while the port and container bodies leave the key out. The
// last argument of call is the project for new versions, assignments and port rules, and
// std::nullopt elsewhere. list_units and list_env_variables throw Error when the array they need
// is missing.
json version_or_null(const std::optional<uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// Sends a type update with its environment changes; the reply's new version.
uint64_t send_type_update(const HubClient& c, const char* method, json body, const EnvChanges& env,
                          const char* context) {
  // Empty change sets leave their keys out, so a request without environment changes carries only
  // the type fields. With one variable to set and none to unset, only set_env is added.
  if (!env.set.empty()) body["set_env"] = env.set;
  if (!env.unset.empty()) body["unset_env"] = env.unset;
  // The body came in by value, so it could be extended above and is moved out here without
  // touching the caller's data; it must not be read after this line.
  json reply = c.call(method, std::move(body), std::nullopt);
  return vavizeduzi::json_get_u64(reply, "/new_version", context);
}

}  // namespace

std::vector<vavizeduzi::HubClientUnit> list_units(const HubClient& c) {
  json reply = c.call("w_list_units", {{"proj_uuid", c.proj_uuid}}, std::nullopt);
  std::vector<vavizeduzi::HubClientUnit> units;
  // needed_array returns a reference into reply, so reply has to be a named local that outlives
  // the loop; passing the call's temporary result straight in would leave the loop reading freed
  // memory.
  for (const auto& e : needed_array(reply, "units", "Invalid response: missing units array")) {
    units.push_back(vavizeduzi::HubClientUnit::from_json(e));
  }
  return units;
}

// Hands back the reply unparsed, unlike list_units, so callers must check its members themselves.
json get_unit(const HubClient& c, const std::string& unit_uuid) {
  return c.call("w_get_unit", {{"unit_uuid", unit_uuid}}, std::nullopt);
}

void update_unit(const HubClient& c, const vavizeduzi::HubClientUnit& unit, const json& unit_type) {
  json body = unit.to_json();
  // Assigned after to_json, so the unit_type passed in wins over one already in the body;
  // operator[] adds the key when it is absent.
  body["unit_type"] = unit_type;
  c.call("w_update_unit", std::move(body), std::nullopt);
}

void set_version_tags(const HubClient& c, const std::string& unit_uuid, uint64_t version,
                      uint64_t version_tags) {
  c.call("w_update_unit_version_tags_for_version",
         {{"unit_uuid", unit_uuid}, {"version", version}, {"version_tags", version_tags}},
         std::nullopt);
}

json create_new_version(const HubClient& c, const Proj& proj, const std::string& unit_uuid) {
  return c.call("w_create_unit_new_version", {{"unit_uuid", unit_uuid}}, proj);
}

uint64_t update_container(const HubClient& c, const std::string& unit_uuid,
                          const std::string& version_tag, int provision_mode,
                          const std::optional<std::string>& registry, const EnvChanges& env) {
  json body = {
      {"unit_uuid", unit_uuid}, {"version_tag", version_tag}, {"provision_mode", provision_mode}};
  // Without a registry the key is left out altogether, not sent as null.
  if (registry) body["container_registry_uuid"] = *registry;
  return send_type_update(c, "w_update_container", std::move(body), env,
                          "Unable to update container");
}

uint64_t update_cmd(const HubClient& c, const std::string& unit_uuid, const std::string& cmd,
                    const EnvChanges& env) {
  // The nested braces become a JSON object because nlohmann::json reads a list of pairs that start
  // with strings as one.
  return send_type_update(c, "w_update_cmd", {{"unit_uuid", unit_uuid}, {"cmd", cmd}}, env,
                          "Unable to update command");
}

uint64_t update_vm(const HubClient& c, const std::string& unit_uuid, const VmImage& vm,
                   const EnvChanges& env) {
  // The checksum key is "sha" here but "sha256sum" in create_unit, so the two bodies cannot share
  // one builder as they stand.
  json body = {{"unit_uuid", unit_uuid},
               {"image", vm.image},
               {"memory_gb", vm.memory_gb},
               {"vcpus", vm.vcpus},
               {"sha", vm.sha256sum}};
  return send_type_update(c, "w_update_vm", std::move(body), env, "Unable to update VM");
}

void set_env_variables(const HubClient& c, const std::string& unit_uuid,
                       const std::vector<std::pair<std::string, std::string>>& variables,
                       const std::optional<uint64_t>& unit_version) {
  json vars = json::array();
  // Builds an array of objects, not a map: A=1 and B=2 become
  // [{"name":"A","value":"1"},{"name":"B","value":"2"}]. Order and repeated names are passed on as
  // given.
  for (const auto& [k, v] : variables) vars.push_back({{"name", k}, {"value", v}});
  c.call("w_set_env_variables",
         {{"unit_uuid", unit_uuid},
          {"variables", vars},
          {"unit_version", version_or_null(unit_version)}},
         std::nullopt);
}

void unset_env_variables(const HubClient& c, const std::string& unit_uuid,
                         const std::vector<std::string>& names,
                         const std::optional<uint64_t>& unit_version) {
  json vars = json::array();
  // Same array-of-objects shape as in set_env_variables, with the value left out.
  for (const auto& n : names) vars.push_back({{"name", n}});
  c.call("w_unset_env_variables",
         {{"unit_uuid", unit_uuid},
          {"variables", vars},
          {"unit_version", version_or_null(unit_version)}},
         std::nullopt);
}

std::vector<vavizeduzi::HubUnitEnvVariables> list_env_variables(
    const HubClient& c, const std::string& unit_uuid, const std::optional<uint64_t>& unit_version) {
  json reply = c.call("w_list_env_variables",
                      {{"unit_uuid", unit_uuid}, {"unit_version", version_or_null(unit_version)}},
                      std::nullopt);
  // The contains test must come before operator[], which on a non-const object would insert a null
  // member for a missing key and so hide the difference between the two errors.
  if (!reply.is_object() || !reply.contains("unit_env_variables"))
    throw Error("Missing 'unit_env_variables' field");
  if (!reply["unit_env_variables"].is_array())
    throw Error("'unit_env_variables' should be an array");
  // Copies the elements out of the JSON array because list_from_json is given a vector; an empty
  // array passes through as an empty vector.
  std::vector<json> elements(reply["unit_env_variables"].begin(),
                             reply["unit_env_variables"].end());
  return vavizeduzi::HubUnitEnvVariables::list_from_json(elements);
}

std::string create_unit(const HubClient& c, const NewUnit& u) {
  // The four VM keys start as null so that they are present for units without a VM too; they are
  // overwritten below when u.vm is set.
  json body = {{"unit_name", u.name},
               {"unit_descr", u.descr},
               {"unit_type", u.type},
               {"run_as", u.run_as},
               {"node_cnt", u.node_cnt},
               {"scale", u.scale},
               {"cluster_cnt", u.cluster_cnt},
               {"cmd", vavizeduzi::json_opt(u.cmd)},
               {"container_registry_uuid", vavizeduzi::json_opt(u.container_registry_uuid)},
               {"container_image", vavizeduzi::json_opt(u.container_image)},
               {"vm_image", nullptr},
               {"vm_memory_gb", nullptr},
               {"vm_vcpus", nullptr},
               {"sha256sum", nullptr}};
  // Unlike the VM keys, provision_mode is absent from the body when unset.
  if (u.provision_mode) body["provision_mode"] = *u.provision_mode;
  if (u.vm) {
    body["vm_image"] = u.vm->image;
    body["vm_memory_gb"] = u.vm->memory_gb;
    body["vm_vcpus"] = u.vm->vcpus;
    body["sha256sum"] = u.vm->sha256sum;
  }
  json reply = c.call("w_create_unit", std::move(body), std::nullopt);
  return vavizeduzi::json_get_string(reply, "/unit_uuid", "Could not parse reply");
}

void assign_units(const HubClient& c, const Proj& proj, const std::string& workload_uuid,
                  const std::vector<std::string>& unit_uuids, bool assign) {
  // Both directions take the same body, so the flag only picks the method name; the vector of
  // UUIDs becomes a JSON array.
  c.call(assign ? "w_assign_unit" : "w_unassign_unit",
         {{"workload_uuid", workload_uuid}, {"unit_uuids", unit_uuids}}, proj);
}

void set_web_access(const HubClient& c, const std::string& unit_uuid,
                    const vavizeduzi::HubWebAccess& w) {
  json body = w.to_json();
  // Set after to_json so that the unit named by the caller is the one addressed, whatever the
  // record itself holds.
  body["unit_uuid"] = unit_uuid;
  c.call("w_set_web_access", std::move(body), std::nullopt);
}

std::optional<vavizeduzi::HubWebAccess> get_web_access(const HubClient& c,
                                                       const std::string& unit_uuid) {
  json reply = c.call("w_get_web_access", {{"unit_uuid", unit_uuid}}, std::nullopt);
  // A hub reports a unit without web access as "web_access": null.
  bool none = reply.is_object() && !reply.contains("hostname") && reply.contains("web_access") &&
              reply["web_access"].is_null();
  // {"web_access": null} ends here as an empty optional. A reply with a hostname, or one that is
  // not an object, goes on to client_from_json.
  if (none) return std::nullopt;
  return vavizeduzi::HubWebAccess::client_from_json(reply);
}

namespace {

json port_body(const std::string& unit_uuid, const std::optional<uint64_t>& unit_version) {
  json body = {{"unit_uuid", unit_uuid}};
  // An unset version leaves the key out, where the environment variable calls send null.
  if (unit_version) body["unit_version"] = *unit_version;
  return body;
}

json port_listing_body(const std::string& unit_uuid, const std::optional<uint64_t>& unit_version,
                       const std::optional<uint64_t>& replicas) {
  // Extends port_body, so the version is handled the same way in listing, preview and adding.
  json body = port_body(unit_uuid, unit_version);
  if (replicas) body["replicas"] = *replicas;
  return body;
}

}  // namespace

json add_unit_port(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                   const std::optional<uint64_t>& unit_version, const PortRule& rule) {
  json body = port_body(unit_uuid, unit_version);
  body["internal_port"] = rule.internal_port;
  body["external_base_port"] = rule.external_base_port;
  body["stride"] = rule.stride;
  body["protocol"] = rule.protocol;
  return c.call("w_add_unit_port", std::move(body), proj);
}

void delete_unit_port(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                      uint64_t rule_id) {
  // The rule is picked by its id, so no version is given and the body holds just unit_uuid and id.
  json body = port_body(unit_uuid, std::nullopt);
  body["id"] = rule_id;
  c.call("w_delete_unit_port", std::move(body), proj);
}

json list_unit_ports(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                     const std::optional<uint64_t>& unit_version,
                     const std::optional<uint64_t>& replicas) {
  return c.call("w_list_unit_ports", port_listing_body(unit_uuid, unit_version, replicas), proj);
}

json preview_unit_ports(const HubClient& c, const Proj& proj, const std::string& unit_uuid,
                        const std::optional<uint64_t>& unit_version,
                        const std::optional<uint64_t>& replicas) {
  // Takes the same body as list_unit_ports; only the method name differs, so a change to
  // port_listing_body affects both.
  return c.call("w_preview_unit_ports", port_listing_body(unit_uuid, unit_version, replicas), proj);
}

}  // namespace quarlohubctl::hub_client_unit
