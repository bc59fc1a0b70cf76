// The TOML reader over the grammar's valid and malformed documents, error
// positions, and the writer's round trips and refusals.

#include "quarloshared/toml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace quarloshared::toml {
namespace {

// Compact form of a value: strings quoted raw, floats with an f, date-times
// with a d, tables {k:v,...} in key order.
std::string show(const Value& v) {
  // Arrays and tables recurse, so a whole document collapses into one comparable line. The
  // prefixes keep kinds apart: the float 5e+3 shows as f5000.0, while an integer 5000 would show
  // without the f.
  switch (v.kind) {
    case Kind::String:
      return "\"" + v.text + "\"";
    case Kind::Integer:
      return v.integer.text();
    case Kind::Float:
      return "f" + float_text(v.number);
    case Kind::Boolean:
      return v.boolean ? "true" : "false";
    case Kind::DateTime:
      return "d" + v.text;
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.array.size(); ++i) out += (i ? "," : "") + show(v.array[i]);
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{";
      bool first = true;
      // Nothing is sorted here; the order is that of the table's own iteration. The expected
      // strings rely on it, as in the case that defines h, o and b but expects b, h, o.
      for (auto& [k, c] : v.table) {
        out += (first ? "" : ",") + k + ":" + show(c);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

// Turns a parse into a string so that success and failure can be compared alike. Only
// vavizeduzi::Error is caught; another exception type escapes and fails the test. The marker
// "<parsed>" cannot be mistaken for a parse error, which starts with "TOML parse error at line ".
std::string error_of(std::string_view doc) {
  try {
    parse(doc);
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<parsed>";
}

// The expected text is in the form show() produces, not TOML. For example 0xDEAD_beef, 0o755 and
// 0b1101 are expected as 3735928559, 493 (7*64 + 5*8 + 5) and 13, since the base is not kept in
// the shown value.
struct ValidCase {
  const char* doc;
  const char* expected;
};

TEST(TomlReader, ReadsTheWholeGrammar) {
  const ValidCase cases[] = {
      {"", "{}"},
      {"# only a comment\n\n  \t\n", "{}"},
      {"a = 1\r\nb = 2 # trailing\n", "{a:1,b:2}"},
      // Strings of all four kinds.
      {R"(s = "tab\tq\"b\\ \u00e9 \U0001F600 \b\f\r\n")",
       "{s:\"tab\tq\"b\\ \xc3\xa9 \xf0\x9f\x98\x80 \b\f\r\n\"}"},
      {"s = 'C:\\path\\no \"escape\"'", "{s:\"C:\\path\\no \"escape\"\"}"},
      {"s = \"\"\"\nline1\nline2\\\n    continued\"\"\"", "{s:\"line1\nline2continued\"}"},
      {"s = \"\"\"two quotes at end\"\"\"\"\"", "{s:\"two quotes at end\"\"\"}"},
      {"s = '''\nraw \\n ''stays''\n'''", "{s:\"raw \\n ''stays''\n\"}"},
      {"s = ''''quoted''''", "{s:\"'quoted'\"}"},
      {"s = \"\"", "{s:\"\"}"},
      // Numbers in every base, signs and underscores.
      {"a = +99\nb = -17\nc = 0\nd = -0\ne = 1_000_000", "{a:99,b:-17,c:0,d:0,e:1000000}"},
      {"h = 0xDEAD_beef\no = 0o755\nb = 0b1101", "{b:13,h:3735928559,o:493}"},
      {"u = 18446744073709551615\nm = -9223372036854775808",
       "{m:-9223372036854775808,u:18446744073709551615}"},
      {"big = 340282366920938463463374607431768211455",
       "{big:340282366920938463463374607431768211455}"},
      {"f = 3.1415\ng = -0.01\nh = 5e+3\ni = 1e06\nj = -2E-2\nk = 6.626e-34\nl = 224_617.445_991",
       "{f:f3.1415,g:f-0.01,h:f5000.0,i:f1000000.0,j:f-0.02,"
       "k:f0.0000000000000000000000000000000006626,l:f224617.445991}"},
      {"a = inf\nb = -inf\nc = +nan", "{a:finf,b:f-inf,c:fNaN}"},
      {"t = true\nf = false", "{f:false,t:true}"},
      // Date-times of the four kinds.
      {"a = 1979-05-27T07:32:00Z\nb = 1979-05-27 00:32:00.999999-07:00\nc = 1979-05-27T07:32:00\n"
       "d = 1979-05-27\ne = 07:32:00.5",
       "{a:d1979-05-27T07:32:00Z,b:d1979-05-27 "
       "00:32:00.999999-07:00,c:d1979-05-27T07:32:00,d:d1979-05-27,"
       "e:d07:32:00.5}"},
      {"leap = 2024-02-29", "{leap:d2024-02-29}"},
      // Arrays: nested, mixed, multi-line with comments and a trailing comma.
      {"a = [ 1, 2, ]\nb = [[1, 2], ['x']]\nc = [\n  1, # one\n  \"two\",\n]\nd = []",
       "{a:[1,2],b:[[1,2],[\"x\"]],c:[1,\"two\"],d:[]}"},
      // Inline tables, nested, with dotted keys inside.
      {"p = { x = 1, y.z = 2, w = { v = [] } }\ne = {}", "{e:{},p:{w:{v:[]},x:1,y:{z:2}}}"},
      // Keys: bare, quoted, literal, dotted with blanks, empty quoted.
      {"\"a.b\" = 1\n'c d' = 2\ne . f = 3\n\"\" = 4\n1234 = 5\n-_- = 6",
       "{:4,-_-:6,1234:5,a.b:1,c d:2,e:{f:3}}"},
      // Tables and sub-tables, a super-table defined after its sub-table.
      {"[a.b]\nx = 1\n[a]\ny = 2\n[ c . \"d\" ]\n", "{a:{b:{x:1},y:2},c:{d:{}}}"},
      {"[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = "
       "true",
       "{fruit:{apple:{color:\"red\",taste:{sweet:true},texture:{smooth:true}}}}"},
      // Arrays of tables, with sub-tables of the last element.
      {"[[p]]\nn = 1\n[p.d]\nx = 1\n[[p]]\nn = 2\n[[p.v]]\nk = 1\n[[p.v]]\nk = 2",
       "{p:[{d:{x:1},n:1},{n:2,v:[{k:1},{k:2}]}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Value v;
    // The value is declared outside the macro because the macro wraps its statement in a block of
    // its own. A document that fails to parse ends the test here, whereas a wrong value below lets
    // the remaining cases run.
    ASSERT_NO_THROW(v = parse(c.doc));
    EXPECT_EQ(show(v), c.expected);
  }
}

// The rows sit on both sides of each boundary. The class is the first that fits in the order I64,
// U64, I128, U128: 2^63 no longer fits I64 and becomes U64, 2^64 becomes I128, and 2^127 becomes
// U128. One below the I64 minimum skips U64, which has no negative values, and lands in I128.
TEST(TomlReader, ClassifiesIntegersByWidth) {
  struct {
    const char* text;
    IntClass cls;
  } cases[] = {
      {"9223372036854775807", IntClass::I64},
      {"-9223372036854775808", IntClass::I64},
      {"9223372036854775808", IntClass::U64},
      {"18446744073709551615", IntClass::U64},
      {"18446744073709551616", IntClass::I128},
      {"-9223372036854775809", IntClass::I128},
      {"170141183460469231731687303715884105728", IntClass::U128},
  };
  for (auto& c : cases) {
    Value v = parse(std::string("x = ") + c.text);
    EXPECT_EQ(v.table.at("x").integer.cls(), c.cls) << c.text;
    EXPECT_EQ(v.table.at("x").integer.text(), c.text);
  }
}

struct InvalidCase {
  const char* doc;
  const char* message;  // last line of the display
};

// Several rows are the near side of a limit that the valid cases reach. 2^128 - 1 reads but 2^128
// overflows, and five closing quotes read as two quotes plus the delimiter while six are refused.
// Keep such pairs in step when a limit changes.
TEST(TomlReader, RefusesMalformedDocuments) {
  const InvalidCase cases[] = {
      // Redefinitions.
      {"a = 1\na = 2", "duplicate key `a`"},
      {"[a]\n[a]", "duplicate key `a`"},
      {"[a]\nb = 1\n[a.b]", "duplicate key `a.b`"},
      {"a.b = 1\n[a]", "duplicate key `a`"},
      {"a.b = 1\n[a.b]", "duplicate key `a.b`"},
      {"[a.b.c]\n[a]\nb.c.t = 1", "duplicate key `b`"},
      {"[a]\nb = 1\nb.c = 2", "duplicate key `b`"},
      {"a = {b = 1}\na.c = 2", "duplicate key `a`"},
      {"a = {b = 1}\n[a.c]", "cannot extend `a`: it is not a table"},
      {"a = [1]\n[[a]]", "duplicate key `a`: it is not an array of tables"},
      {"[[a]]\n[a]", "duplicate key `a`"},
      {"p = {a.b = 1, a = 2}", "duplicate key `a`"},
      // Strings.
      {"s = \"open", "unterminated string"},
      {"s = \"bad \\x escape\"", "invalid escape sequence"},
      {"s = \"\\uD800\"", "invalid unicode scalar value in escape"},
      {"s = \"\\u12\"", "invalid unicode escape"},
      {"s = 'line\nbreak'", "unterminated string"},
      {"s = \"ctrl \x01\"", "invalid character in string"},
      {"s = \"\"\"six\"\"\"\"\"\"", "too many quotes at the end of a multi-line string"},
      {"s = '''never closed", "unterminated multi-line string"},
      {"\"\"\"k\"\"\" = 1", "multi-line strings are not allowed as keys"},
      // Numbers.
      {"n = 012", "invalid number: leading zeros are not allowed"},
      {"n = 1__0", "invalid number"},
      {"n = _1", "invalid value"},
      {"n = 1_", "invalid number"},
      {"n = -0x1", "invalid number: a sign is not allowed with a prefix"},
      {"n = 0xG", "invalid number"},
      {"n = 0o8", "invalid number"},
      {"n = 1.", "invalid number"},
      {"n = .5", "invalid value"},
      {"n = 1e", "invalid number"},
      {"n = 340282366920938463463374607431768211456", "integer number overflowed"},
      {"n = -170141183460469231731687303715884105729", "integer number overflowed"},
      {"n = 1e400", "floating-point number overflowed"},
      {"n = infinity", "invalid number"},
      // Date-times.
      {"d = 1979-13-01", "invalid date"},
      {"d = 2023-02-29", "invalid date"},
      {"d = 1979-05-27T25:00:00", "invalid time"},
      {"d = 1979-05-27T07:32", "invalid time"},
      {"d = 1979-05-27T07:32:00+25:00", "invalid time offset"},
      // Structure.
      {"a = 1 b = 2", "expected newline, `#`"},
      {"a = ", "expected a value"},
      {"a", "expected `=`"},
      {"= 1", "invalid key"},
      {"[a", "expected `]`"},
      {"[[a]", "expected `]]`"},
      {"[]", "invalid key"},
      {"a = [1 2]", "expected `,` or `]` in an array"},
      {"a = {b = 1,}", "trailing comma in an inline table"},
      {"a = {b = 1\n}", "expected `,` or `}` in an inline table"},
      {"a = tru", "invalid value"},
      {"# bad \x7f comment", "invalid character in comment"},
      {"a = 1\rb = 2", "expected newline, `#`"},
      {"a = \"\xff\"", "invalid UTF-8"},
      {"a = "
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
       "values nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string err = error_of(c.doc);
    // An assertion rather than an expectation, so that a document that was wrongly accepted stops
    // here with "<parsed>" instead of being compared as if it were a message.
    ASSERT_THAT(err, ::testing::StartsWith("TOML parse error at line "));
    // The display holds the position, the source line and the carets before the message, so only
    // the text after the last newline is compared. The layout itself is covered by the next test.
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.message);
  }
}

TEST(TomlReader, DisplaysThePositionWithTheSourceLineAndCarets) {
  EXPECT_EQ(error_of("a = 1\n\n[t]\nkey = \"x\"\nkey = 2\n"),
            "TOML parse error at line 5, column 1\n"
            "  |\n"
            "5 | key = 2\n"
            "  | ^^^\n"
            "duplicate key `key`");
  // Columns count characters, not bytes; the gutter grows with the line number.
  std::string doc(9, '\n');
  doc += "\"\xc3\xa9\" = 0x\n";
  EXPECT_EQ(error_of(doc),
            "TOML parse error at line 10, column 7\n"
            "   |\n"
            "10 | \"\xc3\xa9\" = 0x\n"
            "   |       ^^\n"
            "invalid number");
}

TEST(TomlWriter, WritesEveryValueSoThatItReadsBackEqual) {
  // Several top-level scalars, such as "tiny", "u64max" and "zero", sort after "table" in the JSON
  // object. In TOML a key written below a [table] header belongs to that table, so a writer that
  // simply followed key order would move them and fail the comparison.
  auto j = nlohmann::json::parse(R"({
    "plain": "text with \"quotes\", \\ and \n\t\u0001 and é",
    "u64max": 18446744073709551615,
    "i64min": -9223372036854775808,
    "zero": 0,
    "float": 1.5, "tiny": 1e-300, "whole": 2.0, "neg": -0.25,
    "yes": true, "no": false,
    "list": [1, "two", [3.5], {"inline": {"deep": []}}],
    "empty_list": [], "empty_table": {},
    "odd key.with dot": {"": 1, "x y": {"z": "w"}},
    "table": {"a": 1, "sub": {"b": [{"c": 1}, {"d": {}}]}, "after": "scalar"}
  })");
  std::string text = json_to_document(j);
  Value back;
  ASSERT_NO_THROW(back = parse(text)) << text;
  // The comparison goes through from_json, so both sides are Value trees and the check does not
  // depend on how the writer laid out the text.
  EXPECT_TRUE(back.same(from_json(j))) << text;
  EXPECT_EQ(back.table.at("u64max").integer.cls(), IntClass::U64);
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
  // Returns the refusal text, or "<written>" when the writer accepts the value, so a missing
  // refusal shows up as a readable mismatch.
  auto msg = [](const nlohmann::json& j) {
    try {
      json_to_document(j);
    } catch (const vavizeduzi::Error& e) {
      return e.text();
    }
    return std::string("<written>");
  };
  EXPECT_EQ(msg(nullptr), "Cannot write null as a TOML document: the top level must be an object");
  EXPECT_EQ(msg(nlohmann::json::array()),
            "Cannot write array as a TOML document: the top level must be an object");
  EXPECT_EQ(msg("x"), "Cannot write string as a TOML document: the top level must be an object");
  // The braces build an object a holding an object b holding the array [1, null]: nlohmann::json
  // reads a brace list as an object only if its elements are pairs that start with a string. The
  // null is at index 1, hence the path a.b[1].
  EXPECT_EQ(msg({{"a", {{"b", {1, nullptr}}}}}),
            "Cannot write a.b[1] as TOML: TOML has no null value");
}

// Nesting in all three forms is bounded at 128 levels of tables and arrays
// around a value, so no document can exhaust the stack when it is read, copied
// or destroyed.
TEST(TomlReader, BoundsNestingInEveryForm) {
  auto repeat = [](std::string_view part, size_t n, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? std::string(sep) : "") + std::string(part);
    return out;
  };
  auto arrays = [](size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  // Builds n inline tables around the value 1; n = 2 gives "{ a = { a = 1 } }".
  auto tables = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "{ a = ";
    out += "1";
    for (size_t i = 0; i < n; ++i) out += " }";
    return out;
  };
  struct Case {
    std::string doc;
    const char* refusal;  // nullptr: read
  };
  const char* keys = "keys nested too deeply";
  const char* values = "values nested too deeply";
  // The root table is not counted. A dotted key of 129 parts puts 128 tables around its value and
  // reads; 130 parts are refused. For the mixed forms, a 60-part header, a 40-part key and 28
  // arrays give 60 + 39 + 28 = 127, while 30 arrays give 129. In the last two rows 60 inline
  // tables are followed by 79 or 68 more from the dotted key, so 139 is refused and 128 reads.
  for (const Case& c : std::vector<Case>{
           {"x = " + arrays(128), nullptr},
           {"x = " + arrays(129), values},
           {"x = " + tables(128), nullptr},
           {"x = " + tables(129), keys},
           {repeat("a", 129, ".") + " = 1", nullptr},
           {repeat("a", 130, ".") + " = 1", keys},
           {repeat("a", 300000, ".") + " = 1", keys},
           {"[" + repeat("a", 129, ".") + "]", nullptr},
           {"[" + repeat("a", 130, ".") + "]", keys},
           {"[" + repeat("a", 300000, ".") + "]", keys},
           {"[[" + repeat("a", 300000, ".") + "]]", keys},
           // An array of tables is two levels, as when it is written inline.
           {"[[" + repeat("a", 128, ".") + "]]", nullptr},
           {"[[" + repeat("a", 129, ".") + "]]", keys},
           // The forms add up: a header, a dotted key and an inline value.
           {"[" + repeat("a", 60, ".") + "]\n" + repeat("b", 40, ".") + " = " + arrays(28),
            nullptr},
           {"[" + repeat("a", 60, ".") + "]\n" + repeat("b", 40, ".") + " = " + arrays(30), values},
           {"[" + repeat("a", 60, ".") + "]\n" + repeat("b", 70, ".") + " = 1", keys},
           {"x = " + repeat("{ a = ", 59, "") + "{ " + repeat("b", 80, ".") + " = 1" +
                std::string(60, '}'),
            keys},
           {"x = " + repeat("{ a = ", 59, "") + "{ " + repeat("b", 69, ".") + " = 1" +
                std::string(60, '}'),
            nullptr},
       }) {
    std::string got = error_of(c.doc);
    if (c.refusal) {
      // The failure output is cut to 80 characters because some of these documents have 300,000
      // key parts.
      EXPECT_THAT(got, ::testing::HasSubstr(c.refusal)) << c.doc.substr(0, 80);
    } else {
      EXPECT_EQ(got, "<parsed>") << c.doc.substr(0, 80);
      // What reads must also write out as text that reads back.
      Value v = parse(c.doc);
      // Reading and writing must share the same limit: a document accepted at exactly 128 levels
      // would otherwise be written as text the reader refuses.
      EXPECT_EQ(error_of(write_document(v)), "<parsed>") << c.doc.substr(0, 80);
    }
  }
}

TEST(TomlWriter, WritesNothingTooDeepToReadBack) {
  auto objects = [](size_t n) {
    nlohmann::json j = 1;
    // Moving j avoids copying the tree built so far on every turn, which matters at 100,000
    // levels.
    for (size_t i = 0; i < n; ++i) j = nlohmann::json{{"k", std::move(j)}};
    return j;
  };
  // The arrays hang below a key because the top level must be an object. That object is the
  // uncounted root, so n arrays are n levels, while n objects are only n - 1 levels below their
  // root.
  auto arrays = [](size_t n) {
    nlohmann::json j = 1;
    for (size_t i = 0; i < n; ++i) j = nlohmann::json::array({std::move(j)});
    return nlohmann::json{{"k", std::move(j)}};
  };
  // What is written reads back equal, up to the limit; beyond it the writer
  // refuses before recursing further (11,000 levels used to overflow).
  for (size_t n : {120, 128, 129, 130, 11000, 100000}) {
    // Binding by reference avoids a deep copy of each nested value.
    for (const auto& j : {objects(n), arrays(n)}) {
      SCOPED_TRACE(n);
      std::string text;
      try {
        text = json_to_document(j);
      } catch (const vavizeduzi::Error& e) {
        EXPECT_THAT(e.text(), ::testing::HasSubstr("as TOML: nested deeper than 128 levels"));
        // At n = 129 the two shapes part ways: 129 objects are the root plus 128 levels and are
        // written, but 129 arrays are one level too many and are refused. That is why a refusal
        // requires n above 128 and a success allows n up to 129.
        EXPECT_GT(n, 128u);
        continue;
      }
      EXPECT_LE(n, 129u);
      Value back;
      ASSERT_NO_THROW(back = parse(text)) << text.substr(0, 200);
      EXPECT_TRUE(back.same(from_json(j)));
    }
  }
}

}  // namespace
}  // namespace quarloshared::toml
