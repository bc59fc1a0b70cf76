#pragma once
// Strict number parsing with the messages the system quotes for bad numbers:
// decimal digits with an optional sign, nothing else (no blanks, no 0x, no
// octal). Each function returns the value or the message.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vavizeduzi {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kIntNegOverflow = "number too small to fit in target type";
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

// Either the parsed value or the failure message.
template <typename T>
struct Parsed {
  std::variant<T, std::string> v;
  bool ok() const { return v.index() == 0; }
  const T& value() const { return std::get<0>(v); }
  const std::string& error() const { return std::get<1>(v); }
};

// Unsigned: an optional "+" then ASCII digits. Signed: "+" or "-" allowed.
Parsed<uint8_t> parse_u8(std::string_view s);
Parsed<uint16_t> parse_u16(std::string_view s);
Parsed<uint32_t> parse_u32(std::string_view s);
Parsed<uint64_t> parse_u64(std::string_view s);
Parsed<int8_t> parse_i8(std::string_view s);
Parsed<int16_t> parse_i16(std::string_view s);
Parsed<int32_t> parse_i32(std::string_view s);
Parsed<int64_t> parse_i64(std::string_view s);

// Decimal or exponent notation with an optional sign, or "inf", "infinity",
// "nan" in any letter case. Values beyond the range become infinities.
Parsed<double> parse_f64(std::string_view s);

}  // namespace vavizeduzi
