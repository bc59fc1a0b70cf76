#pragma once
// The hub's unit, unit web-access and environment-variable objects, and the
// helpers around variable arguments and version tags.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

// A unit's web access: how the mesh reaches the unit. The node and the
// operator client share this record; the node carries the hub's port as it
// comes, the client reads only ports that fit 16 bits.
struct HubWebAccess {
  std::string hostname;  // regular expression the mesh routes by
  std::optional<std::string> hostname_exclude;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  bool node_balancing = false;
  bool allow_http = false;
  uint64_t internal_port = 0;

  // The node's reader. Throws Error "HubWebAccess::from_json: {pointer} not found".
  static HubWebAccess from_json(const nlohmann::json& v);
  // The operator client's reader: nullopt for JSON null, and a port above
  // 65535 is refused like a missing one.
  static std::optional<HubWebAccess> client_from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
  nlohmann::json serialize() const { return to_json(); }
  // Debug form with the private key left out.
  std::string text() const;
  bool operator==(const HubWebAccess&) const = default;
};

struct HubClientUnit {
  std::string unit_uuid;
  std::string unit_descr;
  std::string unit_name;
  std::optional<std::string> run_as;
  // 1 command, 2 container, 3 virtual machine; anything else is kept as 0.
  uint8_t unit_type = 0;
  bool scale = false;
  uint64_t node_cnt = 0;
  uint64_t cluster_cnt = 0;
  std::optional<HubWebAccess> web_access;

  static HubClientUnit from_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

struct HubUnitEnvVariables {
  std::string variable_name;
  std::string variable_value;

  // nullopt for JSON null.
  static std::optional<HubUnitEnvVariables> from_json(const nlohmann::json& v);
  // Every element read in order, nulls left out.
  static std::vector<HubUnitEnvVariables> list_from_json(
      const std::vector<nlohmann::json>& elements);
  bool operator==(const HubUnitEnvVariables&) const = default;
};

// "KEY=VALUE" split at the first "="; both parts must be non-empty.
std::pair<std::string, std::string> parse_env_variable(std::string_view text);

struct VersionTag {
  // prod 1, dev 2, test 4, stage 8; trimmed and compared in lower case.
  static uint8_t parse(std::string_view text);
};

// The OR of the bit values of `names` as the hub's tag list ("version_tags")
// defines them, names compared in lower case.
uint64_t decode_version_tag_mask(const std::vector<std::string>& names,
                                 const nlohmann::json& reply);

// The reply with the entries of its "version_tags" list that have no usable
// name (missing, not a text, blank) removed.
nlohmann::json retain_named_version_tags(nlohmann::json reply);

}  // namespace vavizeduzi
