// Parsing UUIDs in plain and hyphenated form, version 4 checks, and their texts.

#include "quarloshared/uuid.hpp"

namespace quarloshared {

namespace {

// Reads UUID text into 16 bytes and writes it back as lowercase hex with hyphens. parse_uuid picks
// the form by length and strips braces or the urn prefix, after which parse_hyphenated removes the
// hyphens and parse_plain decodes the digits. Malformed input gives nullopt from the parsers and
// false from is_canonical_uuid.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_plain(std::string_view hex) {
  Uuid u{};
  for (size_t i = 0; i < 16; ++i) {
    // Indexes without a bounds check: the callers pass exactly 32 characters, either by
    // parse_uuid's switch or as 36 less four hyphens.
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
    return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += t[i];
  }
  return parse_plain(hex);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view t) {
  switch (t.size()) {
    case 32:
      return parse_plain(t);
    case 36:
      return parse_hyphenated(t);
    case 38:
      if (t.front() != '{' || t.back() != '}') return std::nullopt;
      return parse_hyphenated(t.substr(1, 36));
    case 45:
      if (t.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hyphenated(t.substr(9));
    default:
      return std::nullopt;
  }
}

std::optional<Uuid> parse_uuid_v4(std::string_view text) {
  auto u = parse_uuid(text);
  // Byte 6 holds the version in its high four bits: 0x4f >> 4 is 4.
  if (!u || ((*u)[6] >> 4) != 4) return std::nullopt;
  return u;
}

std::string uuid_text(const Uuid& u) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[u[i] >> 4];
    out += digits[u[i] & 0xf];
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) {
  auto u = parse_hyphenated(text);
  // The round trip turns away uppercase digits, which parse but come back lowercase.
  return u && uuid_text(*u) == text;
}

}  // namespace quarloshared
