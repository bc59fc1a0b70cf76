// The box table: rules, column widths in terminal columns, ragged rows and styles
// on cell text only.

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarlohubctl/box_table.hpp"
#include "quarlohubctl/term_style.hpp"

namespace {

using quarlohubctl::BoxTable;
using quarlohubctl::display_width;
namespace ts = quarlohubctl::term_style;

TEST(BoxTable, DrawsEveryRowBetweenRulesWithColumnsAsWideAsTheWidestCell) {
  BoxTable t;
  t.add_row({"Node Name", "Status"});
  t.add_row({"n1", "NORMAL"});
  t.add_row({"node-two", "CRITICAL"});
  // Each column is its widest cell plus one blank on either side: "Node Name" is 9 wide and gives
  // 11 rule characters, "CRITICAL" is 8 and gives 10.
  EXPECT_EQ(t.render(false),
            "┌───────────┬──────────┐\n"
            "│ Node Name │ Status   │\n"
            "├───────────┼──────────┤\n"
            "│ n1        │ NORMAL   │\n"
            "├───────────┼──────────┤\n"
            "│ node-two  │ CRITICAL │\n"
            "└───────────┴──────────┘\n");
}

TEST(BoxTable, SingleRowAndRaggedRows) {
  BoxTable one;
  one.add_row({"Code", "Name"});
  EXPECT_EQ(one.render(false),
            "┌──────┬──────┐\n"
            "│ Code │ Name │\n"
            "└──────┴──────┘\n");

  BoxTable ragged;
  ragged.add_row({"a", "b", "c"});
  // A row shorter than the widest one is filled up with blank cells, so the right border stays
  // closed.
  ragged.add_row({"dd"});
  EXPECT_EQ(ragged.render(false),
            "┌────┬───┬───┐\n"
            "│ a  │ b │ c │\n"
            "├────┼───┼───┤\n"
            "│ dd │   │   │\n"
            "└────┴───┴───┘\n");
  // With no rows the result is an empty string, not a pair of bare rules.
  EXPECT_EQ(BoxTable().render(false), "");
}

TEST(BoxTable, WidthCountsTerminalColumnsNotBytes) {
  // Widths are neither bytes nor code points: "日本" is six bytes but four columns, and "e" with a
  // combining accent is two code points but one column.
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"", 0},     {"abc", 3},  {"é", 1},        {"e\u0301", 1},  // combining accent
      {"日本", 4}, {"✓ ok", 4}, {"\xff\xfe", 2},                  // invalid bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;

  BoxTable t;
  t.add_row({"日本", "x"});
  t.add_row({"abcde", "é"});
  // "日本" fills four of the five columns set by "abcde", so it gets one padding blank besides the
  // cell margin.
  EXPECT_EQ(t.render(false),
            "┌───────┬───┐\n"
            "│ 日本  │ x │\n"
            "├───────┼───┤\n"
            "│ abcde │ é │\n"
            "└───────┴───┘\n");
}

TEST(BoxTable, StylesWrapOnlyTheCellTextAndDoNotWidenColumns) {
  BoxTable t;
  t.add_row({{"Status", ts::kBold}, "x"});
  t.add_row({{"OK", ts::colored(ts::Color::Green, true)}, "long cell"});
  // Padding follows the reset sequence: "OK" is padded by four blanks to the width of "Status",
  // plus the margin. Counting escape bytes as width would push the borders out of line.
  EXPECT_EQ(t.render(true),
            "┌────────┬───────────┐\n"
            "│ \x1b[1mStatus\x1b[0m │ x         │\n"
            "├────────┼───────────┤\n"
            "│ \x1b[1;32mOK\x1b[0m     │ long cell │\n"
            "└────────┴───────────┘\n");
  // Without a terminal the same table comes out plain.
  EXPECT_EQ(t.render(false).find('\x1b'), std::string::npos);
}

TEST(TermStyle, PaintsEachAttributeOnlyWhenEnabled) {
  struct Case {
    ts::Style style;
    std::string styled;
  } cases[] = {
      {ts::Style{}, "t"},
      {ts::kBold, "\x1b[1mt\x1b[0m"},
      {ts::kBoldUnderline, "\x1b[1;4mt\x1b[0m"},
      {ts::colored(ts::Color::Red), "\x1b[31mt\x1b[0m"},
      {ts::colored(ts::Color::Yellow, true), "\x1b[1;33mt\x1b[0m"},
      {ts::colored(ts::Color::Green), "\x1b[32mt\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::paint("t", c.style, true), c.styled);
    EXPECT_EQ(ts::paint("t", c.style, false), "t");
  }
}

TEST(TermStyle, StylesOnlyOnATerminalWithoutNoColor) {
  // A pseudo-terminal supplies a real terminal descriptor wherever the test runs, and the pipe
  // stands for redirected output. The second argument acts as the NO_COLOR value: null and empty
  // both leave styles on, "1" turns them off.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(ts::styles_wanted(slave, nullptr));
  EXPECT_TRUE(ts::styles_wanted(slave, ""));
  EXPECT_FALSE(ts::styles_wanted(slave, "1"));
  EXPECT_FALSE(ts::styles_wanted(fds[1], nullptr));
  for (int fd : {master, slave, fds[0], fds[1]}) close(fd);
}

}  // namespace
