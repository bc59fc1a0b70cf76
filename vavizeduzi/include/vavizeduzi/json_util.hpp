#pragma once
// Typed getters that read one field of a JSON document by JSON Pointer (RFC 6901).
// A missing field, a value of another type and a number out of the target's
// range are all the same to a getter: the required ones throw
// Error("{context}: {pointer} not found"), the optional ones return nullopt.
// Numbers are accepted only as non-negative integers (never 5.0, 5e0 or "5").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vavizeduzi {

std::string json_get_string(const nlohmann::json& v, std::string_view pointer,
                            std::string_view context);
uint8_t json_get_u8(const nlohmann::json& v, std::string_view pointer, std::string_view context);
uint16_t json_get_u16(const nlohmann::json& v, std::string_view pointer, std::string_view context);
uint64_t json_get_u64(const nlohmann::json& v, std::string_view pointer, std::string_view context);
bool json_get_bool(const nlohmann::json& v, std::string_view pointer, std::string_view context);
// Any JSON number, integers converted.
double json_get_f64(const nlohmann::json& v, std::string_view pointer, std::string_view context);
// The text elements of the array at the pointer, in order; other elements are
// skipped. Only a missing value or one that is not an array fails.
std::vector<std::string> json_get_string_array(const nlohmann::json& v, std::string_view pointer,
                                               std::string_view context);

// A tolerant flag at member `key` (no leading "/"): a boolean; a non-negative
// integer (true unless 0); a text (true for "1" or "true" in any case, false
// otherwise). Fails with "{context}: missing field '{key}'" when absent and
// "{context}: cannot parse '{key}' as bool: {value}" for any other kind.
bool read_flexible_bool(const nlohmann::json& v, std::string_view key, std::string_view context);

std::optional<std::string> json_get_opt_string(const nlohmann::json& v, std::string_view pointer);
std::optional<uint8_t> json_get_opt_u8(const nlohmann::json& v, std::string_view pointer);
std::optional<uint16_t> json_get_opt_u16(const nlohmann::json& v, std::string_view pointer);
std::optional<uint64_t> json_get_opt_u64(const nlohmann::json& v, std::string_view pointer);
std::optional<bool> json_get_opt_bool(const nlohmann::json& v, std::string_view pointer);

// Insert or replace member `name` of an object; a target that is not an object
// is left unchanged. Numbers are written as unsigned integers.
void json_set_u8(nlohmann::json& target, std::string_view name, uint8_t value);
void json_set_u64(nlohmann::json& target, std::string_view name, uint64_t value);
void json_set_bool(nlohmann::json& target, std::string_view name, bool value);

// Parses outside JSON text. A syntax error is reported by its place only
// ("invalid JSON at line L, column C (byte B)"), never with an excerpt of the
// text, which may hold a token or a password.
nlohmann::json parse_json_text(std::string_view text);

}  // namespace vavizeduzi
