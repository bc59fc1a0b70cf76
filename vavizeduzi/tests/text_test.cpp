// Unicode white space trimming and lossy UTF-8 decoding.

#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_lines.hpp"

#include <gtest/gtest.h>

using vavizeduzi::from_utf8_lossy;
using vavizeduzi::split_lines;
using vavizeduzi::trim_ascii_ws;
using vavizeduzi::trim_end;
using vavizeduzi::trim_start;
using vavizeduzi::trim_ws;

// Checks trimming, line splitting and lossy UTF-8 decoding on byte strings, including malformed
// ones. The Unicode trimmers run side by side on the same inputs so that their one-sided and
// two-sided results can be compared, and the ASCII trimmer is held to a narrower set of
// characters.
TEST(TextTest, TrimsEveryUnicodeWhiteSpaceAndNothingElse) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u0085\u00a0x\u1680\u2000\u200a", "x", "x\u1680\u2000\u200a", "\u0085\u00a0x"},
      {"\u2028\u2029\u202f\u205f\u3000y\u3000", "y", "y\u3000", "\u2028\u2029\u202f\u205f\u3000y"},
      // Zero-width space and BOM are not White_Space.
      {"\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff"},
      // Invalid bytes stop the trimming rather than being eaten.
      {" \xff ", "\xff", "\xff ", " \xff"},
      {"\xc2 ", "\xc2", "\xc2 ", "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ws(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

// The no-break space and the ideographic space, which trim_ws removes, must survive here.
TEST(TextTest, AsciiTrimLeavesOtherWhiteSpace) {
  EXPECT_EQ(trim_ascii_ws(" \t\r\n\f\v"), "");
  EXPECT_EQ(trim_ascii_ws("\n a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_ws("\u00a0x\u3000"), "\u00a0x\u3000");
}

TEST(TextTest, SplitLinesDropsTheCarriageReturnsThatEndLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  // The final "c\r" has no line feed, yet its carriage return is dropped. The empty line between
  // the two line feeds is kept.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (Lines{"a", "b", "", "c"}));
  // A closing line feed ends the last line and does not open another empty one.
  EXPECT_EQ(split_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("a\rb"), Lines{"a\rb"});
}

// The number of replacements is the point: a truncated but so far valid prefix such as e6 97 gives
// one, while ed a0 80 gives three, because a0 can never follow ed and each byte then stands alone.
TEST(TextTest, LossyDecodingReplacesEachMaximalInvalidSequence) {
  const std::string R = "\ufffd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é 日本 🎉", "plain é 日本 🎉"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xe6\x97", R},  // truncated 3-byte sequence: one replacement
      {"\xe6\x97"
       "x",
       R + "x"},
      {"\xed\xa0\x80", R + R + R},          // surrogate: each byte invalid
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xc0\xaf", R + R},                  // overlong
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(from_utf8_lossy(c.in), c.out) << c.in;
}
