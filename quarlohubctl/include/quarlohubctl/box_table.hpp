#pragma once
// The one table format of the client's text reports: cells left-aligned with
// a blank on each side, columns as wide as their widest cell on the terminal,
// box-drawing lines above, between and below every row. The header is an
// ordinary first row; a cell's style applies to its text, never its padding.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarlohubctl/term_style.hpp"

namespace quarlohubctl {

struct BoxCell {
  std::string text;
  term_style::Style style;

  BoxCell(std::string t) : text(std::move(t)) {}  // NOLINT: plain text cells read naturally
  BoxCell(const char* t) : text(t) {}             // NOLINT
  BoxCell(std::string t, term_style::Style s) : text(std::move(t)), style(s) {}
};

// Columns a text takes on a terminal: wide characters count two, combining
// and other zero-width characters none; invalid UTF-8 counts one per byte.
size_t display_width(std::string_view text);

class BoxTable {
 public:
  // Rows shorter than the widest row are padded with empty cells.
  void add_row(std::vector<BoxCell> cells);
  size_t rows() const { return rows_.size(); }

  // The whole table, each line ending with a newline; nothing for no rows.
  std::string render(bool styled) const;
  // render() with styles as standard output allows.
  std::string render() const;

 private:
  std::vector<std::vector<BoxCell>> rows_;
};

}  // namespace quarlohubctl
