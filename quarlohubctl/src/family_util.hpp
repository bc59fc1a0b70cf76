#pragma once
// Small pieces the node, cluster, unit and workload handlers share.

#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarlohubctl/cli.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_client.hpp"
#include "vavizeduzi/json_out.hpp"

namespace quarlohubctl::family {

using nlohmann::json;

inline Proj project_of(const HubClient& c) {
  return c.proj_uuid;
}

// A required argument the definition guarantees.
inline std::string need(const Matches& m, const std::string& id) {
  auto v = m.get_one(id);
  if (!v) throw vavizeduzi::Error(id + " is required");
  return *v;
}
inline uint64_t need_u64(const Matches& m, const std::string& id) {
  auto v = m.get_u64(id);
  if (!v) throw vavizeduzi::Error(id + " is required");
  return *v;
}
inline bool need_bool(const Matches& m, const std::string& id) {
  auto v = m.get_bool(id);
  if (!v) throw vavizeduzi::Error(id + " is required");
  return *v;
}

inline const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// An address in its standard text: dotted decimal, or RFC 5952 for IPv6.
// Refuses anything else with "invalid IP address syntax".
std::string parse_ip_address(std::string_view text);

}  // namespace quarlohubctl::family
