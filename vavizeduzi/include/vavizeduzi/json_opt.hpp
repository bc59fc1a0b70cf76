#pragma once
// Optional values written as JSON.

#include <optional>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

// An optional value as JSON: the value, or null when absent.
template <class T>
nlohmann::json json_opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace vavizeduzi
