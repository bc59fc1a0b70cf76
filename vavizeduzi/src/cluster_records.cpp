// The hub's node and cluster objects read from and written to JSON.

#include "vavizeduzi/cluster_records.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_opt.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace vavizeduzi {

using nlohmann::json;

// node_index is the only member read as optional, so a node without one is still accepted and is
// ordered by the cluster reader.
HubClientNode HubClientNode::from_json(const json& v) {
  constexpr const char* ctx = "HubClientNode::from_json";
  HubClientNode n;
  n.frontend_ips = json_get_string_array(v, "/frontend_ips", ctx);
  n.backend_ips = json_get_string_array(v, "/backend_ips", ctx);
  n.node_uuid = json_get_string(v, "/node_uuid", ctx);
  n.node_name = json_get_string(v, "/node_name", ctx);
  n.node_descr = json_get_string(v, "/node_descr", ctx);
  n.node_index = json_get_opt_u8(v, "/node_index");
  return n;
}

json HubClientNode::to_json() const {
  return {{"node_uuid", node_uuid},       {"node_index", json_opt(node_index)},
          {"node_name", node_name},       {"node_descr", node_descr},
          {"frontend_ips", frontend_ips}, {"backend_ips", backend_ips}};
}

// Needs a nodes array and throws Error without one, though an empty array is accepted. The nodes
// end up sorted by index whatever order the JSON had.
HubClientCluster HubClientCluster::from_json(const json& v) {
  constexpr const char* ctx = "HubClientCluster::from_json";
  // The object and contains() tests come first because operator[] on a const json must not be used
  // with a missing key.
  const json* nodes = v.is_object() && v.contains("nodes") ? &v["nodes"] : nullptr;
  if (nodes == nullptr || !nodes->is_array()) throw Error(std::string(ctx) + ": /nodes not found");
  HubClientCluster c;
  for (const auto& e : *nodes) c.nodes.push_back(HubClientNode::from_json(e));
  // Indexes 2, none and 0 come out as none, 0, 2. The stable sort keeps the incoming order among
  // nodes with equal or missing indexes, so repeated reads of the same JSON give the same list.
  std::stable_sort(c.nodes.begin(), c.nodes.end(),
                   [](const HubClientNode& a, const HubClientNode& b) {
                     return a.node_index < b.node_index;  // nullopt orders first
                   });
  c.cluster_uuid = json_get_string(v, "/cluster_uuid", ctx);
  c.cluster_name = json_get_string(v, "/cluster_name", ctx);
  c.cluster_descr = json_get_string(v, "/cluster_descr", ctx);
  c.cluster_tz = json_get_string(v, "/cluster_tz", ctx);
  c.images_on_shared = json_get_bool(v, "/images_on_shared", ctx);
  return c;
}

json HubClientCluster::to_json() const {
  json ns = json::array();
  for (const auto& n : nodes) ns.push_back(n.to_json());
  return {{"cluster_name", cluster_name},         {"cluster_descr", cluster_descr},
          {"cluster_uuid", cluster_uuid},         {"cluster_tz", cluster_tz},
          {"images_on_shared", images_on_shared}, {"nodes", std::move(ns)}};
}

namespace {

// The members both readers take as they come, none when absent or of another type.
void read_optional_members(const json& v, ClusterDefaultWebAccess& w) {
  w.ssl_cert = json_get_opt_string(v, "/ssl_cert");
  w.ssl_key = json_get_opt_string(v, "/ssl_key");
  w.default_tgt_ip = json_get_opt_string(v, "/default_tgt_ip");
  w.default_tgt_port = json_get_opt_u16(v, "/default_tgt_port");
}

}  // namespace

// The stricter of the two readers on ports: an HTTPS port is required in every case, an HTTP port
// only when allow_http is true. With allow_http false and no http_port the record is accepted and
// http_port stays empty. The client limits are read as 64-bit numbers here, against 16-bit in
// client_from_json().
ClusterDefaultWebAccess ClusterDefaultWebAccess::from_json(const json& v) {
  constexpr std::string_view ctx = "ClusterDefaultWebAccess::from_json";
  ClusterDefaultWebAccess w;
  w.allow_http = json_get_bool(v, "/allow_http", "CusterDefaultWebAccess::from_json");
  w.http_port = json_get_opt_u16(v, "/http_port");
  auto https = json_get_opt_u16(v, "/https_port");
  if (!https) throw Error("No Port Defined in ClusterDefaultWebAccess");
  w.https_port = *https;
  if (w.allow_http && !w.http_port) {
    throw Error(
        "No Port Defined in ClusterDefaultWebAccess: HTTP is allowed but no HTTP port specified");
  }
  w.http_client_max = json_get_u64(v, "/http_client_max", ctx);
  w.https_client_max = json_get_u64(v, "/https_client_max", ctx);
  read_optional_members(v, w);
  // The JSON holds a bool here but the field holds a number: true becomes 1, and false or an
  // absent member becomes 0, so after this reader the field is always set.
  w.default_tgt_is_ssl = json_get_opt_bool(v, "/default_tgt_is_ssl").value_or(false) ? 1 : 0;
  return w;
}

// Reads the form in which default_tgt_is_ssl is a small number, and keeps it empty when absent. A
// JSON null means there is no web access record and gives nullopt. http_port is read as a
// mandatory member even when HTTP is not allowed, unlike in from_json().
std::optional<ClusterDefaultWebAccess> ClusterDefaultWebAccess::client_from_json(const json& v) {
  constexpr const char* ctx = "ClusterDefaultWebAccess::from_json";
  if (v.is_null()) return std::nullopt;
  ClusterDefaultWebAccess w;
  w.allow_http = json_get_bool(v, "/allow_http", ctx);
  w.http_port = json_get_u16(v, "/http_port", ctx);
  w.https_port = json_get_u16(v, "/https_port", ctx);
  w.http_client_max = json_get_u16(v, "/http_client_max", ctx);
  w.https_client_max = json_get_u16(v, "/https_client_max", ctx);
  read_optional_members(v, w);
  w.default_tgt_is_ssl = json_get_opt_u8(v, "/default_tgt_is_ssl");
  return w;
}

// Writes default_tgt_is_ssl as the stored number, the form client_from_json() reads, where
// from_json() looks for a bool. The certificate and the private key go out in full, so use text()
// for anything meant for logs.
json ClusterDefaultWebAccess::to_json() const {
  return {{"allow_http", allow_http},
          {"http_port", json_opt(http_port)},
          {"https_port", https_port},
          {"http_client_max", http_client_max},
          {"https_client_max", https_client_max},
          {"ssl_cert", json_opt(ssl_cert)},
          {"ssl_key", json_opt(ssl_key)},
          {"default_tgt_ip", json_opt(default_tgt_ip)},
          {"default_tgt_port", json_opt(default_tgt_port)},
          {"default_tgt_is_ssl", json_opt(default_tgt_is_ssl)}};
}

// A printable form without the key material: the certificate appears only as its size, such as
// <1200 bytes>, and the key as <redacted>, while an absent one still shows as none. A new field
// holding a secret needs the same treatment here. default_tgt_is_ssl is printed through
// tgt_is_ssl() as a plain true or false, not as the optional number.
std::string ClusterDefaultWebAccess::text() const {
  auto opt_num = [](const std::optional<uint16_t>& n) {
    return n ? some(std::to_string(*n)) : std::string(kNone);
  };
  return debug_struct("ClusterDefaultWebAccess",
                      {{"allow_http", allow_http ? "true" : "false"},
                       {"http_port", opt_num(http_port)},
                       {"https_port", std::to_string(https_port)},
                       {"http_client_max", std::to_string(http_client_max)},
                       {"https_client_max", std::to_string(https_client_max)},
                       {"ssl_cert", ssl_cert ? some(fmt::format("<{} bytes>", ssl_cert->size()))
                                             : std::string(kNone)},
                       {"ssl_key", ssl_key ? some("<redacted>") : std::string(kNone)},
                       {"default_tgt_ip", debug_opt_str(default_tgt_ip)},
                       {"default_tgt_port", opt_num(default_tgt_port)},
                       {"default_tgt_is_ssl", tgt_is_ssl() ? "true" : "false"}});
}

}  // namespace vavizeduzi
