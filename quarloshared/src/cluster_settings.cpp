// The hub's cluster-wide records read from JSON: the container settings and
// the managed devices.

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

// Reads two records from JSON and throws a worded error when the shape is wrong. A managed device
// may come as an object with named fields or as an array in fixed order; both paths fill the same
// array of five strings, from which the record is built. This helper words the value that was
// found for those type errors.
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
      // dump keeps the JSON spelling, so 1.0 is shown as `1.0` and not as `1`.
      return fmt::format("floating point `{}`", v.dump());
    default:
      return fmt::format("integer `{}`", v.dump());
  }
}

// The order counts three times: it is the order of the array form, of the slots in `f`, and of the
// members that ManagedDevice is built from. A new field also changes the array sizes and the count
// in the length error.
constexpr std::array<std::string_view, 5> kDeviceFields = {
    "managed_device_uuid", "managed_device_name", "managed_device_type", "mac_address",
    "cluster_uuid"};

}  // namespace

ClusterContainerCfg ClusterContainerCfg::from_json(const json& v) {
  return ClusterContainerCfg{
      vavizeduzi::json_get_bool(v, "/images_on_shared", "ClusterContainerCfg::from_json")};
}

ManagedDevice ManagedDevice::deserialize(const json& v) {
  std::array<std::string, 5> f;
  if (v.is_object()) {
    // Fields are looked up in list order and the first missing or non-string one ends the read.
    // Other keys in the object are ignored.
    for (size_t i = 0; i < kDeviceFields.size(); ++i) {
      auto it = v.find(std::string(kDeviceFields[i]));
      if (it == v.end()) throw Error(fmt::format("missing field `{}`", kDeviceFields[i]));
      if (!it->is_string())
        throw Error(fmt::format("invalid type: {}, expected a string", json_value_desc(*it)));
      f[i] = it->get<std::string>();
    }
  } else if (v.is_array()) {
    // The array form has no names to go by, so its length must match exactly; a sixth element is
    // refused, whereas an extra key in an object is not.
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
