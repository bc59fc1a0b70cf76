// Whether the reports are styled, and the escape sequences wrapped around a text.

#include "quarlohubctl/term_style.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quarlohubctl::term_style {

// An unset or empty NO_COLOR leaves the choice to isatty; a non-empty value, even "0", turns
// styles off.
bool styles_wanted(int fd, const char* no_color) {
  if (no_color && *no_color) return false;
  return isatty(fd) == 1;
}

// The answer is worked out on the first call and kept, so a later change to NO_COLOR goes unseen.
bool stdout_styled() {
  static const bool styled = styles_wanted(STDOUT_FILENO, std::getenv("NO_COLOR"));
  return styled;
}

// Bold red text gets the codes "1;31" in front. The closing reset ends every style, so text
// painted inside painted text also ends the outer style.
std::string paint(std::string_view text, const Style& style, bool enabled) {
  if (!enabled || style.plain()) return std::string(text);
  std::string codes;
  auto add = [&codes](const char* c) {
    if (!codes.empty()) codes += ';';
    codes += c;
  };
  if (style.bold) add("1");
  if (style.underline) add("4");
  switch (style.color) {
    case Color::Red:
      add("31");
      break;
    case Color::Green:
      add("32");
      break;
    case Color::Yellow:
      add("33");
      break;
    case Color::None:
      break;
  }
  std::string out = "\x1b[" + codes + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view text, const Style& style) {
  return paint(text, style, stdout_styled());
}

}  // namespace quarlohubctl::term_style
