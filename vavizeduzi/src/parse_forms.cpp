// Strict parsing of signed and unsigned integers and of floats.

#include "vavizeduzi/parse_forms.hpp"

#include <strings.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vavizeduzi {
namespace {

// Turns a whole string into an integer or a double and returns a Parsed made from either the value
// or an error message, so bad input does not throw. The integer functions share parse_int, which
// tests each digit against the limit of the target type. parse_f64 checks the grammar itself and
// leaves the conversion to strtod. White space around the number is refused, as is text after it.
template <typename T>
Parsed<T> fail(std::string_view m) {
  return Parsed<T>{std::string(m)};
}

template <typename T>
Parsed<T> parse_int(std::string_view s) {
  if (s.empty()) return fail<T>(kIntEmpty);
  bool neg = false;
  // For an unsigned T a '-' is not taken as a sign, so even "-0" fails as an invalid digit.
  if (s[0] == '+' || (std::numeric_limits<T>::is_signed && s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return fail<T>(kIntInvalidDigit);
  }
  // Accumulate as the magnitude in unsigned 64 bits, checking the bound of T.
  using U = uint64_t;
  // The negative side reaches one further: for int8_t the limit is 127, or 128 after a '-'.
  const U limit = neg ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
  U acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail<T>(kIntInvalidDigit);
    // The scan goes on after an overflow so that a bad character wins: "999x" as uint8_t is an
    // invalid digit, not an overflow.
    if (overflow) continue;
    U d = U(c - '0');
    // Same as acc * 10 + d > limit, but cannot wrap. For uint8_t with acc 25, digit 5 gives 250 /
    // 10 = 25 and passes, digit 6 gives 24 and overflows.
    if (acc > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 + d;
  }
  if (overflow) return fail<T>(neg ? kIntNegOverflow : kIntPosOverflow);
  if (neg) {
    if (acc == 0) return Parsed<T>{T(0)};
    // Reaches the minimum without signed overflow: 128 becomes -127 - 1. Zero is handled before,
    // as acc - 1 would wrap.
    return Parsed<T>{T(-int64_t(acc - 1) - 1)};
  }
  return Parsed<T>{T(acc)};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Parsed<uint8_t> parse_u8(std::string_view s) {
  return parse_int<uint8_t>(s);
}
Parsed<uint16_t> parse_u16(std::string_view s) {
  return parse_int<uint16_t>(s);
}
Parsed<uint32_t> parse_u32(std::string_view s) {
  return parse_int<uint32_t>(s);
}
Parsed<uint64_t> parse_u64(std::string_view s) {
  return parse_int<uint64_t>(s);
}
Parsed<int8_t> parse_i8(std::string_view s) {
  return parse_int<int8_t>(s);
}
Parsed<int16_t> parse_i16(std::string_view s) {
  return parse_int<int16_t>(s);
}
Parsed<int32_t> parse_i32(std::string_view s) {
  return parse_int<int32_t>(s);
}
Parsed<int64_t> parse_i64(std::string_view s) {
  return parse_int<int64_t>(s);
}

Parsed<double> parse_f64(std::string_view s) {
  if (s.empty()) return fail<double>(kFloatEmpty);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto word = [&](const char* w) {
    // The size is compared first, so only the whole rest matches and strncasecmp stays inside the
    // view.
    return body.size() == strlen(w) && strncasecmp(body.data(), w, body.size()) == 0;
  };
  if (word("inf") || word("infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return Parsed<double>{neg ? -inf : inf};
  }
  if (word("nan")) return Parsed<double>{std::numeric_limits<double>::quiet_NaN()};
  // digits [ "." digits ] | "." digits, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return fail<double>(kFloatInvalid);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return fail<double>(kFloatInvalid);
  }
  // Also stops forms that strtod would take, such as "0x10".
  if (i != body.size()) return fail<double>(kFloatInvalid);
  // The grammar is checked; strtod (in the "C" locale the programs run in)
  // gives the correctly rounded value, and infinities or zero out of range.
  std::string copy(s);
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  double v = std::strtod(copy.c_str(), nullptr);
  return Parsed<double>{v};
}

}  // namespace vavizeduzi
