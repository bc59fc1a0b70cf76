// Hub units and their type-specific details read from JSON, with their printed
// forms (secrets redacted).

#include "quarloshared/hub_unit.hpp"

#include <cctype>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/planned_instance.hpp"
#include "quarloshared/uuid.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using vavizeduzi::debug_opt_str;
using vavizeduzi::debug_str;
using vavizeduzi::Error;
using vavizeduzi::json_get_bool;
using vavizeduzi::json_get_opt_bool;
using vavizeduzi::json_get_opt_string;
using vavizeduzi::json_get_opt_u64;
using vavizeduzi::json_get_string;
using vavizeduzi::json_get_u64;
using vavizeduzi::json_get_u8;

// Converts hub units, their container, virtual machine and command details, and their placed
// instances between JSON and C++ values, and derives the names built from them.
// HubUnit::from_json() checks the UUID and keeps details as raw JSON, which the detail types parse
// on their own. There are separate outputs: to_json() uses the keys that from_json() reads,
// serialize() uses other names for some of them, and text() is the printed form in which secrets
// are replaced. RuntimeUnit adds the placement to the unit's own JSON object, and the name
// functions combine UUID, instance, version or type.
constexpr std::string_view kRedacted = "<redacted>";

// An unset value becomes an explicit null, so the key stays in the output object.
json opt_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

// Only the fact that a secret is there, never its text.
std::string secret_presence(const std::optional<std::string>& s) {
  return s ? vavizeduzi::some(kRedacted) : std::string(vavizeduzi::kNone);
}

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::discarded:
      return "nothing";
    // The signed, unsigned and floating kinds all end here, so the message does not tell them
    // apart.
    default:
      return "a number";
  }
}

// Accepts all variables or none: the first value that is not a string throws, and numbers are not
// converted, so a value of 8080 without quotes is refused. The message names the variable and the
// kind of its value but does not print the value itself.
std::map<std::string, std::string> read_env_vars(const json& v) {
  if (!v.is_object()) {
    throw Error(fmt::format(
        "Failed to parse unit_env_vars: expected an object of strings, found {}", json_kind(v)));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) {
      throw Error(fmt::format("Failed to parse unit_env_vars: value of {} is {}, expected a string",
                              debug_str(name), json_kind(value)));
    }
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

// Matches fragments anywhere in the name and ignores case, so registry_passwd and SSL_KEY both
// hit. It errs towards hiding: a harmless name such as token_count is caught as well.
bool secret_member_name(std::string_view name) {
  std::string lower(name);
  // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7f
  // can be, hence the cast to unsigned char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"passw", "secret", "token", "ssl_key", "private", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string new_v4_uuid_text() {
  std::random_device rd;
  Uuid u;
  for (size_t i = 0; i < u.size(); i += 4) {
    // One 32-bit draw fills four bytes, lowest byte first, so the size of Uuid must be a multiple
    // of four or the inner loop would run past its end.
    uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) u[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // Puts version 4 in the high nibble and keeps the random low one: 0xab becomes 0x4b.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  // Sets the top two bits to binary 10, the standard UUID variant, and keeps the other six: 0xff
  // becomes 0xbf.
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_text(u);
}

}  // namespace

bool is_dyn_unit_uuid(std::string_view unit_uuid) {
  // substr() shortens the count to the text's length, so a text shorter than the prefix, even an
  // empty one, compares unequal and does not throw.
  return unit_uuid.substr(0, kDynUnitPrefix.size()) == kDynUnitPrefix;
}

// Returns a copy with the same structure and leaves v untouched. The recursion carries the member
// names down, so a secret is found at any depth of nested objects and arrays.
json redact_json_secrets(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, item] : v.items()) {
      // A secret member is replaced whole, even when it holds an object or array. Null is kept, so
      // the output still shows that no secret was set: a token of null stays null, while a token
      // of "x" becomes the redaction mark.
      out[k] =
          secret_member_name(k) && !item.is_null() ? json(kRedacted) : redact_json_secrets(item);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(redact_json_secrets(item));
    return out;
  }
  // A string under an ordinary name may still be a URL with a login in it, so each string goes
  // through the URL redaction.
  if (v.is_string()) return redact_url_credentials(v.get<std::string>());
  return v;
}

// ---- details

HubUnitContainer HubUnitContainer::from_json(const json& v) {
  constexpr std::string_view ctx = "HubUnitContainer::from_json";
  HubUnitContainer c;
  // The image is read as optional and then required here, so that its absence throws this
  // function's own message.
  auto image = json_get_opt_string(v, "/image");
  if (!image) throw Error("missing name");
  c.image = std::move(*image);
  c.mount_persistent = json_get_opt_string(v, "/mount_persistent");
  c.mount_shared = json_get_opt_string(v, "/mount_shared");
  c.registry_method = json_get_string(v, "/registry_method", ctx);
  c.registry_url = json_get_string(v, "/registry_url", ctx);
  c.registry_user = json_get_opt_string(v, "/registry_user");
  c.registry_passwd = json_get_opt_string(v, "/registry_passwd");
  return c;
}

std::string HubUnitContainer::text() const {
  // Both the image and the registry URL pass through the URL redaction, and the password shows
  // only whether it is set. A new secret field needs the same treatment here.
  return vavizeduzi::debug_struct(
      "HubUnitContainer", {{"image", debug_str(redact_url_credentials(image))},
                           {"mount_persistent", debug_opt_str(mount_persistent)},
                           {"mount_shared", debug_opt_str(mount_shared)},
                           {"registry_method", debug_str(registry_method)},
                           {"registry_url", debug_str(redact_url_credentials(registry_url))},
                           {"registry_user", debug_opt_str(registry_user)},
                           {"registry_passwd", secret_presence(registry_passwd)}});
}

HubUnitVirualMachine HubUnitVirualMachine::from_json(const json& v) {
  constexpr std::string_view ctx = "HubUnitVirualMachine::from_json";
  HubUnitVirualMachine m;
  auto image = json_get_opt_string(v, "/image");
  if (!image) throw Error("missing name");
  m.image = std::move(*image);
  m.memory_gb = json_get_u64(v, "/memory_gb", ctx);
  m.vcpus = json_get_u8(v, "/vcpus", ctx);
  m.upgrade_strategy = json_get_u8(v, "/upgrade_strategy", ctx);
  m.sha256sum = json_get_string(v, "/sha256sum", ctx);
  return m;
}

json HubUnitVirualMachine::serialize() const {
  return json{{"image", image},
              {"memory_gb", memory_gb},
              {"vcpus", vcpus},
              {"upgrade_strategy", upgrade_strategy},
              {"sha256sum", sha256sum}};
}

HubUnitCmd HubUnitCmd::from_json(const json& v) {
  auto cmd = json_get_opt_string(v, "/cmd");
  if (!cmd) throw Error("missing cmd");
  return HubUnitCmd{std::move(*cmd)};
}

// ---- HubUnit

HubUnit HubUnit::from_json(const json& v) {
  constexpr std::string_view ctx = "HubUnit::from_json";
  HubUnit u;
  // Read and checked before the other fields, so a unit with a malformed UUID is refused before
  // anything else in it is looked at.
  u.unit_uuid = json_get_string(v, "/unit_uuid", ctx);
  // The UUID names directories, containers and images on every node.
  if (!valid_unit_uuid_text(u.unit_uuid)) {
    throw Error(fmt::format("{}: /unit_uuid is not a unit uuid: {}", ctx, debug_str(u.unit_uuid)));
  }
  u.unit_name = json_get_string(v, "/unit_name", ctx);
  u.version = json_get_u64(v, "/unit_version", ctx);
  u.per_cluster_cnt = json_get_u64(v, "/per_cluster_cnt", ctx);
  u.per_node_cnt = json_get_u64(v, "/per_node_cnt", ctx);
  // A missing tag set becomes 0, the same value as a set with no bits.
  u.required_placement_tags = json_get_opt_u64(v, "/required_placement_tags").value_or(0);
  u.desired_placement_tags = json_get_opt_u64(v, "/desired_placement_tags").value_or(0);
  u.run_as = json_get_opt_string(v, "/run_as");
  u.unit_type = unit_type_from_number(json_get_u64(v, "/unit_type", ctx));
  if (v.is_object()) {
    // Copied without a look at its shape; an error inside details shows up when a detail type
    // parses it, not here.
    if (auto it = v.find("details"); it != v.end()) u.details = *it;
  }
  u.description = json_get_opt_string(v, "/description");
  if (v.is_object()) {
    // Null counts as absent here and for web_access below, which matches the null that to_json()
    // writes for an unset value. A null therefore reads back as unset and does not reach
    // read_env_vars(), which would throw on it.
    if (auto it = v.find("unit_env_vars"); it != v.end() && !it->is_null())
      u.unit_env_vars = read_env_vars(*it);
    if (auto it = v.find("web_access"); it != v.end() && !it->is_null())
      u.web_access = HubWebAccess::from_json(*it);
  }
  return u;
}

// The key names and the numeric unit_type must stay in step with from_json(). Environment values
// and details are written in full, so use text() for anything that is printed.
json HubUnit::to_json() const {
  json env = nullptr;
  if (unit_env_vars) env = json(*unit_env_vars);
  return json{{"unit_uuid", unit_uuid},
              {"unit_name", unit_name},
              {"unit_version", version},
              {"unit_type", static_cast<uint64_t>(unit_type)},
              {"per_cluster_cnt", per_cluster_cnt},
              {"per_node_cnt", per_node_cnt},
              {"run_as", opt_text(run_as)},
              {"description", opt_text(description)},
              {"details", details},
              {"web_access", web_access ? web_access->to_json() : json(nullptr)},
              {"unit_env_vars", env}};
}

json HubUnit::serialize() const {
  json env = nullptr;
  if (unit_env_vars) env = json(*unit_env_vars);
  // Here the version sits under "version" and the type is written as its name, whereas from_json()
  // looks for "unit_version" and a number, so this output cannot be read back by it.
  return json{{"unit_uuid", unit_uuid},
              {"unit_name", unit_name},
              {"unit_type", unit_type_name(unit_type)},
              {"version", version},
              {"per_cluster_cnt", per_cluster_cnt},
              {"per_node_cnt", per_node_cnt},
              {"run_as", opt_text(run_as)},
              {"description", opt_text(description)},
              {"required_placement_tags", required_placement_tags},
              {"desired_placement_tags", desired_placement_tags},
              {"web_access", web_access ? web_access->serialize() : json(nullptr)},
              {"details", details},
              {"unit_env_vars", env},
              {"mem_mul", mem_mul},
              {"cpu_mul", cpu_mul},
              {"load1_mul", load1_mul}};
}

HubUnit HubUnit::new_dynamic(std::optional<std::string> uuid, std::string name, UnitType type,
                             uint64_t version, json details) {
  HubUnit u;
  // A generated UUID carries the prefix that is_dyn_unit_uuid() looks for. One given by the caller
  // is used as it stands, so the caller must include the prefix if the unit is to be recognised as
  // dynamic.
  u.unit_uuid = uuid ? std::move(*uuid) : std::string(kDynUnitPrefix) + new_v4_uuid_text();
  u.unit_name = std::move(name);
  u.unit_type = type;
  u.version = version;
  u.details = std::move(details);
  // One instance for the whole cluster and none per node.
  u.per_cluster_cnt = 1;
  u.per_node_cnt = 0;
  u.mem_mul = u.cpu_mul = u.load1_mul = kDynUnitWeight;
  return u;
}

std::string HubUnit::text() const {
  std::string env(vavizeduzi::kNone);
  if (unit_env_vars) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Variable names are shown and each value is replaced, whatever the name, since any variable
    // may hold a secret.
    for (const auto& [k, _] : *unit_env_vars)
      entries.emplace_back(debug_str(k), std::string(kRedacted));
    env = vavizeduzi::some(vavizeduzi::debug_map(entries));
  }
  return vavizeduzi::debug_struct(
      "HubUnit", {{"unit_uuid", debug_str(unit_uuid)},
                  {"unit_name", debug_str(unit_name)},
                  {"unit_type", std::string(unit_type_name(unit_type))},
                  {"version", std::to_string(version)},
                  {"per_cluster_cnt", std::to_string(per_cluster_cnt)},
                  {"per_node_cnt", std::to_string(per_node_cnt)},
                  {"run_as", debug_opt_str(run_as)},
                  {"description", debug_opt_str(description)},
                  {"required_placement_tags", std::to_string(required_placement_tags)},
                  {"desired_placement_tags", std::to_string(desired_placement_tags)},
                  {"web_access", web_access ? vavizeduzi::some(web_access->text())
                                            : std::string(vavizeduzi::kNone)},
                  {"details", redact_json_secrets(details).dump()},
                  {"unit_env_vars", env},
                  {"mem_mul", std::to_string(mem_mul)},
                  {"cpu_mul", std::to_string(cpu_mul)},
                  {"load1_mul", std::to_string(load1_mul)}});
}

// ---- RuntimeUnit

RuntimeUnit RuntimeUnit::from_json(const json& v) {
  constexpr std::string_view ctx = "RuntimeUnit::from_json";
  RuntimeUnit r;
  // The unit's fields and the placement fields lie side by side in one flat object, so the same v
  // is read twice. The placement keys must therefore differ from the unit's keys.
  r.unit = HubUnit::from_json(v);
  r.instance = json_get_u64(v, "/instance", ctx);
  r.node_index = json_get_u8(v, "/node_index", ctx);
  r.images_on_shared = json_get_bool(v, "/images_on_shared", ctx);
  return r;
}

json RuntimeUnit::to_json() const {
  json v = unit.to_json();
  vavizeduzi::json_set_u64(v, "instance", instance);
  vavizeduzi::json_set_u8(v, "node_index", node_index);
  vavizeduzi::json_set_bool(v, "images_on_shared", images_on_shared);
  return v;
}

// ---- names

std::string workload_instance_name_of(std::string_view unit_uuid, uint64_t instance,
                                      uint64_t version) {
  // For unit u1, instance 2, version 5 this gives u1-i2v5. The letters keep the two numbers apart,
  // so instance 1 version 23 (i1v23) and instance 12 version 3 (i12v3) differ.
  return fmt::format("{}-i{}v{}", unit_uuid, instance, version);
}

std::string workload_instance_name(const RuntimeUnit& ru) {
  return workload_instance_name_of(ru.unit.unit_uuid, ru.instance, ru.unit.version);
}

std::string local_image_tag(const RuntimeUnit& ru) {
  // The same numbers as in the instance name, but placed after a colon as the image tag:
  // localhost/u1:i2v5.
  return fmt::format("localhost/{}:i{}v{}", ru.unit.unit_uuid, ru.instance, ru.unit.version);
}

namespace {
std::string mesh_id(const HubUnit& unit) {
  // Instance and version are left out, so all instances of a unit share one id, which
  // MeshMap::build() relies on to gather them in one entry. A unit u1 whose type has number 3
  // gives u1/3.
  return fmt::format("{}/{}", unit.unit_uuid, static_cast<uint64_t>(unit.unit_type));
}
}  // namespace

std::string join_with_slash(const RuntimeUnit& ru) {
  return mesh_id(ru.unit);
}

std::string join_with_slash(const PlannedInstance& planned) {
  // The planned instance must point to a unit; the pointer is followed without a test.
  return mesh_id(*planned.unit);
}

}  // namespace quarloshared
