// The TOML writer: documents from values and from JSON, in the form the reader
// takes back.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "quarloshared/toml.hpp"
#include "toml_chars.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared::toml {

namespace {

using detail::is_bare_key_char;
using detail::kMaxDepth;

// Builds TOML text in two steps: JSON becomes a Value tree, and the tree becomes text. json_value
// does the first, refusing nulls, invalid UTF-8 and excess depth with an Error. write_table does
// the second, recursing through tables under headers, appending to one shared string, and leaving
// other values, arrays of tables included, to inline_value on a single line. float_text stands
// apart: its plain decimal form serves descriptions in error messages, while documents use
// float_repr.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!is_bare_key_char(c)) return false;
  }
  return true;
}

std::string basic_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view k) {
  return bare_key(k) ? std::string(k) : basic_quoted(k);
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // The shortest form of 1.0 is "1", which would read back as an integer, so it becomes "1.0". A
  // text like "1e+30" is already a float and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string inline_value(const Value& v) {
  switch (v.kind) {
    case Kind::String:
      return basic_quoted(v.text);
    case Kind::Integer:
      return v.integer.text();
    case Kind::Float:
      return float_repr(v.number);
    case Kind::Boolean:
      return v.boolean ? "true" : "false";
    case Kind::DateTime:
      return v.text;
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        out += inline_value(v.array[i]);
      }
      return out + "]";
    }
    case Kind::Table: {
      if (v.table.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (auto& [k, c] : v.table) {
        if (!first) out += ", ";
        first = false;
        out += key_text(k) + " = " + inline_value(c);
      }
      return out + " }";
    }
  }
  return {};
}

void write_table(const Value& t, const std::string& path, std::string& out) {
  // Plain values first: a key after a sub-table header would land in the sub-table.
  for (auto& [k, v] : t.table) {
    if (v.kind != Kind::Table) out += key_text(k) + " = " + inline_value(v) + "\n";
  }
  for (auto& [k, v] : t.table) {
    if (v.kind != Kind::Table) continue;
    // Each key is quoted by itself before joining, so the dot in a key x.y is not taken as
    // nesting: under a, the header is [a."x.y"].
    std::string sub = path.empty() ? key_text(k) : path + "." + key_text(k);
    // A blank line goes before each header unless the header opens the document: a = 1 beside a
    // table b starts with "a = 1", an empty line, then "[b]".
    if (!out.empty()) out += "\n";
    out += "[" + sub + "]\n";
    write_table(v, sub, out);
  }
}

// `depth` counts the tables and arrays around the value, as the reader does
// (the document's own table not counted); nothing is written that the reader
// would refuse as too deep.
Value json_value(const nlohmann::json& j, const std::string& where, int depth,
                 bool document = false) {
  using T = nlohmann::json::value_t;
  // Checked before descending any further, so the recursion itself is bounded by the limit too.
  if (depth > kMaxDepth) {
    throw vavizeduzi::Error(
        fmt::format("Cannot write {} as TOML: nested deeper than {} levels", where, kMaxDepth));
  }
  switch (j.type()) {
    case T::object: {
      Value t = Value::make_table();
      for (auto& [k, v] : j.items()) {
        if (!valid_utf8(k))
          throw vavizeduzi::Error(fmt::format("Cannot write key {} as TOML: invalid UTF-8", where));
        // The document's own table passes its depth on unchanged, so its direct values stay at 0;
        // a nested table or an array adds one.
        t.table.emplace(
            k, json_value(v, where.empty() ? k : where + "." + k, document ? depth : depth + 1));
      }
      return t;
    }
    case T::array: {
      Value a = Value::make_array();
      for (size_t i = 0; i < j.size(); ++i) {
        a.array.push_back(json_value(j[i], fmt::format("{}[{}]", where, i), depth + 1));
      }
      return a;
    }
    case T::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (!valid_utf8(s))
        throw vavizeduzi::Error(fmt::format("Cannot write {} as TOML: invalid UTF-8", where));
      return Value::make_string(s);
    }
    case T::boolean:
      return Value::make_bool(j.get<bool>());
    case T::number_integer: {
      int64_t i = j.get<int64_t>();
      // Adding 1 before negating keeps the lowest int64_t from overflowing: -2^63 becomes 2^63 -
      // 1, and the 1 is added back in 128 bits. For -5 this is 4 + 1.
      unsigned __int128 mag =
          i < 0 ? static_cast<unsigned __int128>(-(i + 1)) + 1 : static_cast<unsigned __int128>(i);
      return Value::make_integer(Integer{i < 0, mag});
    }
    case T::number_unsigned:
      return Value::make_integer(Integer{false, j.get<uint64_t>()});
    case T::number_float:
      return Value::make_float(j.get<double>());
    case T::null:
    case T::discarded:
    case T::binary:
    default:
      throw vavizeduzi::Error(fmt::format("Cannot write {} as TOML: TOML has no null value",
                                          where.empty() ? "the document" : where));
  }
}

}  // namespace

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation writes the digits out in full, so the largest doubles need over 300 characters;
  // 1e21 gives "1000000000000000000000.0".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string write_document(const Value& root) {
  if (root.kind != Kind::Table)
    throw vavizeduzi::Error("Cannot write a TOML document: the top level must be a table");
  std::string out;
  write_table(root, "", out);
  return out;
}

Value from_json(const nlohmann::json& j) {
  return json_value(j, "", 0, j.is_object());
}

std::string json_to_document(const nlohmann::json& j) {
  // Tested before the conversion so that the message can name the JSON type, which the Value no
  // longer tells.
  if (!j.is_object()) {
    throw vavizeduzi::Error(
        fmt::format("Cannot write {} as a TOML document: the top level must be an object",
                    j.is_null() ? "null" : j.type_name()));
  }
  return write_document(from_json(j));
}

}  // namespace quarloshared::toml
