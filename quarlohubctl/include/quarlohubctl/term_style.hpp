#pragma once
// Bold, underline and colours for the client's text reports. Escape sequences
// are written only when standard output is a terminal (and NO_COLOR is unset
// or empty); otherwise the same text comes out plain.

#include <string>
#include <string_view>

namespace quarlohubctl::term_style {

enum class Color { None, Red, Green, Yellow };

struct Style {
  bool bold = false;
  bool underline = false;
  Color color = Color::None;

  bool plain() const { return !bold && !underline && color == Color::None; }
  bool operator==(const Style&) const = default;
};

inline constexpr Style kBold{true, false, Color::None};
inline constexpr Style kBoldUnderline{true, true, Color::None};
inline Style colored(Color c, bool bold = false) {
  return Style{bold, false, c};
}

// Whether this process writes styles to standard output; decided once.
bool stdout_styled();
// The decision itself, for a given descriptor and NO_COLOR value (null: unset).
bool styles_wanted(int fd, const char* no_color);

// `text` wrapped in the escape sequences of `style` when `enabled`, else as is.
std::string paint(std::string_view text, const Style& style, bool enabled);
// The same, enabled as stdout_styled() says.
std::string paint(std::string_view text, const Style& style);

}  // namespace quarlohubctl::term_style
