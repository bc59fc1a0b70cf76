#pragma once
// The fixed kinds of units a node creates itself (dynamic units). Each kind is
// named in node API requests by a fixed UUID, the same on every node.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vavizeduzi {

struct DynUnitDesc;

class DynUnitType {
 public:
  enum Value : uint8_t { QuarloNS = 1, QuarloKiosk = 2, QuarloDesktop = 3 };

  constexpr DynUnitType(Value v) : value_(v) {}  // NOLINT: implicit on purpose
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const DynUnitType&) const = default;

  // The kind whose UUID text equals `uuid` byte for byte; Error("UUID not found")
  // otherwise (upper case, braces or missing hyphens are not recognised).
  static DynUnitType from_uuid(std::string_view uuid);
  static DynUnitDesc describe(DynUnitType kind);

 private:
  Value value_;
};
static_assert(sizeof(DynUnitType) == 1);

struct DynUnitDesc {
  std::string name;              // "QuarloNS", ...
  std::array<uint8_t, 16> uuid;  // the UUID as 128 bits, most significant byte first
  char letter;                   // 'N', 'K' or 'D'
  DynUnitType kind;

  // The canonical lower-case hyphenated text of `uuid`.
  std::string uuid_text() const;
};

}  // namespace vavizeduzi
