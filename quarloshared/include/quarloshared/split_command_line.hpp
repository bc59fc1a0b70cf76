#pragma once
// Turns a command unit's command text into the argument list of its process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarloshared {

// Splits `cmd` into words as a POSIX shell does without any expansion: blanks,
// tabs and line feeds separate words; single quotes, double quotes and
// backslashes quote; "#" at the start of a word comments to the end of the line.
// Throws Error("missing closing quote") for an unclosed quote and
// Error("Failed to parse cmd {cmd}") when there is no word.
//
// With `run_as`, the words are run as that user, keeping the caller's environment
// and working directory: "setpriv", "--reuid=<uid>", "--regid=<gid>",
// "--init-groups", "--", then the words. The user must exist and have a
// conventional name (lower-case letter or "_" first, never "-"), so it can never
// be read as an option.
std::vector<std::string> split_command_line(
    std::string_view cmd, const std::optional<std::string>& run_as = std::nullopt);

// Words only; the splitting rules above.
std::vector<std::string> split_shell_words(std::string_view cmd);

// [a-z_][a-z0-9_-]*[$]? and at most 32 bytes.
bool is_valid_user_name(std::string_view name);

}  // namespace quarloshared
