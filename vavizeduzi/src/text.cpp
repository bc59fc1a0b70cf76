// UTF-8 decoding step by step, Unicode white space, trimming and lossy decoding.

#include "vavizeduzi/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace vavizeduzi {

// Decodes UTF-8 one code point at a time and builds validation, lossy decoding, trimming and
// display on that step. Callers pass what is left to utf8_next and move on by its length, which is
// at least 1 even for bad bytes, so their loops end. They test for an empty view first, because
// utf8_next reads the first byte at once. The trim functions return views into the caller's bytes,
// which must outlive the result. unicode_lower uses the decoder of utf8proc instead.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Needs a non-empty view. On bad input it returns U+FFFD with the number of bytes that fitted so
// far: E2 82 41 gives length 2, and the next step starts at 41.
Utf8Step utf8_next(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  // C0 and C1 are left out, as they could only start overlong forms of ASCII.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    need = 1, cp = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    need = 2, cp = c0 & 0x0f;
    // The higher lower bounds for E0 and F0 refuse overlong forms.
    if (c0 == 0xe0) lo = 0xa0;
    if (c0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    need = 3, cp = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;
    // Keeps the result at or below U+10FFFF.
    if (c0 == 0xf4) hi = 0x8f;
  } else {
    return {0xfffd, 1, false};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0xfffd, i, false};
    unsigned char c = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (c < l || c > h) return {0xfffd, i, false};
    // Each further byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, i, true};
}

// Does not check cp, so callers must pass a valid code point. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    Utf8Step st = utf8_next(s);
    if (!st.valid) return false;
    s.remove_prefix(st.len);
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Step st = utf8_next(bytes);
    if (st.valid) {
      out.append(bytes.substr(0, st.len));
    } else {
      // One mark per bad sequence. It takes three bytes, so the output can outgrow the reserved
      // size.
      append_utf8(out, 0xfffd);
    }
    bytes.remove_prefix(st.len);
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    Utf8Step st = utf8_next(s);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (!st.valid || !is_unicode_ws(st.cp)) break;
    s.remove_prefix(st.len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = s.size() - 1;
    // Bytes of the form 10xxxxxx continue a character, so they are stepped over.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    Utf8Step st = utf8_next(s.substr(start));
    // The character has to end exactly at the end of the view. For 20 80 the step back lands on
    // the space, but the stray 80 is left over, so nothing is cut.
    if (!st.valid || start + st.len != s.size() || !is_unicode_ws(st.cp)) break;
    s.remove_suffix(st.len);
  }
  return s;
}

std::string_view trim_ws(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = utf8proc_ssize_t(s.size());
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    // A byte that does not decode is copied unchanged.
    if (len <= 0) {
      out.push_back(s[size_t(i)]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // Maps one code point to one, so a letter never becomes several.
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), size_t(w));
    i += len;
  }
  return out;
}

std::string printable(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    Utf8Step st = utf8_next(text.substr(i));
    std::string piece;
    if (!st.valid) {
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Bad bytes are shown one at a time, so a cut-off E2 82 becomes \xe2\x82.
      st.len = 1;
    } else if (st.cp == '\n') {
      piece = "\\n";
    } else if (st.cp == '\r') {
      piece = "\\r";
    } else if (st.cp == '\t') {
      piece = "\\t";
    } else if (st.cp < 0x20 || st.cp == 0x7f) {
      piece = fmt::format("\\x{:02x}", static_cast<unsigned>(st.cp));
    } else if (st.cp >= 0x80 && st.cp <= 0x9f) {
      piece = fmt::format("\\u{{{:x}}}", static_cast<unsigned>(st.cp));
    } else {
      piece = std::string(text.substr(i, st.len));
    }
    // Only whole pieces are added, so neither a character nor an escape is split. The dots come on
    // top of the limit: "ab\n" with a limit of 3 gives "ab...".
    if (max_bytes != std::string_view::npos && out.size() + piece.size() > max_bytes) {
      out += "...";
      return out;
    }
    out += piece;
    i += st.len;
  }
  return out;
}

}  // namespace vavizeduzi
