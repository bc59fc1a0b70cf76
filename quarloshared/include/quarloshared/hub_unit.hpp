#pragma once
// Units as the hub describes them, the type-specific details the workload
// runtime reads from them, one scheduled instance of a unit, and the names
// instances carry.
//
// The records hold secrets (registry passwords, TLS private keys, credentials
// inside URLs, environment values); their text() forms leave them out and are
// the only forms that may be logged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarloshared/unit_kinds.hpp"
#include "vavizeduzi/unit_records.hpp"
#include "vavizeduzi/url_redact.hpp"

namespace quarloshared {

inline constexpr uint64_t kHubUnitWeight = 100;
inline constexpr uint64_t kDynUnitWeight = 1;
inline constexpr std::string_view kDynUnitPrefix = "dyn-";

// True when the unit UUID begins with "dyn-".
bool is_dyn_unit_uuid(std::string_view unit_uuid);

using vavizeduzi::HubWebAccess;

struct HubUnitContainer {
  std::string image;
  std::optional<std::string> mount_persistent;
  std::optional<std::string> mount_shared;
  std::string registry_method;
  std::string registry_url;
  std::optional<std::string> registry_user;
  std::optional<std::string> registry_passwd;

  // Throws "missing name" without /image, else the getter's message.
  static HubUnitContainer from_json(const nlohmann::json& v);
  // Debug form without the password and without credentials inside the URL.
  std::string text() const;
  bool operator==(const HubUnitContainer&) const = default;
};

struct HubUnitVirualMachine {
  std::string image;
  uint64_t memory_gb = 0;
  uint8_t vcpus = 0;
  uint8_t upgrade_strategy = 0;
  std::string sha256sum;

  // Throws "missing name" without /image, else the getter's message.
  static HubUnitVirualMachine from_json(const nlohmann::json& v);
  nlohmann::json serialize() const;
  bool operator==(const HubUnitVirualMachine&) const = default;
};

struct HubUnitCmd {
  std::string cmd;
  // Throws "missing cmd".
  static HubUnitCmd from_json(const nlohmann::json& v);
  bool operator==(const HubUnitCmd&) const = default;
};

struct HubUnit {
  std::string unit_uuid;  // canonical UUID text, or "dyn-" and one
  std::string unit_name;
  UnitType unit_type = UnitType::None;
  uint64_t version = 0;
  uint64_t per_cluster_cnt = 0;
  uint64_t per_node_cnt = 0;
  std::optional<std::string> run_as;
  std::optional<std::string> description;
  uint64_t required_placement_tags = 0;
  uint64_t desired_placement_tags = 0;
  std::optional<HubWebAccess> web_access;
  nlohmann::json details;  // held as received
  std::optional<std::map<std::string, std::string>> unit_env_vars;
  uint64_t mem_mul = kHubUnitWeight;
  uint64_t cpu_mul = kHubUnitWeight;
  uint64_t load1_mul = kHubUnitWeight;

  // The hub form. Throws vavizeduzi::Error "HubUnit::from_json: {pointer} not
  // found", "Failed to parse unit_env_vars: {}", the web access reader's
  // error, or a refusal of a unit_uuid that is neither a canonical UUID nor
  // "dyn-" followed by one.
  static HubUnit from_json(const nlohmann::json& v);
  // The hub form; leaves out the placement tags and the weights.
  nlohmann::json to_json() const;
  // The field-name form of a node's unit listing.
  nlohmann::json serialize() const;

  // A unit the node created itself: "dyn-{uuid v4}" unless `uuid` is given,
  // one cluster instance, weights 1.
  static HubUnit new_dynamic(std::optional<std::string> uuid, std::string name, UnitType type,
                             uint64_t version, nlohmann::json details);

  // Debug form: secrets in details, web access and environment left out.
  std::string text() const;
  bool operator==(const HubUnit&) const = default;
};

struct RuntimeUnit {
  HubUnit unit;
  uint64_t instance = 0;
  uint8_t node_index = 0;
  bool images_on_shared = false;

  // HubUnit::from_json on the whole value, then /instance, /node_index and
  // /images_on_shared under the context "RuntimeUnit::from_json".
  static RuntimeUnit from_json(const nlohmann::json& v);
  // The unit's hub form plus instance, node_index and images_on_shared: the
  // record schedule_unit carries.
  nlohmann::json to_json() const;
  bool operator==(const RuntimeUnit&) const = default;
};

// "{unit_uuid}-i{instance}v{version}": the instance's container, process or VM name.
std::string workload_instance_name(const RuntimeUnit& ru);
std::string workload_instance_name_of(std::string_view unit_uuid, uint64_t instance,
                                      uint64_t version);
// "localhost/{unit_uuid}:i{instance}v{version}".
std::string local_image_tag(const RuntimeUnit& ru);
// "{unit_uuid}/{unit_type number}": the mesh id of every instance of a unit.
std::string join_with_slash(const RuntimeUnit& ru);

using vavizeduzi::redact_url_credentials;
// A copy of a JSON value whose secret-looking members (passwords, keys,
// tokens, secrets) are replaced by "<redacted>" and whose strings have URL
// credentials removed.
nlohmann::json redact_json_secrets(const nlohmann::json& v);

}  // namespace quarloshared
