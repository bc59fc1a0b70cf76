#pragma once
// Reading TOML values into typed records. A record reads from a table (keys in
// byte order, unknown keys skipped, required fields checked last) or from an
// array holding its fields in declaration order. Failures throw toml::Fault
// with the position of the offending value and the key path leading to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarloshared/toml.hpp"

namespace quarloshared::toml {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "sequence", "map".
std::string describe(const Value& v);

[[noreturn]] void fail(const Value& at, std::string message);
[[noreturn]] void fail_invalid_type(const Value& at, std::string_view expected);

std::string read_string(const Value& v);
std::vector<std::string> read_strings(const Value& v);
bool read_bool(const Value& v);
uint8_t read_u8(const Value& v);
uint16_t read_u16(const Value& v);
uint64_t read_u64(const Value& v);

struct Field {
  std::string_view key;
  std::string_view alias;    // another name filling the same field, or empty
  bool required = false;     // table form: absence is an error
  bool seq_default = false;  // array form: may be left out
  std::function<void(const Value&)> read;
};

// Reads `v` as the record `name` with `fields` in declaration order.
void read_record(const Value& v, std::string_view name, const std::vector<Field>& fields);

// Reads a whole document's root table with `read_root`; any fault becomes a
// vavizeduzi::Error whose text is the fault rendered against `doc`.
void read_document(std::string_view doc, const std::function<void(const Value&)>& read_root);

}  // namespace quarloshared::toml
