#pragma once
// Texts in the forms the system's messages are quoted in: debug strings,
// optional and result values, records, system errors and child exit statuses.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vavizeduzi {

// A string in debug form: in double quotes, with \t \r \n \\ \" \0 escaped,
// non-printable and grapheme-extending characters as \u{hex}; the single quote
// is left alone. Invalid UTF-8 is shown as U+FFFD.
std::string debug_str(std::string_view s);

// "Some(" + inner + ")" / "None".
inline std::string some(std::string_view inner) {
  return "Some(" + std::string(inner) + ")";
}
inline constexpr std::string_view kNone = "None";
// "Ok(" + inner + ")" and "Err(" + inner + ")".
inline std::string ok(std::string_view inner) {
  return "Ok(" + std::string(inner) + ")";
}
inline std::string err(std::string_view inner) {
  return "Err(" + std::string(inner) + ")";
}

// An optional value in debug form, the present value rendered by `f`.
template <typename T, typename F>
std::string debug_opt(const std::optional<T>& v, F&& f) {
  return v ? some(f(*v)) : std::string(kNone);
}
// An optional text: Some("...") or None.
inline std::string debug_opt_str(const std::optional<std::string>& v) {
  return v ? some(debug_str(*v)) : std::string(kNone);
}

// Already rendered items as a list: "[a, b]".
std::string debug_list(const std::vector<std::string>& items);
// Texts as a list of debug strings: ["a", "b"].
std::string debug_str_list(const std::vector<std::string>& items);

// A record: "Name { a: 1, b: 2 }", or "Name" without fields. Values are
// already rendered (use debug_str for texts).
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields);
// A tuple variant: "Name(a, b)", or "Name" without fields.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields);
// A map: "{k: v, k2: v2}" with rendered keys and values.
std::string debug_map(const std::vector<std::pair<std::string, std::string>>& entries);

// The system's message for errnum followed by " (os error N)".
std::string os_error_text(int errnum);
// The kind name of a system error ("NotFound", "PermissionDenied", ...).
std::string_view os_error_kind(int errnum);
// A system error in debug form: Os { code: 2, kind: NotFound, message: "No such file or directory"
// }.
std::string os_error_debug(int errnum);

// The name of a signal ("SIGKILL"), or empty for an unknown number.
std::string_view signal_name(int sig);
// A wait status as text: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace vavizeduzi
