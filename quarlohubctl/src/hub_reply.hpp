#pragma once
// Reading the members of hub replies that a typed call cannot go on without.

#include <string>

#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"

namespace quarlohubctl {

// The array member `key` of `reply`; fails with `message` when it is missing.
inline const nlohmann::json& needed_array(const nlohmann::json& reply, const char* key,
                                          const std::string& message) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_array())
    throw vavizeduzi::Error(message);
  return reply[key];
}

}  // namespace quarlohubctl
