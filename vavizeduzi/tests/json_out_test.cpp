// JSON output: selectors, their errors, and the pretty layout.

#include "vavizeduzi/json_out.hpp"

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

using nlohmann::json;
using vavizeduzi::Error;
using vavizeduzi::JsonOutputOptions;
namespace json_out = vavizeduzi::json_out;

namespace {

// Renders small JSON values through selectors and compares the exact output text or error message.
// A selector is either a JSON pointer or a path starting with a dot, and without one the whole
// value is printed. The error tests go through the same rendering helper and turn a thrown Error
// into its text, or into "no error" when nothing was thrown.
std::string out(const json& v, std::optional<std::string> sel, bool pretty = false) {
  return json_out::render(JsonOutputOptions{std::move(sel), pretty}, v);
}

std::string failure(const json& v, const std::string& sel) {
  try {
    out(v, sel);
  } catch (const Error& e) {
    return e.text();
  }
  return "no error";
}

TEST(JsonOut, Selectors) {
  // The clusters differ on purpose: one has a uuid, one lacks it and one is not an object, so
  // ".clusters.uuid" must give "a", null, null and keep the positions.
  const json three = {{"clusters", {{{"uuid", "a"}}, {{"x", 1}}, 3}}};
  const json one = {{"clusters", {{{"uuid", "a"}, {"name", "c1"}}}}};
  struct Case {
    json value;
    std::optional<std::string> sel;
    std::string expected;
  };
  // Surrounding blanks are trimmed and an empty segment is skipped, so ".a..b" equals ".a.b". With
  // "[]" a single result is unwrapped: one cluster's uuid prints as "a", not ["a"], and an absent
  // key gives [] rather than null. A projection fills missing keys with null.
  const std::vector<Case> cases = {
      {{{"b", 1}, {"a", "x"}}, std::nullopt, R"({"a":"x","b":1})"},
      {{{"b", 1}}, "  ", R"({"b":1})"},
      {{{"b", 1}}, "/clusters/0/name", "null"},
      {one, "/clusters/0/name", R"("c1")"},
      {{{"a/b", 1}}, "/a~1b", "1"},
      {{{"clusters", {1, 2}}}, ".clusters", "[1,2]"},
      {one, ".clusters[]", R"({"name":"c1","uuid":"a"})"},
      {{{"clusters", json::array()}}, ".clusters[]", "[]"},
      {three, ".clusters.uuid", R"(["a",null,null])"},
      {three, ".clusters[].uuid", R"(["a",null,null])"},
      {one, " .clusters[].uuid ", R"("a")"},
      {{{"x", 1}}, ".name[]", "[]"},
      {{{"a", 1}, {"c", 2}}, ".{b, a}", R"({"a":1,"b":null})"},
      {one, ".clusters.{uuid}", R"({"uuid":"a"})"},
      {three, ".clusters.{uuid}", R"([{"uuid":"a"},{"uuid":null},{"uuid":null}])"},
      {{{"a", {{"b", 5}}}}, ".a..b", "5"},
      {{{"a", {{"b", 5}}}}, ".a.b", "5"},
      {{{"s", "é\n"}}, ".s", "\"é\\n\""},
      {{{"a", 1}}, ".", R"({"a":1})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out(c.value, c.sel), c.expected) << c.sel.value_or("<none>");
}

TEST(JsonOut, SelectorErrors) {
  EXPECT_EQ(failure({{"a", 1}}, "clusters"),
            "Invalid -J selector \"clusters\". Expected JSON pointer (/a/b) or jq-lite path "
            "starting with '.'");
  // The selector is trimmed first and then escaped, so the line break and the quote in it cannot
  // split the message.
  EXPECT_EQ(failure({{"a", 1}}, " a\n\"b "),
            "Invalid -J selector \"a\\n\\\"b\". Expected JSON pointer (/a/b) or jq-lite path "
            "starting with '.'");
  // An absent name gives [] in the Selectors test; it is an error only when the key exists and
  // holds something other than an array.
  EXPECT_EQ(failure({{"name", "t"}}, ".name[]"),
            "Selector segment 'name[]' expects an array (because of []), but got non-array");
  EXPECT_EQ(failure({{"a", 1}}, ".{ , }"), "Invalid projection in selector: { , }");
  EXPECT_EQ(failure({{"a", 1}}, ".[]"), "Invalid selector segment: []");
  // check_selector judges the syntax alone, so a bad selector can be refused before there is any
  // value to render.
  EXPECT_THROW(json_out::check_selector(std::string("x")), Error);
  EXPECT_NO_THROW(json_out::check_selector(std::string(".a[]")));
}

TEST(JsonOut, PrettyLayout) {
  json v = {{"b", json::array()}, {"a", {{"x", 1}}}, {"c", json::object()}};
  EXPECT_EQ(out(v, std::nullopt, true),
            "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": [],\n  \"c\": {}\n}");
  EXPECT_FALSE(JsonOutputOptions{}.json_mode());
  // An empty selector still counts as given, so it turns JSON mode on; only a missing one leaves
  // it off.
  EXPECT_TRUE((JsonOutputOptions{std::string(""), false}.json_mode()));
}

}  // namespace
