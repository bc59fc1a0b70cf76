#pragma once
// Field lists of the wire records: one macro gives a record its field tuple and
// the names of its fields, from which the codec and the debug form are derived.

#include <string_view>
#include <tuple>

namespace quarlofs {

// How a record prints in debug form: Name, Name(a, b) or Name { x: a, y: b }.
enum class DebugStyle { Unit, Tuple, Named };

}  // namespace quarlofs

#define QFS_FIELDS_(style, ...)                                 \
  static constexpr ::quarlofs::DebugStyle kStyle = style;       \
  static constexpr std::string_view kFieldNames = #__VA_ARGS__; \
  auto tie() {                                                  \
    return std::tie(__VA_ARGS__);                               \
  }                                                             \
  auto tie() const {                                            \
    return std::tie(__VA_ARGS__);                               \
  }

// A record printed with field names.
#define QFS_NAMED(...) QFS_FIELDS_(::quarlofs::DebugStyle::Named, __VA_ARGS__)
// A record printed with its values in parentheses.
#define QFS_TUPLE(...) QFS_FIELDS_(::quarlofs::DebugStyle::Tuple, __VA_ARGS__)
// A record without fields.
#define QFS_UNIT                                                                 \
  static constexpr ::quarlofs::DebugStyle kStyle = ::quarlofs::DebugStyle::Unit; \
  static constexpr std::string_view kFieldNames = "";                            \
  std::tuple<> tie() const {                                                     \
    return {};                                                                   \
  }
