// The operator client's JSON output: selectors parsed and applied, compact or
// pretty.

#include "vavizeduzi/json_out.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/text_forms.hpp"

using nlohmann::json;

namespace vavizeduzi::json_out {
namespace {

// Applies an optional selector to a JSON value and turns the result into text, returned or written
// to standard output. Both select and check_selector start with parse, which throws on bad syntax,
// so a selector can be rejected before there is a value to apply it to. After parsing, select
// returns the whole value, follows a JSON pointer, or runs the pieces from left to right over a
// working list of values. render dumps what is left and print writes it.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

bool starts(std::string_view s, char c) {
  return !s.empty() && s.front() == c;
}
bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// One parsed piece of a path selector.
struct Piece {
  // Decides which fields count: names for a projection, name and iterate for a field.
  enum { Projection, Field } kind;
  std::string text;                // the trimmed piece, for messages
  std::vector<std::string> names;  // projection
  std::string name;                // field
  // Set by a trailing "[]": the array found is spread into separate values instead of being passed
  // on as one.
  bool iterate = false;
};

// Parses the trimmed selector; nullopt for the whole value; an empty piece
// list with pointer set for a JSON pointer.
struct Parsed {
  bool whole = false;
  std::optional<std::string> pointer;
  std::vector<Piece> pieces;
};

Parsed parse(const std::optional<std::string>& select) {
  Parsed p;
  if (!select) return p.whole = true, p;
  std::string sel(trim_ws(*select));
  if (sel.empty()) return p.whole = true, p;
  // The pointer stays plain text here; select builds the json_pointer from it.
  if (starts(sel, '/')) return p.pointer = sel, p;
  if (!starts(sel, '.')) {
    throw Error(fmt::format(
        "Invalid -J selector {}. Expected JSON pointer (/a/b) or jq-lite path starting with '.'",
        debug_str(sel)));
  }
  // The leading '.' gives an empty first piece, and empty pieces are skipped. So "." alone has no
  // pieces and selects the whole value, and ".a..b" reads like ".a.b". A member name that itself
  // holds a dot needs the pointer form.
  for (const auto& raw : split(sel, '.')) {
    std::string piece(trim_ws(raw));
    if (piece.empty()) continue;
    Piece pc;
    pc.text = piece;
    if (starts(piece, '{') && ends_with(piece, "}") && piece.size() >= 2) {
      pc.kind = Piece::Projection;
      for (const auto& n : split(std::string_view(piece).substr(1, piece.size() - 2), ',')) {
        std::string name(trim_ws(n));
        if (!name.empty()) pc.names.push_back(name);
      }
      if (pc.names.empty()) throw Error(fmt::format("Invalid projection in selector: {}", piece));
    } else {
      pc.kind = Piece::Field;
      if (piece.size() > 1 && ends_with(piece, "[]")) {
        pc.name = std::string(trim_ws(std::string_view(piece).substr(0, piece.size() - 2)));
        pc.iterate = true;
        // A bare "[]" has no field to read, so ".[]" ends here.
        if (pc.name.empty()) throw Error(fmt::format("Invalid selector segment: {}", piece));
      } else {
        pc.name = piece;
      }
    }
    p.pieces.push_back(std::move(pc));
  }
  return p;
}

// Looks a name up without ever failing: a miss is null. An array is mapped element by element and
// keeps its length, so "a" on [{"a":1},2] gives [1,null].
json field_of(const json& v, const std::string& name) {
  if (v.is_object()) {
    auto it = v.find(name);
    return it == v.end() ? json(nullptr) : *it;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& el : v) {
      if (el.is_object() && el.contains(name))
        out.push_back(el[name]);
      else
        out.push_back(nullptr);
    }
    return out;
  }
  return nullptr;
}

}  // namespace

// Every requested name appears in the result, null where value lacks it or is no object: a and b
// from {"a":1} give {"a":1,"b":null}.
json project(const json& value, const std::vector<std::string>& names) {
  json out = json::object();
  for (const auto& n : names) {
    if (value.is_object() && value.contains(n))
      out[n] = value[n];
    else
      out[n] = nullptr;
  }
  return out;
}

void check_selector(const std::optional<std::string>& select) {
  (void)parse(select);
}

json select(const json& value, const std::optional<std::string>& sel) {
  Parsed p = parse(sel);
  if (p.whole) return value;
  if (p.pointer) {
    try {
      json::json_pointer ptr(*p.pointer);
      // Testing first lets a miss fall through to null, the same answer as for a malformed
      // pointer, which throws.
      if (value.contains(ptr)) return value.at(ptr);
    } catch (const json::exception&) {
    }
    return nullptr;
  }
  std::vector<json> cur{value};
  for (const auto& pc : p.pieces) {
    std::vector<json> next;
    if (pc.kind == Piece::Projection) {
      for (const auto& v : cur) {
        if (v.is_array()) {
          for (const auto& el : v) next.push_back(project(el, pc.names));
        } else {
          next.push_back(project(v, pc.names));
        }
      }
    } else {
      for (const auto& v : cur) {
        json f = field_of(v, pc.name);
        // Without [] the field goes on as it is, null included. With [], null adds nothing, an
        // array adds its elements, and other types throw.
        if (!pc.iterate) {
          next.push_back(std::move(f));
        } else if (f.is_null()) {
        } else if (f.is_array()) {
          for (auto& el : f) next.push_back(std::move(el));
        } else {
          throw Error(fmt::format(
              "Selector segment '{}' expects an array (because of []), but got non-array",
              pc.text));
        }
      }
    }
    cur = std::move(next);
  }
  // A single value is returned bare, so ".a[]" on {"a":[1]} gives 1, while on {"a":[1,2]} it gives
  // [1,2] and on {"a":[]} an empty array.
  if (cur.size() == 1) return cur[0];
  return json(cur);
}

std::string render(const JsonOutputOptions& opts, const json& value) {
  json v = select(value, opts.select);
  // An indent of -1 means one compact line. The replace handler puts U+FFFD for invalid UTF-8,
  // where the default would throw.
  return v.dump(opts.pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

void print(const JsonOutputOptions& opts, const json& value) {
  // Rendered in full before the first write, so a selector error leaves standard output untouched.
  std::string text = render(opts, value);
  // Cleared so that an old errno is not blamed for this write; EIO stands in if the stream fails
  // without setting one.
  errno = 0;
  std::cout << text << "\n" << std::flush;
  // Reported here, while errno still names the cause.
  if (std::cout.fail()) throw Error::os(errno ? errno : EIO, "Failed to write to standard output");
}

}  // namespace vavizeduzi::json_out
