#pragma once
// UUIDs as 16-byte values and their texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarloshared {

using Uuid = std::array<uint8_t, 16>;

// Reads 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
// "urn:uuid:" and that form; hex digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);

// The same, only for version 4 (high nibble of the seventh byte is 4).
std::optional<Uuid> parse_uuid_v4(std::string_view text);

// The canonical text: 36 characters, lower-case hex, hyphenated 8-4-4-4-12.
std::string uuid_text(const Uuid& u);

// True when `text` is exactly a canonical UUID text.
bool is_canonical_uuid(std::string_view text);

}  // namespace quarloshared
