// The hub's cluster-wide records read from JSON and printed: the default web
// access, the container settings and the managed devices.

#include "quarloshared/cluster_settings.hpp"

#include <array>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using vavizeduzi::Error;

std::string json_value_desc(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", vavizeduzi::debug_str(v.get<std::string>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    default:
      return fmt::format("integer `{}`", v.dump());
  }
}

constexpr std::array<std::string_view, 5> kDeviceFields = {
    "managed_device_uuid", "managed_device_name", "managed_device_type", "mac_address",
    "cluster_uuid"};

}  // namespace

ClusterDefaultWebAccess ClusterDefaultWebAccess::from_json(const json& v) {
  constexpr std::string_view ctx = "ClusterDefaultWebAccess::from_json";
  ClusterDefaultWebAccess w;
  w.allow_http = vavizeduzi::json_get_bool(v, "/allow_http", "CusterDefaultWebAccess::from_json");
  w.http_port = vavizeduzi::json_get_opt_u16(v, "/http_port");
  auto https = vavizeduzi::json_get_opt_u16(v, "/https_port");
  if (!https) throw Error("No Port Defined in ClusterDefaultWebAccess");
  w.https_port = *https;
  if (w.allow_http && !w.http_port) {
    throw Error(
        "No Port Defined in ClusterDefaultWebAccess: HTTP is allowed but no HTTP port specified");
  }
  w.http_client_max = vavizeduzi::json_get_u64(v, "/http_client_max", ctx);
  w.https_client_max = vavizeduzi::json_get_u64(v, "/https_client_max", ctx);
  w.ssl_cert = vavizeduzi::json_get_opt_string(v, "/ssl_cert");
  w.ssl_key = vavizeduzi::json_get_opt_string(v, "/ssl_key");
  w.default_tgt_ip = vavizeduzi::json_get_opt_string(v, "/default_tgt_ip");
  w.default_tgt_port = vavizeduzi::json_get_opt_u16(v, "/default_tgt_port");
  w.default_tgt_is_ssl = vavizeduzi::json_get_opt_bool(v, "/default_tgt_is_ssl").value_or(false);
  return w;
}

std::string ClusterDefaultWebAccess::text() const {
  auto opt_num = [](const std::optional<uint16_t>& n) {
    return n ? vavizeduzi::some(std::to_string(*n)) : std::string(vavizeduzi::kNone);
  };
  return vavizeduzi::debug_struct(
      "ClusterDefaultWebAccess",
      {{"allow_http", allow_http ? "true" : "false"},
       {"http_port", opt_num(http_port)},
       {"https_port", std::to_string(https_port)},
       {"http_client_max", std::to_string(http_client_max)},
       {"https_client_max", std::to_string(https_client_max)},
       {"ssl_cert", ssl_cert ? vavizeduzi::some(fmt::format("<{} bytes>", ssl_cert->size()))
                             : std::string(vavizeduzi::kNone)},
       {"ssl_key", ssl_key ? vavizeduzi::some("<redacted>") : std::string(vavizeduzi::kNone)},
       {"default_tgt_ip", vavizeduzi::debug_opt_str(default_tgt_ip)},
       {"default_tgt_port", opt_num(default_tgt_port)},
       {"default_tgt_is_ssl", default_tgt_is_ssl ? "true" : "false"}});
}

ClusterContainerCfg ClusterContainerCfg::from_json(const json& v) {
  return ClusterContainerCfg{
      vavizeduzi::json_get_bool(v, "/images_on_shared", "ClusterContainerCfg::from_json")};
}

ManagedDevice ManagedDevice::deserialize(const json& v) {
  std::array<std::string, 5> f;
  if (v.is_object()) {
    for (size_t i = 0; i < kDeviceFields.size(); ++i) {
      auto it = v.find(std::string(kDeviceFields[i]));
      if (it == v.end()) throw Error(fmt::format("missing field `{}`", kDeviceFields[i]));
      if (!it->is_string())
        throw Error(fmt::format("invalid type: {}, expected a string", json_value_desc(*it)));
      f[i] = it->get<std::string>();
    }
  } else if (v.is_array()) {
    if (v.size() != kDeviceFields.size()) {
      throw Error(fmt::format("invalid length {}, expected struct ManagedDevice with 5 elements",
                              v.size()));
    }
    for (size_t i = 0; i < kDeviceFields.size(); ++i) {
      if (!v[i].is_string())
        throw Error(fmt::format("invalid type: {}, expected a string", json_value_desc(v[i])));
      f[i] = v[i].get<std::string>();
    }
  } else {
    throw Error(fmt::format("invalid type: {}, expected struct ManagedDevice", json_value_desc(v)));
  }
  return ManagedDevice{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]),
                       std::move(f[4])};
}

}  // namespace quarloshared
