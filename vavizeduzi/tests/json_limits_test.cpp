// Outside JSON: nesting bounded where it enters, the depth of built values, and
// kind texts that do not show the value.

#include "vavizeduzi/json_limits.hpp"

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::kMaxJsonDepth;

namespace {

// `levels` arrays (or objects under key "a") around a number.
std::string nested(std::size_t levels, bool objects) {
  std::string s;
  // With levels 2 this gives [[1]] or {"a":{"a":1}}. The number adds no depth, so json_depth of
  // the parsed text equals levels.
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

std::string parse_error(std::string_view text) {
  try {
    vavizeduzi::parse_outside_json(text, "hub reply");
  } catch (const Error& e) {
    return e.text();
  }
  // A marker that matches no expected message, so text that parses by mistake fails the
  // comparison.
  return "<parsed>";
}

TEST(OutsideJson, NestingIsBoundedWhereItEnters) {
  const std::string refused = "hub reply: JSON nested deeper than 128 levels";
  struct Case {
    std::size_t levels;
    bool objects;
    bool ok;
  };
  // The limit is inclusive: 128 levels pass and 129 are refused, for arrays and objects alike.
  for (const Case& c : std::vector<Case>{{kMaxJsonDepth, false, true},
                                         {kMaxJsonDepth, true, true},
                                         {kMaxJsonDepth + 1, false, false},
                                         {kMaxJsonDepth + 1, true, false},
                                         // Deep enough to have crashed the recursive walks.
                                         {90000, true, false},
                                         {300000, false, false}}) {
    std::string text = nested(c.levels, c.objects);
    if (c.ok) {
      json v = vavizeduzi::parse_outside_json(text, "hub reply");
      EXPECT_EQ(vavizeduzi::json_depth(v), c.levels);
      // The text has no spaces, as in dump's compact form, so it must come back byte for byte.
      EXPECT_EQ(v.dump(), text);
      EXPECT_FALSE(vavizeduzi::parse_outside_json_or_discarded(text).is_discarded());
    } else {
      EXPECT_EQ(parse_error(text), refused) << c.levels;
      // The variant without exceptions applies the same limit but reports it as a discarded value,
      // which callers must test for before use.
      EXPECT_TRUE(vavizeduzi::parse_outside_json_or_discarded(text).is_discarded());
    }
  }
  // Depth is that of the deepest branch; malformed text is reported by its place, not its content.
  EXPECT_EQ(vavizeduzi::json_depth(vavizeduzi::parse_outside_json("[[],[[]],{\"a\":[1]}]", "x")),
            3u);
  EXPECT_THROW(vavizeduzi::parse_outside_json("{\"a\":", "x"), vavizeduzi::Error);
  EXPECT_TRUE(vavizeduzi::parse_outside_json_or_discarded("{\"a\":").is_discarded());
}

TEST(OutsideJson, DepthOfValuesBuiltInMemory) {
  EXPECT_EQ(vavizeduzi::json_depth(json(5)), 0u);
  EXPECT_EQ(vavizeduzi::json_depth(json::array()), 1u);
  // The outer object is 1, the array under "a" 2, the array inside it 3 and the empty object 4.
  // Empty containers count as a level, while scalars count as none.
  EXPECT_EQ(vavizeduzi::json_depth(json{{"a", {1, {2, json::object()}}}, {"b", 1}}), 4u);
  json deep = 1;
  // Moving hands the value built so far to the new array; a copy would walk the whole nest again
  // on every round.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(vavizeduzi::json_depth(deep), 100000u);
  try {
    // This check covers values that never went through the parser, and its label becomes the
    // prefix of the message.
    vavizeduzi::check_json_depth(deep, "node 3 reply");
    ADD_FAILURE() << "deep value passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "node 3 reply: JSON nested deeper than 128 levels");
  }
}

TEST(OutsideJson, KindTextNamesTheValueWithoutShowingIt) {
  struct Case {
    json value;
    const char* text;
  };
  // Booleans and numbers are spelled out, but strings, arrays and objects give only their kind and
  // size, so 100,000 bytes of text never reach a message. The largest unsigned 64-bit value must
  // not be printed as a negative number.
  for (const Case& c :
       std::vector<Case>{{nullptr, "null"},
                         {true, "boolean `true`"},
                         {-3, "integer `-3`"},
                         {18446744073709551615ull, "integer `18446744073709551615`"},
                         {1.5, "floating point `1.5`"},
                         {std::string(100000, 'x'), "a string of 100000 bytes"},
                         {json::array({1, 2, 3}), "an array of 3 elements"},
                         {json{{"a", 1}}, "an object of 1 members"}}) {
    EXPECT_EQ(vavizeduzi::json_kind_text(c.value), c.text);
  }
}

}  // namespace
