#pragma once
// Text that files and programs give: its lines, and ASCII white space trimmed.

#include <string_view>
#include <vector>

namespace vavizeduzi {

// Lines ending at "\n", a "\r" ending a line dropped; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

// `s` without leading and trailing ASCII white space (" \t\r\n\f\v").
std::string_view trim_ascii_ws(std::string_view s);

}  // namespace vavizeduzi
