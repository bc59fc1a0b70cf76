#pragma once
// Our own TOML 1.0 reader and writer. Every value keeps its position in the
// source so that record readers can point at the offending text, and integers
// keep up to 128 bits so unsigned 64-bit fields take their whole range.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "vavizeduzi/text.hpp"

#include <nlohmann/json.hpp>

namespace quarloshared::toml {

// Byte offsets into the document, end exclusive.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

// The narrowest of i64, u64, i128, u128 that holds an integer.
enum class IntClass { I64, U64, I128, U128 };

struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  IntClass cls() const;
  std::string text() const;  // decimal
  bool operator==(const Integer&) const = default;
};

// How a table came to be; decides which later definitions may extend it.
enum class TableOrigin { Root, Implicit, Header, Dotted, Inline };

struct Value {
  Kind kind = Kind::Table;
  std::optional<Span> span;

  std::string text;  // String: the value; DateTime: its text
  Integer integer;
  double number = 0;
  bool boolean = false;
  std::vector<Value> array;
  std::map<std::string, Value> table;  // keys iterate in byte order

  TableOrigin origin = TableOrigin::Root;  // Table only
  bool table_array = false;                // Array made by [[...]] headers

  static Value make_string(std::string s);
  static Value make_integer(Integer i);
  static Value make_float(double d);
  static Value make_bool(bool b);
  static Value make_table();
  static Value make_array();

  // Same kind and content; positions and origins do not count.
  bool same(const Value& other) const;
};

// A failure of the reader: a message, where it arose and the keys leading there.
struct Fault {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;  // outermost first
};

// Parses a whole document. Throws Fault.
Value parse_document(std::string_view doc);

// The display of a fault against its document: "TOML parse error at line L,
// column C", the source line with carets under the offending text, then the
// message; without a position the message and "in `a.b`" for a key path.
std::string render_fault(const Fault& fault, std::string_view doc);

// Parses, throwing vavizeduzi::Error with the rendered fault.
Value parse(std::string_view doc);

// Writes a table as a TOML document that parses back to the same values.
std::string write_document(const Value& root);

// The TOML value of a JSON value: objects become tables, arrays arrays, and
// strings, integers, floats and booleans keep their type. Throws
// vavizeduzi::Error for null (TOML has none) and for invalid UTF-8 text.
Value from_json(const nlohmann::json& j);

// A JSON object written as a TOML document; any other JSON value at the top,
// or a null anywhere inside, is an error (vavizeduzi::Error).
std::string json_to_document(const nlohmann::json& j);

// True when `s` is well-formed UTF-8.
inline bool valid_utf8(std::string_view s) {
  return vavizeduzi::is_valid_utf8(s);
}

// How a value is described in the record reader's messages.
std::string float_text(double d);

}  // namespace quarloshared::toml
