#pragma once
// Texts in the forms the system's messages are quoted in: debug strings,
// optional values, system errors and child exit statuses.

#include <string>
#include <string_view>

namespace vavizeduzi {

// A string in debug form: in double quotes, with \t \r \n \\ \" \0 escaped and
// other non-printable characters as \u{hex}.
std::string debug_str(std::string_view s);

// "Some(" + inner + ")".
inline std::string some(std::string_view inner) { return "Some(" + std::string(inner) + ")"; }
inline constexpr std::string_view kNone = "None";

// The system's message for errnum followed by " (os error N)".
std::string os_error_text(int errnum);

}  // namespace vavizeduzi
