#pragma once
// The command definition every program starts from, the arguments the programs
// share, and the strict text checks their values go through. Values are checked
// by these functions, never by CLI11's own converters.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "vavizeduzi/text.hpp"

#include <CLI/CLI.hpp>

namespace vavizeduzi::clap_util {

inline constexpr std::string_view kCommandName = "vavizeduzi";
inline constexpr std::string_view kVersion = "0.0.1782224738";
inline constexpr std::string_view kDefaultInstance = "quarlod";
inline constexpr std::string_view kUnsupportedChars =
    "Input contains unsupported characters such as emoji or variation selectors";
inline constexpr std::string_view kInvalidUtf8 =
    "invalid UTF-8 was detected in one or more arguments";

// A new command named "vavizeduzi" with the build's version; only the automatic
// -h/--help and -V/--version flags.
std::unique_ptr<CLI::App> base_command();

// Parses the command line into `app`. Help and version output end with 0 and a
// usage error with 2 (the parser's message printed); nullopt means go on.
std::optional<int> parse_or_exit_status(CLI::App& app, int argc, const char* const* argv);

// A value check takes the raw text of an argument and returns the value the
// program sees, or throws Error with the refusal.
using ValueCheck = std::function<std::string(std::string_view)>;

// Leading and trailing Unicode white space removed; refuses emoji, keycaps,
// regional indicators, joiners and variation selectors anywhere in the rest.
std::string check_supported_chars(std::string_view text);
// Free text: what check_supported_chars gives.
std::string validate_text(std::string_view text);
// An instance name: the trimmed text, non-empty, ASCII letters and digits only.
std::string validate_instance_name(std::string_view text);

using ::vavizeduzi::is_valid_utf8;

// A CLI11 transform applying `check`: the raw value must be valid UTF-8, then the
// check's result replaces it; a refusal becomes a parse error that shows the
// value as typed and ends with the check's message.
CLI::Validator checked(ValueCheck check);
// The same for a secret (a password): a refusal does not show the value; use
// it only with checks whose messages never quote the value.
CLI::Validator checked_secret(ValueCheck check);

// The shared arguments. Each adds itself to `cmd`, bound to `value`, which it
// first sets to the argument's default. The global ones (json_pretty, json_select)
// make `cmd` pass unknown options of subcommands up to it, so they are accepted
// before or after a subcommand; add subcommands after calling them.
CLI::Option* instance_arg(CLI::App& cmd, std::string& value);
CLI::Option* json_pretty_arg(CLI::App& cmd, bool& value);
CLI::Option* json_select_arg(CLI::App& cmd, std::optional<std::string>& value);

}  // namespace vavizeduzi::clap_util
