#pragma once
// Unicode helpers on UTF-8 text: White_Space trimming and lossy decoding.

#include <cstdint>
#include <string>
#include <string_view>

namespace vavizeduzi {

// True for the code points with the Unicode White_Space property.
bool is_unicode_ws(char32_t c);

// `s` without leading / trailing / both kinds of White_Space characters.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_ws(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// the bytes consumed; an invalid sequence gives U+FFFD and the length of its
// maximal invalid prefix (at least 1).
struct Utf8Step {
  char32_t cp;
  size_t len;
  bool valid;
};
Utf8Step utf8_next(std::string_view s);

// `bytes` as valid UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_ws(char32_t c);

// Unicode lower case, code point by code point; invalid bytes kept as they are.
std::string unicode_lower(std::string_view s);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Text from outside (a hub, a file) made safe to print on a terminal: control
// characters (C0, DEL, C1) are written as visible escapes ("\n", "\r", "\t",
// "\x1b", "\u{9b}"), invalid UTF-8 bytes as "\xNN". When the result would
// pass `max_bytes`, it is cut at a character boundary and "..." is appended.
std::string printable(std::string_view text, size_t max_bytes = std::string_view::npos);

}  // namespace vavizeduzi
