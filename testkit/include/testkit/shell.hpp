// Small helpers for tests and benchmarks that drive programs through the shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testkit {

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);
// The permission bits (07777) of `p`, following links; none when it cannot be stat'ed.
std::optional<unsigned> mode_of(const std::filesystem::path& p);
// What `cmd` wrote to its standard output when run by /bin/sh ("" when it cannot start).
// `exit_code`, when given, gets its exit status: -1 when it could not start or a signal ended it.
std::string command_output(const std::string& cmd, int* exit_code = nullptr);
// The last `lines` lines of `text` ("(empty)" for none), for failure reports.
std::string tail_lines(const std::string& text, size_t lines = 80);
// `s` as one single-quoted shell word.
std::string shell_quote(const std::string& s);

}  // namespace testkit
