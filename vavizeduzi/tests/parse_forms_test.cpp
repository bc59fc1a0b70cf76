// Strict number parsing: unsigned and signed integers and floats.

#include "vavizeduzi/parse_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vavizeduzi;

namespace {

// Checks the strict number parsers through table rows and single assertions, comparing both the
// parsed value and the exact error text. Each integer row goes through parse_u64, and its `error`
// pointer decides which side of the result is read. The narrower widths are then tested on either
// side of their limits. The float test runs separate lists of accepted and refused literals.
struct IntCase {
  const char* text;
  const char* error;  // nullptr: accepted
  long long value;
};

TEST(ParseForms, UnsignedIntegers) {
  const IntCase u64_cases[] = {
      {"0", nullptr, 0},
      {"+12", nullptr, 12},
      {"18446744073709551615", nullptr, -1},  // checked as unsigned below
      {"18446744073709551616", "number too large to fit in target type", 0},
      {"99999999999999999999999", "number too large to fit in target type", 0},
      {"", "cannot parse integer from empty string", 0},
      {"+", "invalid digit found in string", 0},
      {"-1", "invalid digit found in string", 0},
      {" 1", "invalid digit found in string", 0},
      {"1 ", "invalid digit found in string", 0},
      {"0x10", "invalid digit found in string", 0},
      {"1e3", "invalid digit found in string", 0},
      {"++1", "invalid digit found in string", 0},
      // A bad digit after an overflow is still a bad digit.
      {"99999999999999999999x", "invalid digit found in string", 0},
  };
  // `c.error` picks the branch, so the `value` of a refused row is never compared; the 0 there is
  // filler.
  for (const auto& c : u64_cases) {
    auto r = parse_u64(c.text);
    if (c.error) {
      // This is fatal because the next line reads error(), which has meaning only for a failed
      // parse.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      // The cast undoes the table's signed storage: -1 becomes 18446744073709551615, the largest
      // uint64_t, which a long long cannot hold.
      EXPECT_EQ(r.value(), static_cast<uint64_t>(c.value)) << c.text;
    }
  }
  EXPECT_EQ(parse_u8("255").value(), 255);
  EXPECT_EQ(parse_u8("256").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_u16("65535").value(), 65535);
  EXPECT_EQ(parse_u16("65536").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_u32("4294967295").value(), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296").error(), "number too large to fit in target type");
  // Leading zeros are plain decimal digits, with no octal reading and no count against the width.
  EXPECT_EQ(parse_u8("007").value(), 7);
}

TEST(ParseForms, SignedIntegers) {
  EXPECT_EQ(parse_i8("-128").value(), -128);
  EXPECT_EQ(parse_i8("127").value(), 127);
  // The negative side reaches one further than the positive: 128 is too large for eight bits while
  // -128 fits. The message also tells the direction of the overflow.
  EXPECT_EQ(parse_i8("128").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_i8("-129").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(parse_i64("-9223372036854775809").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_i32("-").error(), "invalid digit found in string");
  EXPECT_EQ(parse_i32("-0").value(), 0);
  EXPECT_EQ(parse_i16("").error(), "cannot parse integer from empty string");
}

TEST(ParseForms, Floats) {
  struct Case {
    const char* text;
    double value;
  };
  const Case good[] = {{"1.0", 1.0},  {"+2.5", 2.5},  {"-3", -3},     {"1.", 1.0}, {".5", 0.5},
                       {"1e3", 1000}, {"1E-2", 0.01}, {"2.5e+1", 25}, {"007", 7}};
  for (const auto& c : good) {
    auto r = parse_f64(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_DOUBLE_EQ(r.value(), c.value) << c.text;
  }
  for (const char* w : {"inf", "INF", "+Infinity", "infinity"})
    EXPECT_EQ(parse_f64(w).value(), INFINITY) << w;
  EXPECT_EQ(parse_f64("-inf").value(), -INFINITY);
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
  // Overflow differs from the integer parsers: a well-formed literal beyond the double range gives
  // infinity, not an error.
  EXPECT_EQ(parse_f64("1e400").value(), INFINITY);

  EXPECT_EQ(parse_f64("").error(), "cannot parse float from empty string");
  for (const char* bad :
       {".", "+", "e5", "1e", "1e+", " 1", "1 ", "0x1p3", "1,5", "infx", "1.2.3", "--1"}) {
    auto r = parse_f64(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid float literal") << bad;
  }
}

}  // namespace
