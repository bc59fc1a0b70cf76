#pragma once
// What the TOML reader and writer must agree on: which keys stand bare, and
// how deep a document may nest.

namespace quarloshared::toml::detail {

constexpr int kMaxDepth = 128;

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

}  // namespace quarloshared::toml::detail
