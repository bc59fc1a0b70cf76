#pragma once
// JSON that comes from outside (hub replies, node replies, node API bodies) is
// read through here: nesting is bounded where it enters, so every recursive
// walk over it (copies, dumps, conversion to TOML) stays within the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text`. Malformed JSON throws nlohmann's parse error as it stands;
// nesting deeper than kMaxJsonDepth throws Error("{source}: JSON nested deeper
// than 128 levels").
nlohmann::json parse_outside_json(std::string_view text, std::string_view source);

// The same, returning a discarded value for malformed or too deeply nested
// text instead of throwing.
nlohmann::json parse_outside_json_or_discarded(std::string_view text);

// The nesting depth of a value: 0 for a scalar, 1 for a flat array or object.
// Walks without recursion.
std::size_t json_depth(const nlohmann::json& v);

// Throws Error("{source}: JSON nested deeper than 128 levels") for a value
// built or received elsewhere.
void check_json_depth(const nlohmann::json& v, std::string_view source);

// How a value is named in messages without showing it: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "a string of N bytes", "an
// array of N elements", "an object of N members".
std::string json_kind_text(const nlohmann::json& v);

}  // namespace vavizeduzi
