// The strict text checks and the common arguments: defaults, trimmed values,
// refusals, help, version and the JSON options.

#include "vavizeduzi/clap_util.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi::clap_util {
namespace {

using ::testing::HasSubstr;

// Checks the text rules (trimming, refused characters, instance names, UTF-8) directly and then
// through a CLI11 parser that applies them to option values. A refused value surfaces as an Error
// from the direct calls and as a parse error from the parser, so two helpers turn either one into
// a plain string to compare. The option helpers bind a parser to caller-owned variables, which
// parsing fills in; those variables must outlive the parser's use.
const std::string kEmojiMsg(kUnsupportedChars);

// Parses `args` (without the program name) and returns the parser's error, or "".
std::string parse(CLI::App& app, std::vector<std::string> args) {
  // CLI11 takes the arguments of a vector from its back, so they have to be handed over in reverse
  // order.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
    return {};
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
}

// Returns the text of the Error that the check throws. The marker for an accepted value differs
// from the messages expected here, so a check that lets a bad value through fails the comparison.
std::string refusal(const std::function<std::string(std::string_view)>& check,
                    std::string_view in) {
  try {
    check(in);
  } catch (const Error& e) {
    return e.text();
  }
  return "<accepted>";
}

TEST(CheckSupportedChars, TrimsUnicodeWhiteSpaceAndRefusesEmojiClasses) {
  struct Case {
    std::string in;
    std::string out;  // "" with refused = true means refused
    bool refused;
  };
  // Several inputs sit on the edges of the refused ranges. U+25FF and U+27C0 lie just outside
  // U+2600 to U+27BF, U+1F1E5 just below the first regional indicator U+1F1E6, and U+1F2FF and
  // U+1FB00 on either side of U+1F300 to U+1FAFF, so the last case must pass whole.
  const std::vector<Case> cases = {
      {"  node1 \t", "node1", false},
      {"\u00A0\u3000\u2028x y\u205F\u0085\r\n", "x y", false},
      {"   ", "", false},
      {"", "", false},
      {"\u00e9t\u4e2d", "\u00e9t\u4e2d", false},
      {"a\u200Bb", "a\u200Bb", false},  // zero width space is not white space here
      {"a\uFE10", "a\uFE10", false},
      {"x\U0001F600", "", true},
      {"\u2764", "", true},
      {"a\uFE0F", "", true},
      {"a\uFE00", "", true},
      {"a\u200Db", "", true},
      {"1\u20E3", "", true},
      {"\U0001F1E6", "", true},
      {"\U0001F1FF", "", true},
      {"\U0001F300", "", true},
      {"\U0001FAFF", "", true},  // every code point of the range, assigned or not
      {"\u2600", "", true},
      {"\u27BF", "", true},
      {"\u25FF\u27C0\U0001F1E5\U0001FB00\U0001F2FF", "\u25FF\u27C0\U0001F1E5\U0001FB00\U0001F2FF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.refused) {
      EXPECT_EQ(refusal(check_supported_chars, c.in), kEmojiMsg);
      // Both functions must refuse with the same message, so a change to one that misses the other
      // shows up here.
      EXPECT_EQ(refusal(validate_text, c.in), kEmojiMsg);
    } else {
      EXPECT_EQ(check_supported_chars(c.in), c.out);
      EXPECT_EQ(validate_text(c.in), c.out);
    }
  }
}

TEST(ValidateInstanceName, AppliesChecksInOrder) {
  EXPECT_EQ(validate_instance_name(" node1 "), "node1");
  EXPECT_EQ(validate_instance_name("ABCxyz09"), "ABCxyz09");
  // Trimming comes before the empty check, which is why three spaces count as empty. The last two
  // inputs break both the emoji and the alphanumeric rule, so their message shows which one ran
  // first.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"   ", "Instance name cannot be empty"},
      {"", "Instance name cannot be empty"},
      {"node-1", "Instance name must be alphanumeric only"},
      {"node_1", "Instance name must be alphanumeric only"},
      {"n\u00f6de", "Instance name must be alphanumeric only"},
      {"node 1", "Instance name must be alphanumeric only"},
      {"\u4e2d", "Instance name must be alphanumeric only"},
      // The emoji rule comes first.
      {"node\U0001F600", kEmojiMsg},
      {"-\u2764", kEmojiMsg},
  };
  for (const auto& [in, msg] : refused) {
    SCOPED_TRACE(in);
    EXPECT_EQ(refusal(validate_instance_name, in), msg);
  }
}

// The refused sequences decode to something if read carelessly: C0 AF would give U+002F in two
// bytes, ED A0 80 gives U+D800 and F4 90 80 80 gives U+110000.
TEST(Utf8, ValidityCheck) {
  EXPECT_TRUE(is_valid_utf8("abc\u00e9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("a\xc3"));             // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// A parser with the three common options bound to its own fields. The parser writes to those
// fields when it parses, so an object must stay where it was built and is used for one parse in
// these tests.
struct DaemonLikeCommand {
  std::unique_ptr<CLI::App> app = base_command();
  std::string instance;
  // Starts with values that no default has, so that a parse without arguments has to overwrite
  // them to pass.
  bool pretty = true;
  std::optional<std::string> select = "stale";
  DaemonLikeCommand() {
    instance_arg(*app, instance);
    json_pretty_arg(*app, pretty);
    json_select_arg(*app, select);
  }
};

TEST(CommonArgs, DefaultsAndTrimmedValues) {
  DaemonLikeCommand c;
  EXPECT_EQ(c.app->get_name(), "vavizeduzi");
  // An empty command line still assigns: pretty goes from true to false, select from "stale" to no
  // value, and instance gets its default name.
  ASSERT_EQ(parse(*c.app, {}), "");
  EXPECT_EQ(c.instance, "quarlod");
  EXPECT_FALSE(c.pretty);
  EXPECT_EQ(c.select, std::nullopt);

  DaemonLikeCommand d;
  ASSERT_EQ(parse(*d.app, {"--instance", "  node1 ", "-j", "-J", " .clusters[].uuid  "}), "");
  EXPECT_EQ(d.instance, "node1");
  EXPECT_TRUE(d.pretty);
  EXPECT_EQ(d.select, ".clusters[].uuid");

  DaemonLikeCommand e;
  ASSERT_EQ(parse(*e.app, {"--instance=abc"}), "");
  EXPECT_EQ(e.instance, "abc");
}

TEST(CommonArgs, RefusalsNameTheArgumentAndShowTheRawValue) {
  {
    DaemonLikeCommand c;
    auto err = parse(*c.app, {"--instance", " node-1 "});
    EXPECT_THAT(err, HasSubstr("--instance"));
    // The value is quoted with its spaces although the check works on the trimmed text, so users
    // see just what they typed.
    EXPECT_THAT(err, HasSubstr("' node-1 '"));
    EXPECT_THAT(err, ::testing::EndsWith("Instance name must be alphanumeric only"));
  }
  {
    DaemonLikeCommand c;
    auto err = parse(*c.app, {"-J", ".a\u2764"});
    EXPECT_THAT(err, HasSubstr("-J"));
    EXPECT_THAT(err, ::testing::EndsWith(kEmojiMsg));
  }
  {
    DaemonLikeCommand c;
    EXPECT_THAT(parse(*c.app, {"--instance", "ab\xff"}), HasSubstr(std::string(kInvalidUtf8)));
  }
  {
    DaemonLikeCommand c;
    // A blank value given explicitly is refused; it does not fall back to the default name.
    EXPECT_THAT(parse(*c.app, {"--instance", "   "}),
                ::testing::EndsWith("Instance name cannot be empty"));
  }
  {
    // No long spellings of the JSON options, no short one of instance.
    DaemonLikeCommand c;
    EXPECT_NE(parse(*c.app, {"--json_pretty"}), "");
    DaemonLikeCommand d;
    EXPECT_NE(parse(*d.app, {"-i", "x"}), "");
    DaemonLikeCommand e;
    EXPECT_NE(parse(*e.app, {"-J"}), "");  // a value is required
  }
}

TEST(CommonArgs, HelpAndVersion) {
  DaemonLikeCommand c;
  std::string help = c.app->help();
  EXPECT_THAT(help, HasSubstr("Instance name"));
  EXPECT_THAT(help, HasSubstr("Pretty-print JSON output"));
  EXPECT_THAT(help, HasSubstr("jq-lite field selection (example: .clusters[].uuid)"));
  EXPECT_THAT(help, HasSubstr("PATH"));
  EXPECT_THAT(help, HasSubstr("quarlod"));
  try {
    // CLI11 reports the version flag by throwing, and exit() then prints the text to the first
    // stream and returns 0.
    c.app->parse(std::vector<std::string>{"--version"});
    FAIL() << "version flag did not stop the parse";
  } catch (const CLI::CallForVersion& v) {
    std::ostringstream out, err;
    EXPECT_EQ(c.app->exit(v, out, err), 0);
    EXPECT_THAT(out.str(), HasSubstr(std::string(kVersion)));
  }
}

TEST(CommonArgs, JsonOptionsAreGlobal) {
  auto app = base_command();
  bool pretty = false;
  std::optional<std::string> select;
  json_pretty_arg(*app, pretty);
  json_select_arg(*app, select);
  auto* sub = app->add_subcommand("list");
  auto* leaf = sub->add_subcommand("all");
  // The options are registered on the root but given after two levels of subcommand, and must
  // still reach the root's variables with the value trimmed.
  ASSERT_EQ(parse(*app, {"list", "all", "-j", "-J", " .x "}), "");
  EXPECT_TRUE(pretty);
  EXPECT_EQ(select, ".x");
  EXPECT_TRUE(leaf->parsed());

  auto app2 = base_command();
  bool pretty2 = false;
  std::optional<std::string> select2;
  json_pretty_arg(*app2, pretty2);
  json_select_arg(*app2, select2);
  app2->add_subcommand("list");
  EXPECT_THAT(parse(*app2, {"list", "-J", "\U0001F600"}), ::testing::EndsWith(kEmojiMsg));
}

}  // namespace
}  // namespace vavizeduzi::clap_util
