// Reading TOML values into records: integers checked against their range, and the
// descriptions of what was found instead.

#include "quarloshared/toml_record.hpp"

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared::toml {

namespace {

// Turns parsed TOML values into C++ data, or stops at the first one that does not fit.
// read_document parses the text and hands the root to a callback, which can pass it on to
// read_record; that matches keys against a Field list and calls each matching field's reader. The
// readers check the kind and, for integers, the range, and report a mismatch through fail, which
// throws a Fault carrying the value's span. read_record adds keys to the Fault as it passes
// outward, and read_document turns it into an Error.
std::string int_found(const Integer& i) {
  switch (i.cls()) {
    case IntClass::I64:
    case IntClass::U64:
      return fmt::format("integer `{}`", i.text());
    case IntClass::I128:
      return fmt::format("integer `{}` as i128", i.text());
    case IntClass::U128:
      return fmt::format("integer `{}` as u128", i.text());
  }
  return {};
}

uint64_t read_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  if (v.kind != Kind::Integer) fail_invalid_type(v, expected);
  auto cls = v.integer.cls();
  // An integer classed as 128 bits wide counts as a wrong type, while a negative or too large one
  // below that is a wrong value: read_u8 on 300 gives "invalid value: integer `300`, expected u8".
  if (cls == IntClass::I128 || cls == IntClass::U128) fail_invalid_type(v, expected);
  if (v.integer.negative || v.integer.magnitude > max) {
    fail(v, fmt::format("invalid value: {}, expected {}", int_found(v.integer), expected));
  }
  return static_cast<uint64_t>(v.integer.magnitude);
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::String:
      return "string " + vavizeduzi::debug_str(v.text);
    case Kind::Integer:
      return int_found(v.integer);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(v.number));
    case Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Array:
      return "sequence";
    case Kind::Table:
    case Kind::DateTime:
      return "map";
  }
  return {};
}

void fail(const Value& at, std::string message) {
  throw Fault{std::move(message), at.span, {}};
}

void fail_invalid_type(const Value& at, std::string_view expected) {
  fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}

std::string read_string(const Value& v) {
  if (v.kind != Kind::String) fail_invalid_type(v, "a string");
  return v.text;
}

std::vector<std::string> read_strings(const Value& v) {
  if (v.kind != Kind::Array) fail_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.array.size());
  for (auto& e : v.array) out.push_back(read_string(e));
  return out;
}

bool read_bool(const Value& v) {
  if (v.kind != Kind::Boolean) fail_invalid_type(v, "a boolean");
  return v.boolean;
}

uint8_t read_u8(const Value& v) {
  return static_cast<uint8_t>(read_unsigned(v, 0xff, "u8"));
}
uint16_t read_u16(const Value& v) {
  return static_cast<uint16_t>(read_unsigned(v, 0xffff, "u16"));
}
uint64_t read_u64(const Value& v) {
  return read_unsigned(v, UINT64_MAX, "u64");
}

void read_record(const Value& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.kind == Kind::Array) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // In an array, fields are filled by position: surplus elements are ignored, and a short
      // array passes only if each field past its end has seq_default.
      if (i < v.array.size()) {
        fields[i].read(v.array[i]);
      } else if (!fields[i].seq_default) {
        fail(v, fmt::format("invalid length {}, expected struct {} with {} element{}",
                            v.array.size(), name, fields.size(), fields.size() == 1 ? "" : "s"));
      }
    }
    return;
  }
  if (v.kind == Kind::DateTime) {
    // A date-time reads as a table whose only key is its own: nothing matches.
  } else if (v.kind != Kind::Table) {
    fail_invalid_type(v, fmt::format("struct {}", name));
  }
  std::vector<bool> filled(fields.size(), false);
  for (auto& [key, value] : v.table) {
    size_t i = 0;
    while (i < fields.size() && fields[i].key != key &&
           (fields[i].alias.empty() || fields[i].alias != key))
      ++i;
    if (i == fields.size()) continue;
    // Two keys can reach one field when both its key and its alias appear in the table.
    if (filled[i]) fail(value, fmt::format("duplicate field `{}`", fields[i].key));
    filled[i] = true;
    try {
      fields[i].read(value);
    } catch (Fault& f) {
      // Inserted at the front because the innermost record adds its key first: a failure under a.b
      // gathers b, then a, and ends as a, b.
      f.keys.insert(f.keys.begin(), key);
      throw;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !filled[i]) fail(v, fmt::format("missing field `{}`", fields[i].key));
  }
}

void read_document(std::string_view doc, const std::function<void(const Value&)>& read_root) {
  try {
    Value root = parse_document(doc);
    // The root lives only until this block ends, so the callback must copy what it keeps.
    read_root(root);
  } catch (const Fault& f) {
    throw vavizeduzi::Error(render_fault(f, doc));
  }
}

}  // namespace quarloshared::toml
