// The table of dynamic unit kinds with their fixed UUIDs, and lookups by UUID and
// by kind.

#include "vavizeduzi/dyn_unit_type.hpp"

#include "vavizeduzi/error.hpp"

namespace vavizeduzi {
namespace {

// Keeps a fixed table of unit kinds and answers lookups in both directions. from_uuid compares
// text with the table, while describe picks a kind's row and converts its UUID text to 16 bytes,
// which uuid_text turns back into the same lowercase form.
struct Row {
  DynUnitType::Value kind;
  std::string_view uuid;
  std::string_view name;
  char letter;
};

// Row order matters: describe picks rows by position, so a new or moved row needs a change there
// too.
constexpr Row kRows[] = {
    {DynUnitType::QuarloNS, "11000011-c19e-4c7a-9dfb-2e0cb7d16001", "QuarloNS", 'N'},
    {DynUnitType::QuarloKiosk, "22000022-c19e-4c7a-9dfb-2e0cb7d16002", "QuarloKiosk", 'K'},
    {DynUnitType::QuarloDesktop, "33000033-c19e-4c7a-9dfb-2e0cb7d16003", "QuarloDesktop", 'D'},
};

// Expects a hex digit, as nothing else is rejected: 'b' gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::array<uint8_t, 16> parse_uuid(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Dashes stand between whole pairs, so skipping one never splits a byte. The output index is
    // not checked, so the text must hold at most 32 digits.
    if (text[i] == '-') continue;
    out[n++] = static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
    ++i;
  }
  return out;
}

}  // namespace

DynUnitType DynUnitType::from_uuid(std::string_view uuid) {
  if (uuid.size() == 36) {
    for (const auto& row : kRows) {
      // The comparison is exact, so the same UUID in uppercase is not found.
      if (uuid == row.uuid) return row.kind;
    }
  }
  throw Error("UUID not found");
}

DynUnitDesc DynUnitType::describe(DynUnitType kind) {
  // Any value other than the first two is the last kind.
  const Row& row = kind.value() == QuarloNS      ? kRows[0]
                   : kind.value() == QuarloKiosk ? kRows[1]
                                                 : kRows[2];
  return DynUnitDesc{std::string(row.name), parse_uuid(row.uuid), row.letter, row.kind};
}

std::string DynUnitDesc::uuid_text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xF];
  }
  return out;
}

}  // namespace vavizeduzi
