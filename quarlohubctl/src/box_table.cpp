// The box table's rendering, with widths counted in terminal columns.

#include "quarlohubctl/box_table.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "vavizeduzi/text.hpp"

namespace quarlohubctl {

// Draws a box table in two passes: the first finds the widest cell of each column, the second
// writes borders and padded cells to those widths. Widths are terminal columns rather than bytes,
// so wide characters and combining marks keep the borders aligned. Styling is applied while
// drawing and plays no part in the measuring.
size_t display_width(std::string_view text) {
  size_t width = 0;
  while (!text.empty()) {
    auto step = vavizeduzi::utf8_next(text);
    text.remove_prefix(step.len);
    if (!step.valid) {
      // Bytes that do not form valid UTF-8 count as one column each.
      width += step.len;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(step.cp));
    if (w > 0) width += static_cast<size_t>(w);
  }
  return width;
}

void BoxTable::add_row(std::vector<BoxCell> cells) {
  rows_.push_back(std::move(cells));
}

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string rule(const std::vector<size_t>& widths, std::string_view left, std::string_view mid,
                 std::string_view right) {
  std::string line(left);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i) line += mid;
    // The extra 2 covers the space on either side of a cell's text.
    line += repeat("\u2500", widths[i] + 2);
  }
  line += right;
  line += '\n';
  return line;
}

}  // namespace

std::string BoxTable::render(bool styled) const {
  if (rows_.empty()) return {};
  size_t cols = 0;
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  std::vector<size_t> widths(cols, 0);
  for (const auto& r : rows_) {
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], display_width(r[i].text));
  }
  const std::string between = rule(widths, "\u251c", "\u253c", "\u2524");
  std::string out = rule(widths, "\u250c", "\u252c", "\u2510");
  for (size_t ri = 0; ri < rows_.size(); ++ri) {
    if (ri) out += between;
    const auto& r = rows_[ri];
    out += "\u2502";
    for (size_t i = 0; i < cols; ++i) {
      // A row shorter than the widest one is filled up with blank cells.
      std::string_view text = i < r.size() ? std::string_view(r[i].text) : std::string_view();
      out += ' ';
      out += i < r.size() ? term_style::paint(text, r[i].style, styled) : std::string();
      // Padding is measured on the unpainted text, as escape sequences take no columns. In a
      // column 5 wide, a text of 2 gets 1 space before and 4 after, 7 in all like the rule's 5 +
      // 2.
      out += std::string(widths[i] - display_width(text) + 1, ' ');
      out += "\u2502";
    }
    out += '\n';
  }
  out += rule(widths, "\u2514", "\u2534", "\u2518");
  return out;
}

std::string BoxTable::render() const {
  return render(term_style::stdout_styled());
}

}  // namespace quarlohubctl
