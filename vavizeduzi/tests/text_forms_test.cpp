// The quoted text forms: debug string escapes, composite forms, system errors and
// exit statuses.

#include "vavizeduzi/text_forms.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace vavizeduzi;

// Pins the exact text of the debug forms, one group per test: escaped strings, composites built
// from already formatted parts, errno values and raw wait statuses. The tables pair an input with
// its full expected output, so a change in spacing, quoting or escaping shows up as a failure.
TEST(TextFormsTest, DebugStringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {R"(back\slash "quoted" 'single')", R"("back\\slash \"quoted\" 'single'")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"é ü 日本 🎉", "\"é ü 日本 🎉\""},
      {"nbsp\u00a0zwsp\u200bline\u2028", R"("nbsp\u{a0}zwsp\u{200b}line\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},                          // combining accent extends a grapheme
      {"\u00ad", R"("\u{ad}")"},                             // soft hyphen is a format character
      {"\U0001F44D\U0001F3FD", "\"\U0001F44D\U0001F3FD\""},  // skin tone modifier stays
      {"bad\xff", "\"bad\ufffd\""},
  };
  // The third row holds real tab, CR and LF bytes in `in`, while its raw literal in `out` holds
  // backslash and letter pairs. The explicit length 7 in the nul row keeps the text after the
  // embedded zero byte.
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.in;
}

TEST(TextFormsTest, CompositeDebugForms) {
  EXPECT_EQ(some("3"), "Some(3)");
  // The formatter callback runs on the contained value only; an empty optional gives None with no
  // parentheses.
  EXPECT_EQ(debug_opt(std::optional<int>(), [](int v) { return std::to_string(v); }), "None");
  EXPECT_EQ(debug_opt(std::optional<int>(2), [](int v) { return std::to_string(v); }), "Some(2)");
  // Unlike some(), which wraps its text as it stands, this form quotes and escapes the string
  // first.
  EXPECT_EQ(debug_opt_str(std::string("a\"b")), R"(Some("a\"b"))");
  EXPECT_EQ(err("boom"), "Err(boom)");
  EXPECT_EQ(ok("()"), "Ok(())");
  EXPECT_EQ(debug_str_list({"-a", "x y"}), R"(["-a", "x y"])");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_struct("HealEntriesOk", {{"version", "7"}}), "HealEntriesOk { version: 7 }");
  EXPECT_EQ(debug_struct("PruneEntriesOk", {{"pruned", "true"}, {"deleted_versions", "2"}}),
            "PruneEntriesOk { pruned: true, deleted_versions: 2 }");
  // With no fields the braces go too, and debug_tuple likewise drops its parentheses.
  EXPECT_EQ(debug_struct("Empty", {}), "Empty");
  EXPECT_EQ(debug_tuple("SpaceFreeOk", {"10", "20"}), "SpaceFreeOk(10, 20)");
  EXPECT_EQ(debug_tuple("Ping", {}), "Ping");
  EXPECT_EQ(debug_map({{"1", "\"a\""}, {"2", "\"b\""}}), R"({1: "a", 2: "b"})");
}

TEST(TextFormsTest, SystemErrorForms) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_debug(ENOENT),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(os_error_debug(EACCES),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(os_error_kind(EPERM), "PermissionDenied");
  EXPECT_EQ(os_error_kind(EPIPE), "BrokenPipe");
  // An errno without a kind of its own falls back to this word.
  EXPECT_EQ(os_error_kind(ENOTSOCK), "Uncategorized");
}

TEST(TextFormsTest, ExitStatusTexts) {
  // `ws` is a raw Linux wait status. An exit code sits in bits 8 to 15, so 1 << 8 (256) is exit 1.
  // A terminating signal sits in the low seven bits, with 0x80 marking a core dump: 11 | 0x80 is
  // 139. A low byte of 0x7f means stopped, with the signal in the next byte.
  struct Case {
    int ws;
    std::string out;
  } cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {9, "signal: 9 (SIGKILL)"},
      {15, "signal: 15 (SIGTERM)"},
      {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {40, "signal: 40"},  // real-time signals have no name
      {(19 << 8) | 0x7f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
      {0xffff, "continued (WIFCONTINUED)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.ws), c.out) << c.ws;
}
