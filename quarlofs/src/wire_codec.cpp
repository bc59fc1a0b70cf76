// The generic codec's checks and forms of text.

#include "quarlofs/wire_codec.hpp"

#include <cstdint>

#include "vavizeduzi/text_forms.hpp"

namespace quarlofs::codec {

// Checks text one code point at a time and throws FsError at the first malformed sequence, naming
// the byte where that sequence starts, not the offending byte; empty text passes.
void check_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 never get here, so two-byte forms need no overlong test below.
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      throw FsError(fmt::format("invalid UTF-8 in text at byte {}", i));
    }
    for (std::size_t k = 1; k < len; ++k) {
      // A sequence cut off by the end of the text fails here too, before s is read past its end.
      if (!cont(i + k)) throw FsError(fmt::format("invalid UTF-8 in text at byte {}", i));
      cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    }
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000: both throw.
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw FsError(fmt::format("invalid UTF-8 in text at byte {}", i));
    i += len;
  }
}

std::string debug_text(std::string_view s) {
  return vavizeduzi::debug_str(s);
}

}  // namespace quarlofs::codec
