// The hub's unit, web-access and environment-variable objects read from and
// written to JSON.

#include "vavizeduzi/unit_records.hpp"

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace vavizeduzi {

using nlohmann::json;

HubWebAccess HubWebAccess::from_json(const json& v) {
  constexpr const char* ctx = "HubWebAccess::from_json";
  HubWebAccess w;
  w.hostname = json_get_string(v, "/hostname", ctx);
  w.hostname_exclude = json_get_opt_string(v, "/hostname_exclude");
  w.ssl_cert = json_get_opt_string(v, "/ssl_cert");
  w.ssl_key = json_get_opt_string(v, "/ssl_key");
  w.node_balancing = json_get_bool(v, "/node_balancing", ctx);
  w.allow_http = json_get_bool(v, "/allow_http", ctx);
  // Read as 64 bits, so the 16-bit limit is not applied here; client_from_json adds it.
  w.internal_port = json_get_u64(v, "/internal_port", ctx);
  return w;
}

// A JSON null means no web access and gives nullopt; every other value goes through from_json, so
// its errors keep that function's name.
std::optional<HubWebAccess> HubWebAccess::client_from_json(const json& v) {
  if (v.is_null()) return std::nullopt;
  HubWebAccess w = from_json(v);
  // The port is read last, so the 16-bit check keeps the reader's first error.
  json_get_u16(v, "/internal_port", "HubWebAccess::from_json");
  return w;
}

json HubWebAccess::to_json() const {
  return {{"hostname", hostname},
          {"hostname_exclude", json_opt(hostname_exclude)},
          {"ssl_cert", json_opt(ssl_cert)},
          {"ssl_key", json_opt(ssl_key)},
          {"node_balancing", node_balancing},
          {"allow_http", allow_http},
          {"internal_port", internal_port}};
}

// The certificate is shown only by its length and the key only as present or absent, so neither
// one's content appears in the text.
std::string HubWebAccess::text() const {
  return debug_struct("HubWebAccess",
                      {{"hostname", debug_str(hostname)},
                       {"hostname_exclude", debug_opt_str(hostname_exclude)},
                       {"ssl_cert", ssl_cert ? some(fmt::format("<{} bytes>", ssl_cert->size()))
                                             : std::string(kNone)},
                       {"ssl_key", ssl_key ? some("<redacted>") : std::string(kNone)},
                       {"node_balancing", node_balancing ? "true" : "false"},
                       {"allow_http", allow_http ? "true" : "false"},
                       {"internal_port", std::to_string(internal_port)}});
}

HubClientUnit HubClientUnit::from_json(const json& v) {
  constexpr const char* ctx = "HubClientUnit::from_json";
  HubClientUnit u;
  u.unit_uuid = json_get_string(v, "/unit_uuid", ctx);
  u.unit_descr = json_get_string(v, "/unit_descr", ctx);
  u.unit_name = json_get_string(v, "/unit_name", ctx);
  u.run_as = json_get_opt_string(v, "/run_as");
  uint64_t type = json_get_u64(v, "/unit_type", ctx);
  // The range test runs on the 64-bit value before the cast, so 257 becomes 0 instead of wrapping
  // round to 1. Values outside 1 to 3 are stored as 0, not refused.
  u.unit_type = type >= 1 && type <= 3 ? static_cast<uint8_t>(type) : 0;
  u.scale = json_get_bool(v, "/scale", ctx);
  u.node_cnt = json_get_u64(v, "/node_cnt", ctx);
  u.cluster_cnt = json_get_u64(v, "/cluster_cnt", ctx);
  // A missing key and a null both leave web_access empty: the key is tested here and null in
  // client_from_json. The contains test is needed because operator[] on a const json object
  // requires the key to exist.
  if (v.is_object() && v.contains("web_access")) {
    u.web_access = HubWebAccess::client_from_json(v["web_access"]);
  }
  return u;
}

// An empty web_access is written as an explicit null, which from_json reads back as empty.
json HubClientUnit::to_json() const {
  return {{"unit_uuid", unit_uuid},
          {"unit_name", unit_name},
          {"unit_descr", unit_descr},
          {"unit_type", unit_type},
          {"run_as", json_opt(run_as)},
          {"node_cnt", node_cnt},
          {"scale", scale},
          {"cluster_cnt", cluster_cnt},
          {"web_access", web_access ? web_access->to_json() : json(nullptr)}};
}

std::optional<HubUnitEnvVariables> HubUnitEnvVariables::from_json(const json& v) {
  constexpr const char* ctx = "HubUnitEnvVariables::from_json";
  if (v.is_null()) return std::nullopt;
  HubUnitEnvVariables e;
  e.variable_name = json_get_string(v, "/variable_name", ctx);
  e.variable_value = json_get_string(v, "/variable_value", ctx);
  return e;
}

// Null elements are skipped, so the result can be shorter than the input; the order of the others
// is kept.
std::vector<HubUnitEnvVariables> HubUnitEnvVariables::list_from_json(
    const std::vector<json>& elements) {
  std::vector<HubUnitEnvVariables> out;
  for (const auto& e : elements) {
    if (auto v = from_json(e)) out.push_back(std::move(*v));
  }
  return out;
}

// Splits at the first '=', so later ones stay in the value: "A=b=c" gives "A" and "b=c". Both
// sides must be non-empty, so "A=" and "=b" are refused.
std::pair<std::string, std::string> parse_env_variable(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    throw Error(fmt::format("Invalid variable format '{}'. Expected KEY=VALUE", text));
  }
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

// Each tag is a bit of its own, so results can be combined with OR: prod and test give 1 | 4 = 5.
// The error quotes the trimmed, lower-case form, not the text as given.
uint8_t VersionTag::parse(std::string_view text) {
  std::string t = unicode_lower(trim_ws(text));
  if (t == "prod") return 1;
  if (t == "dev") return 2;
  if (t == "test") return 4;
  if (t == "stage") return 8;
  throw Error("Unknown version tag: " + t);
}

// Takes the bit values from the reply's version_tags array, not from the fixed numbers in
// VersionTag::parse. Repeated names change nothing because the bits are OR-ed. An empty name list
// gives 0, but the definitions must still be an array.
uint64_t decode_version_tag_mask(const std::vector<std::string>& names, const json& reply) {
  const json* defs =
      reply.is_object() && reply.contains("version_tags") ? &reply["version_tags"] : nullptr;
  if (defs == nullptr || !defs->is_array()) throw Error("Invalid tag definitions");
  uint64_t mask = 0;
  for (const auto& name : names) {
    std::string want = unicode_lower(name);
    // Points into reply, so nothing is copied. The first definition whose name matches without
    // regard to case wins, and entries that yield no name are passed over.
    const json* found = nullptr;
    for (const auto& d : *defs) {
      auto n = json_get_opt_string(d, "/version_tag_name");
      if (n && unicode_lower(*n) == want) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) throw Error("Unknown tag: " + name);
    auto bit = json_get_opt_u64(*found, "/bit_value");
    if (!bit) throw Error("Invalid bit value for tag: " + name);
    mask |= *bit;
  }
  return mask;
}

// Takes the reply by value so that entries can be moved out of it and its other fields handed back
// as they were. A reply without a version_tags array is returned unchanged.
json retain_named_version_tags(json reply) {
  if (!reply.is_object() || !reply.contains("version_tags") || !reply["version_tags"].is_array())
    return reply;
  json kept = json::array();
  for (auto& e : reply["version_tags"]) {
    auto n = json_get_opt_string(e, "/version_tag_name");
    // The move leaves a null behind in the old array, which does not matter because the whole
    // array is replaced after the loop.
    if (n && !trim_ws(*n).empty()) kept.push_back(std::move(e));
  }
  reply["version_tags"] = std::move(kept);
  return reply;
}

}  // namespace vavizeduzi
