// The typed JSON Pointer getters and setters, and parsing JSON text.

#include "vavizeduzi/json_util.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"

namespace vavizeduzi {
namespace {

using nlohmann::json;

// Reads typed values out of JSON by pointer, sets single object members, and parses JSON text with
// a readable error position. A getter is a chain: resolve finds the address of the value or null,
// an as_ function checks type and range, and required turns an empty result into an Error with
// context and pointer. The json_get_opt_ forms leave out that last step, so a missing field and
// one of the wrong type both give nullopt. The address points into the caller's value and must not
// be kept past the call.
const json* resolve(const json& v, std::string_view pointer) {
  try {
    json::json_pointer p{std::string(pointer)};
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const json::exception&) {
    // A malformed pointer or an array index that is not one finds nothing.
    return nullptr;
  }
}

// Gives a number only for a JSON integer from 0 to the maximum of T, never a wrapped one. For
// uint8_t, 255 passes, while 256, -1 and 1.0 give nullopt, the last because it is stored as a
// float.
template <class T>
std::optional<T> as_unsigned(const json* f) {
  if (f == nullptr) return std::nullopt;
  uint64_t n;
  // Must come first: is_number_integer is also true for unsigned values, and reading a large one
  // as int64_t would make it negative.
  if (f->is_number_unsigned()) {
    n = f->get<uint64_t>();
  } else if (f->is_number_integer()) {
    // Values built in memory from signed integers; from parsed text a
    // non-negative literal is always unsigned.
    auto s = f->get<int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<uint64_t>(s);
  } else {
    return std::nullopt;
  }
  // Compared in 64 bits, before the cast could cut off high bits.
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// No conversion takes place: the number 5 is not accepted as "5".
std::optional<std::string> as_string(const json* f) {
  if (f == nullptr || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

std::optional<bool> as_bool(const json* f) {
  if (f == nullptr || !f->is_boolean()) return std::nullopt;
  return f->get<bool>();
}

// The message says "not found" for a wrong type or an out-of-range number too, since the
// converters do not tell these apart.
template <class T>
T required(std::optional<T> got, std::string_view pointer, std::string_view context) {
  if (!got) throw Error(fmt::format("{}: {} not found", context, pointer));
  return std::move(*got);
}

template <class T>
void set_member(json& target, std::string_view name, T value) {
  // Anything but an object is left alone without an error. Without this test, operator[] would
  // turn null into an object and throw for other types. An existing member is overwritten.
  if (!target.is_object()) return;
  target[std::string(name)] = value;
}

}  // namespace

std::string json_get_string(const json& v, std::string_view pointer, std::string_view context) {
  return required(as_string(resolve(v, pointer)), pointer, context);
}
uint8_t json_get_u8(const json& v, std::string_view pointer, std::string_view context) {
  return required(as_unsigned<uint8_t>(resolve(v, pointer)), pointer, context);
}
uint16_t json_get_u16(const json& v, std::string_view pointer, std::string_view context) {
  return required(as_unsigned<uint16_t>(resolve(v, pointer)), pointer, context);
}
uint64_t json_get_u64(const json& v, std::string_view pointer, std::string_view context) {
  return required(as_unsigned<uint64_t>(resolve(v, pointer)), pointer, context);
}
bool json_get_bool(const json& v, std::string_view pointer, std::string_view context) {
  return required(as_bool(resolve(v, pointer)), pointer, context);
}

// Takes integers as well as floats, so 1 reads as 1.0.
double json_get_f64(const json& v, std::string_view pointer, std::string_view context) {
  const json* f = resolve(v, pointer);
  if (f == nullptr || !f->is_number())
    throw Error(fmt::format("{}: {} not found", context, pointer));
  return f->get<double>();
}

std::vector<std::string> json_get_string_array(const json& v, std::string_view pointer,
                                               std::string_view context) {
  const json* f = resolve(v, pointer);
  if (f == nullptr || !f->is_array())
    throw Error(fmt::format("{}: {} not found", context, pointer));
  std::vector<std::string> out;
  // Elements that are not strings are dropped, so ["a",1,"b"] gives two entries and positions may
  // shift.
  for (const auto& e : *f) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads a flag given as a boolean, a number or a text. The key becomes a pointer, so a '/' inside
// it would step into a nested value.
bool read_flexible_bool(const json& v, std::string_view key, std::string_view context) {
  const json* f = resolve(v, "/" + std::string(key));
  if (f == nullptr) throw Error(fmt::format("{}: missing field '{}'", context, key));
  if (f->is_boolean()) return f->get<bool>();
  // Zero is false and other non-negative integers are true; negative numbers and floats fall
  // through to the error.
  if (auto n = as_unsigned<uint64_t>(f)) return *n != 0;
  if (f->is_string()) {
    std::string s = f->get<std::string>();
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any other text counts as false, not as an error, even "yes" or an empty one.
    return s == "1" || s == "true";
  }
  // A filled array or object from outside is named by its size, never dumped.
  std::string shown = f->is_structured() && !f->empty()
                          ? json_kind_text(*f)
                          : f->dump(-1, ' ', false, json::error_handler_t::replace);
  throw Error(fmt::format("{}: cannot parse '{}' as bool: {}", context, key, shown));
}

std::optional<std::string> json_get_opt_string(const json& v, std::string_view pointer) {
  return as_string(resolve(v, pointer));
}
std::optional<uint8_t> json_get_opt_u8(const json& v, std::string_view pointer) {
  return as_unsigned<uint8_t>(resolve(v, pointer));
}
std::optional<uint16_t> json_get_opt_u16(const json& v, std::string_view pointer) {
  return as_unsigned<uint16_t>(resolve(v, pointer));
}
std::optional<uint64_t> json_get_opt_u64(const json& v, std::string_view pointer) {
  return as_unsigned<uint64_t>(resolve(v, pointer));
}
std::optional<bool> json_get_opt_bool(const json& v, std::string_view pointer) {
  return as_bool(resolve(v, pointer));
}

// Widened to share the uint64_t form of set_member with json_set_u64.
void json_set_u8(json& target, std::string_view name, uint8_t value) {
  set_member(target, name, static_cast<uint64_t>(value));
}
void json_set_u64(json& target, std::string_view name, uint64_t value) {
  set_member(target, name, value);
}
void json_set_bool(json& target, std::string_view name, bool value) {
  set_member(target, name, value);
}

json parse_json_text(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // e.byte counts from 1 and points one past the end for a cut-off text.
    size_t at = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    const char* what = e.byte > text.size() ? "unexpected end of JSON" : "invalid JSON";
    // The message gives the position only and does not quote the text.
    throw Error(fmt::format("{} at line {}, column {} (byte {})", what, line, column, at));
  }
}

}  // namespace vavizeduzi
