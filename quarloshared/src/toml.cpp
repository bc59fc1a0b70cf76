// The TOML reader (with positions and 128-bit integers); the writer is toml_writer.cpp.

#include "quarloshared/toml.hpp"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "toml_chars.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text.hpp"

namespace quarloshared::toml {

namespace {

using detail::is_bare_key_char;
using detail::is_digit;
using detail::kMaxDepth;

constexpr unsigned __int128 kU128Max = ~static_cast<unsigned __int128>(0);
constexpr unsigned __int128 kI128Max = kU128Max >> 1;
constexpr unsigned __int128 kI64Max = 0x7fffffffffffffffULL;
constexpr unsigned __int128 kU64Max = 0xffffffffffffffffULL;

// Division yields the lowest digit first, so each digit goes in at the front: 120 grows as `0`,
// `20`, `120`. Zero never enters the loop and needs its own case.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is malformed.
size_t utf8_len(std::string_view s, size_t i) {
  auto st = vavizeduzi::utf8_next(s.substr(i));
  return st.valid ? st.len : 0;
}

// The fixed C locale keeps `.` as the decimal point whatever locale the process has set; it is
// created once and kept. Only an infinite result counts as overflow, so a number too small to
// represent is accepted as it comes back.
double parse_c_double(const std::string& s, bool& overflow) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  double d = strtod_l(s.c_str(), &end, c_locale);
  overflow = std::isinf(d);
  return d;
}

// A recursive-descent parser over one byte cursor, `p_`, which moves forward as each piece is
// consumed. Errors leave as a thrown Fault with a byte span, so no method returns a failure state
// for syntax errors.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value run() {
    // Checking the whole text first is what lets `comment` and `string_char` advance by
    // `utf8_len`: on a malformed sequence it returns 0 and their loops would never move on.
    if (!valid_utf8(s_)) {
      size_t i = 0;
      while (i < s_.size()) {
        size_t n = utf8_len(s_, i);
        if (n == 0) break;
        i += n;
      }
      fail_at(i, "invalid UTF-8");
    }
    Value root = Value::make_table();
    root.origin = TableOrigin::Root;
    // Points into the tree under `root`. A later header may grow an array of tables and move its
    // elements, so the pointer is used only until the next header replaces it.
    Value* current = &root;
    int current_depth = 0;  // key parts of the last table header
    while (true) {
      skip_ws();
      if (eof()) break;
      char c = s_[p_];
      if (c == '#' || c == '\n' || c == '\r') {
        end_line();
        continue;
      }
      if (c == '[') {
        current = header(root, current_depth);
      } else {
        keyval(*current, current_depth);
      }
      end_line();
    }
    return root;
  }

 private:
  using KeyPart = std::pair<std::string, Span>;

  bool eof() const { return p_ >= s_.size(); }
  // Yields a NUL past the end, which matches none of the characters the callers test for. A NUL in
  // the text looks the same, hence the separate `eof` checks.
  char peek(size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool looking_at(std::string_view t) const { return s_.substr(p_, t.size()) == t; }

  [[noreturn]] void fail(Span sp, std::string msg) const { throw Fault{std::move(msg), sp, {}}; }
  // The span covers the whole character at `pos`, so a three-byte character is marked as one; at
  // the end of the document the span is empty.
  [[noreturn]] void fail_at(size_t pos, std::string msg) const {
    size_t end = pos < s_.size() ? pos + std::max<size_t>(1, utf8_len(s_, pos)) : pos;
    fail({pos, end}, std::move(msg));
  }

  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  void comment() {
    // p_ at '#'
    ++p_;
    while (!eof() && s_[p_] != '\n') {
      auto c = static_cast<unsigned char>(s_[p_]);
      // The `\r` of a CRLF is left for `newline`. A lone `\r` goes on to the control character
      // check and is refused.
      if (c == '\r' && peek(1) == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7f) fail_at(p_, "invalid character in comment");
      p_ += utf8_len(s_, p_);
    }
  }

  // Consumes an optional newline; false when there was none.
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  // After a statement: blanks, an optional comment, then a newline or the end.
  void end_line() {
    skip_ws();
    if (peek() == '#') comment();
    if (eof()) return;
    if (!newline()) fail_at(p_, "expected newline, `#`");
  }

  // Blanks, newlines and comments inside arrays.
  void skip_ws_comments_newlines() {
    while (!eof()) {
      skip_ws();
      if (peek() == '#') comment();
      // Each round must consume a newline to continue, so the loop stops at the first real content
      // or at the end.
      if (!newline()) break;
    }
  }

  // A dotted key. Each part but the last opens a table, so a key read at
  // nesting `depth` may have kMaxDepth - depth + 1 parts: its value then sits
  // no deeper than an inline value may.
  std::vector<KeyPart> key(int depth) {
    std::vector<KeyPart> parts;
    while (true) {
      if (depth + static_cast<int>(parts.size()) > kMaxDepth) fail_at(p_, "keys nested too deeply");
      skip_ws();
      size_t start = p_;
      std::string k;
      char c = peek();
      if (c == '"') {
        // Without this check the first two quotes would pass as an empty key, which is allowed,
        // and the error would point at the third.
        if (looking_at("\"\"\"")) fail_at(p_, "multi-line strings are not allowed as keys");
        k = basic_string();
      } else if (c == '\'') {
        if (looking_at("'''")) fail_at(p_, "multi-line strings are not allowed as keys");
        k = literal_string();
      } else if (is_bare_key_char(c)) {
        while (!eof() && is_bare_key_char(s_[p_])) ++p_;
        k = std::string(s_.substr(start, p_ - start));
      } else {
        fail_at(p_, "invalid key");
      }
      // The span includes the quotes of a quoted key, while the stored text does not.
      parts.emplace_back(std::move(k), Span{start, p_});
      skip_ws();
      if (peek() != '.') break;
      ++p_;
    }
    return parts;
  }

  static std::string dotted(const std::vector<KeyPart>& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += '.';
      out += parts[i].first;
    }
    return out;
  }

  // A table header; `depth` becomes the nesting of the table it opens.
  Value* header(Value& root, int& depth) {
    size_t start = p_;
    bool aot = looking_at("[[");
    p_ += aot ? 2 : 1;
    auto parts = key(0);
    // As deep as the same tables written inline: an array of tables is one
    // level more than a table.
    depth = 0;
    // Counts the levels actually passed: `[a.b]` gives 2, and so does `[[a]]`. If `a` is an array
    // of tables, `[a.b]` gives 3.
    auto deeper = [&](int levels) {
      depth += levels;
      if (depth > kMaxDepth + 1) fail_at(start, "keys nested too deeply");
    };
    if (aot) {
      if (!looking_at("]]")) fail_at(p_, "expected `]]`");
      p_ += 2;
    } else {
      if (peek() != ']') fail_at(p_, "expected `]`");
      ++p_;
    }
    Span hspan{start, p_};
    Value* t = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto& [k, ks] = parts[i];
      auto it = t->table.find(k);
      if (it == t->table.end()) {
        Value nt = Value::make_table();
        // Implicit records that the table was only needed as a parent: after `[a.b]`, a later
        // `[a]` may still claim it once.
        nt.origin = TableOrigin::Implicit;
        nt.span = ks;
        it = t->table.emplace(k, std::move(nt)).first;
      }
      Value& v = it->second;
      if (v.kind == Kind::Table && v.origin != TableOrigin::Inline) {
        t = &v;
        deeper(1);
      } else if (v.kind == Kind::Array && v.table_array) {
        // A header below an array of tables belongs to its newest element. `back` is valid here
        // because such an array is created with its first element already in it.
        t = &v.array.back();
        deeper(2);
      } else {
        fail(ks, fmt::format("cannot extend `{}`: it is not a table", dotted(parts, i + 1)));
      }
    }
    auto& [k, ks] = parts.back();
    auto it = t->table.find(k);
    deeper(aot ? 2 : 1);
    if (aot) {
      Value elem = Value::make_table();
      elem.origin = TableOrigin::Header;
      elem.span = hspan;
      if (it == t->table.end()) {
        Value arr = Value::make_array();
        // Tells this array from one written as `a = [...]`, which later headers may neither extend
        // nor walk through.
        arr.table_array = true;
        arr.span = hspan;
        arr.array.push_back(std::move(elem));
        return &t->table.emplace(k, std::move(arr)).first->second.array.back();
      }
      Value& v = it->second;
      if (v.kind != Kind::Array || !v.table_array) {
        fail(hspan, fmt::format("duplicate key `{}`: it is not an array of tables",
                                dotted(parts, parts.size())));
      }
      v.array.push_back(std::move(elem));
      return &v.array.back();
    }
    if (it == t->table.end()) {
      Value nt = Value::make_table();
      nt.origin = TableOrigin::Header;
      nt.span = hspan;
      return &t->table.emplace(k, std::move(nt)).first->second;
    }
    Value& v = it->second;
    // Changing the origin makes a second `[a]` fail as a duplicate. Tables made by dotted keys
    // fail here too, so `a.b = 1` cannot be followed by `[a]`.
    if (v.kind == Kind::Table && v.origin == TableOrigin::Implicit) {
      v.origin = TableOrigin::Header;
      v.span = hspan;
      return &v;
    }
    fail(hspan, fmt::format("duplicate key `{}`", dotted(parts, parts.size())));
  }

  // key = value into table t.
  void keyval(Value& t, int depth) {
    auto parts = key(depth);
    if (peek() != '=') fail_at(p_, "expected `=`");
    ++p_;
    skip_ws();
    Value* target = &t;
    // Dotted keys may only extend tables that dotted keys made. After `[a.b]`, writing `b.c = 1`
    // under `[a]` fails, because `b` was opened by a header.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto& [k, ks] = parts[i];
      auto it = target->table.find(k);
      if (it == target->table.end()) {
        Value nt = Value::make_table();
        nt.origin = TableOrigin::Dotted;
        nt.span = ks;
        it = target->table.emplace(k, std::move(nt)).first;
      } else if (it->second.kind != Kind::Table || it->second.origin != TableOrigin::Dotted) {
        fail(ks, fmt::format("duplicate key `{}`", k));
      }
      target = &it->second;
    }
    auto& [k, ks] = parts.back();
    // Tested before the value is read, so a duplicate is reported at its key even when the value
    // is malformed as well.
    if (target->table.count(k)) fail(ks, fmt::format("duplicate key `{}`", k));
    // Each part before the last adds a level: `a.b.c = 1` at depth 0 reads its value at depth 2.
    Value v = value(depth + static_cast<int>(parts.size()) - 1);
    target->table.emplace(k, std::move(v));
  }

  Value value(int depth) {
    // Arrays and inline tables call back into `value`, so this limit also bounds the recursion and
    // the stack it takes.
    if (depth > kMaxDepth) fail_at(p_, "values nested too deeply");
    size_t start = p_;
    Value v;
    char c = peek();
    if (c == '"') {
      v = Value::make_string(looking_at("\"\"\"") ? ml_string('"') : basic_string());
    } else if (c == '\'') {
      v = Value::make_string(looking_at("'''") ? ml_string('\'') : literal_string());
    } else if (looking_at("true") && delimiter(p_ + 4)) {
      p_ += 4;
      v = Value::make_bool(true);
    } else if (looking_at("false") && delimiter(p_ + 5)) {
      p_ += 5;
      v = Value::make_bool(false);
    } else if (c == '[') {
      v = array(depth);
    } else if (c == '{') {
      v = inline_table(depth);
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      // The letters `i` and `n` lead here for `inf` and `nan`; any other word starting with them
      // is refused as an invalid number.
      v = number_or_datetime();
    } else if (eof() || c == '\n' || c == '\r' || c == '#') {
      fail_at(p_, "expected a value");
    } else {
      fail_at(p_, "invalid value");
    }
    // Set after the branch has consumed its text, so the span takes in quotes, brackets and
    // braces.
    v.span = Span{start, p_};
    return v;
  }

  // Whether a value may end at `i`. It keeps `truex` from being read as `true` with something left
  // over.
  bool delimiter(size_t i) const {
    if (i >= s_.size()) return true;
    char c = s_[i];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
           c == '#';
  }

  uint32_t hex_escape(int n) {
    uint32_t cp = 0;
    // `p_` stands just after the `u` or `U`, so two back is the backslash and the error marks the
    // whole escape.
    size_t start = p_ - 2;
    for (int i = 0; i < n; ++i) {
      char h = peek();
      int d;
      if (is_digit(h))
        d = h - '0';
      else if (h >= 'a' && h <= 'f')
        d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        d = h - 'A' + 10;
      else
        fail_at(p_, "invalid unicode escape");
      // Eight hex digits fill 32 bits exactly, so this cannot overflow; the range is checked
      // afterwards. `00e9` gives 233.
      cp = cp * 16 + static_cast<uint32_t>(d);
      ++p_;
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      fail({start, p_}, "invalid unicode scalar value in escape");
    }
    return cp;
  }

  // Handles one backslash escape, p_ at the backslash; in multi-line strings
  // also the line-ending backslash.
  void escape(std::string& out, bool multiline) {
    size_t start = p_;
    ++p_;
    char e = peek();
    switch (e) {
      case 'b':
        out += '\b';
        ++p_;
        return;
      case 't':
        out += '\t';
        ++p_;
        return;
      case 'n':
        out += '\n';
        ++p_;
        return;
      case 'f':
        out += '\f';
        ++p_;
        return;
      case 'r':
        out += '\r';
        ++p_;
        return;
      case '"':
        out += '"';
        ++p_;
        return;
      case '\\':
        out += '\\';
        ++p_;
        return;
      case 'u':
        ++p_;
        vavizeduzi::append_utf8(out, hex_escape(4));
        return;
      case 'U':
        ++p_;
        vavizeduzi::append_utf8(out, hex_escape(8));
        return;
      default:
        break;
    }
    if (multiline) {
      // A backslash, optional blanks, then a newline: trim through the next
      // non-blank character.
      size_t q = p_;
      while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
      if (q < s_.size() &&
          (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
        // Nothing is added to `out`: the line break, any blank lines and the next line's
        // indentation all vanish. A backslash followed by blanks but no newline fails below.
        p_ = q;
        while (true) {
          if (peek() == ' ' || peek() == '\t')
            ++p_;
          else if (!newline())
            break;
        }
        return;
      }
    }
    fail({start, std::min(s_.size(), p_ + 1)}, "invalid escape sequence");
  }

  // Copies one whole character, of one or more bytes. Tab is the only control character let
  // through; quotes, backslashes and newlines are the caller's business, so it must test for them
  // first.
  void string_char(std::string& out) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) fail_at(p_, "invalid character in string");
    size_t n = utf8_len(s_, p_);
    out.append(s_.substr(p_, n));
    p_ += n;
  }

  std::string basic_string() {
    size_t start = p_;
    ++p_;
    std::string out;
    while (true) {
      // The newline is refused before any character is taken, so the span runs from the opening
      // quote to the end of that line.
      if (eof() || peek() == '\n' || peek() == '\r') fail({start, p_}, "unterminated string");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\')
        escape(out, false);
      else
        string_char(out);
    }
  }

  // Has no escape branch: a backslash is copied like any other character, and the next single
  // quote always ends the string.
  std::string literal_string() {
    size_t start = p_;
    ++p_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') fail({start, p_}, "unterminated string");
      if (s_[p_] == '\'') {
        ++p_;
        return out;
      }
      string_char(out);
    }
  }

  // Closing delimiter of a multi-line string: a run of 3 to 5 quotes, of
  // which all but the last three belong to the content.
  bool ml_close(char q, std::string& out) {
    size_t n = 0;
    while (peek(n) == q) ++n;
    // One or two quotes are content; the caller then adds one and looks again. A run of five
    // closes the string and leaves two quotes in it.
    if (n < 3) return false;
    if (n > 5) fail_at(p_ + 5, "too many quotes at the end of a multi-line string");
    out.append(n - 3, q);
    p_ += n;
    return true;
  }

  // A multi-line string opened by three `q`: basic (") strings take escapes,
  // literal (') ones keep every character as written.
  std::string ml_string(char q) {
    size_t start = p_;
    p_ += 3;
    // A newline right after the opening quotes is not part of the string; without one this call
    // does nothing.
    newline();
    std::string out;
    while (true) {
      if (eof()) fail({start, start + 3}, "unterminated multi-line string");
      char c = s_[p_];
      if (c == q) {
        if (ml_close(q, out)) return out;
        out += q;
        ++p_;
      } else if (c == '\\' && q == '"') {
        escape(out, true);
      } else if (c == '\n' || c == '\r') {
        size_t at = p_;
        if (!newline()) fail_at(at, "invalid character in string");
        // Line breaks are copied as written, so a CRLF in the document stays two bytes in the
        // value.
        out.append(s_.substr(at, p_ - at));
      } else {
        string_char(out);
      }
    }
  }

  Value array(int depth) {
    ++p_;
    Value arr = Value::make_array();
    while (true) {
      skip_ws_comments_newlines();
      // Also reached after a comma, which is how a trailing comma is accepted. In `[,]` the comma
      // itself is read as a value and fails.
      if (peek() == ']') {
        ++p_;
        return arr;
      }
      arr.array.push_back(value(depth + 1));
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return arr;
      }
      fail_at(p_, "expected `,` or `]` in an array");
    }
  }

  Value inline_table(int depth) {
    ++p_;
    Value t = Value::make_table();
    t.origin = TableOrigin::Dotted;  // dotted keys inside may extend each other
    skip_ws();
    if (peek() == '}') {
      ++p_;
    } else {
      // Only blanks are skipped between entries, so a newline there is an error; one inside a
      // nested array or multi-line string is consumed by that value.
      while (true) {
        keyval(t, depth + 1);
        skip_ws();
        if (peek() == ',') {
          ++p_;
          skip_ws();
          if (peek() == '}') fail_at(p_, "trailing comma in an inline table");
          continue;
        }
        if (peek() == '}') {
          ++p_;
          break;
        }
        fail_at(p_, "expected `,` or `}` in an inline table");
      }
    }
    // Must wait until all entries are read, since dotted keys such as `a.b` and `a.c` still need
    // to extend one table until then.
    freeze(t);
    return t;
  }

  // Marks the table and everything below it as Inline, after which neither a header nor a dotted
  // key can add to it.
  static void freeze(Value& v) {
    if (v.kind == Kind::Table) {
      v.origin = TableOrigin::Inline;
      for (auto& [k, c] : v.table) freeze(c);
    } else if (v.kind == Kind::Array) {
      for (auto& c : v.array) freeze(c);
    }
  }

  // Digits of n characters at s_[i..] as a number, or -1.
  int fixed_digits(size_t i, size_t n) const {
    if (i + n > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(s_[i + k])) return -1;
      v = v * 10 + (s_[i + k] - '0');
    }
    return v;
  }

  // Looks only as far as the second dash. A date with a wrong day or month still counts as one and
  // gets a date error, not a number error.
  bool date_ahead() const {
    return fixed_digits(p_, 4) >= 0 && peek(4) == '-' && fixed_digits(p_ + 5, 2) >= 0 &&
           peek(7) == '-';
  }
  bool time_ahead(size_t at) const {
    return fixed_digits(at, 2) >= 0 && at + 2 < s_.size() && s_[at + 2] == ':';
  }

  void parse_time(std::string& out) {
    size_t start = p_;
    // Works on fixed positions, `HH:MM:SS`, so the seconds are required. A second of 60 is let
    // through for leap seconds.
    int h = fixed_digits(p_, 2), m = fixed_digits(p_ + 3, 2), sec = fixed_digits(p_ + 6, 2);
    if (h < 0 || peek(2) != ':' || m < 0 || peek(5) != ':' || sec < 0) fail_at(p_, "invalid time");
    if (h > 23 || m > 59 || sec > 60) fail({start, p_ + 8}, "invalid time");
    p_ += 8;
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail_at(p_, "invalid time fraction");
      while (is_digit(peek())) ++p_;
    }
    out.append(s_.substr(start, p_ - start));
  }

  Value datetime() {
    size_t start = p_;
    std::string out;
    bool has_date = date_ahead();
    if (has_date) {
      int y = fixed_digits(p_, 4), mo = fixed_digits(p_ + 5, 2), d = fixed_digits(p_ + 8, 2);
      if (d < 0) fail_at(p_ + 8, "invalid date");
      // February is listed with 29 days and corrected by the leap year test: 2000 is a leap year,
      // 1900 is not.
      static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) {
        fail({start, p_ + 10}, "invalid date");
      }
      out.append(s_.substr(p_, 10));
      p_ += 10;
      char sep = peek();
      // A space joins date and time only if a time follows; otherwise `2024-01-01 # note` ends
      // after the date and the space is left for `end_line`.
      if ((sep == 'T' || sep == 't') || (sep == ' ' && time_ahead(p_ + 1))) {
        if (!time_ahead(p_ + 1)) fail_at(p_ + 1, "invalid time");
        ++p_;
        // Lowercase `t` and `z` are stored in uppercase, while a separating space is kept.
        out += sep == ' ' ? ' ' : 'T';
        parse_time(out);
        char o = peek();
        if (o == 'Z' || o == 'z') {
          out += 'Z';
          ++p_;
        } else if (o == '+' || o == '-') {
          int oh = fixed_digits(p_ + 1, 2), om = fixed_digits(p_ + 4, 2);
          if (oh < 0 || peek(3) != ':' || om < 0 || oh > 23 || om > 59)
            fail_at(p_, "invalid time offset");
          out.append(s_.substr(p_, 6));
          p_ += 6;
        }
      }
    } else {
      parse_time(out);
    }
    // Also refuses an offset after a time without a date, since the branch for a bare time does
    // not read one.
    if (!delimiter(p_)) fail_at(p_, "invalid date-time");
    Value v;
    v.kind = Kind::DateTime;
    v.text = std::move(out);
    return v;
  }

  // Digits of `base` with single underscores between them.
  static bool digits_ok(std::string_view d, int base) {
    if (d.empty() || d.front() == '_' || d.back() == '_') return false;
    char prev = 0;
    for (char c : d) {
      if (c == '_') {
        if (prev == '_') return false;
      } else {
        // 99 stands for anything that is not a digit in any base and fails the comparison below,
        // just as 8 does in octal.
        int v = is_digit(c)              ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
        if (v >= base) return false;
      }
      prev = c;
    }
    return true;
  }

  Value number_or_datetime() {
    // Comes first because dates and times also begin with digits and would otherwise be taken as
    // malformed numbers.
    if (date_ahead() || time_ahead(p_)) return datetime();
    size_t start = p_;
    while (!eof()) {
      char c = s_[p_];
      if (is_bare_key_char(c) || c == '+' || c == '.')
        ++p_;
      else
        break;
    }
    std::string_view tok = s_.substr(start, p_ - start);
    Span sp{start, p_};
    if (tok.empty()) fail_at(start, "invalid number");
    std::string_view body = tok;
    bool neg = false;
    bool sign = false;
    // After a lone `+` or `-` the body is empty; the checks below allow for that and `digits_ok`
    // refuses it.
    if (body.front() == '+' || body.front() == '-') {
      neg = body.front() == '-';
      sign = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      double d = body == "inf" ? HUGE_VAL : std::nan("");
      if (neg) d = -d;
      return Value::make_float(d);
    }
    int base = 10;
    // Only lowercase prefixes count: `0X1F` falls through to the decimal rules and is refused
    // there.
    if (body.size() >= 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (sign) fail(sp, "invalid number: a sign is not allowed with a prefix");
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
      if (!digits_ok(body, base)) fail(sp, "invalid number");
      return integer_value(body, base, false, sp);
    }
    // Decimal: integer part, optional fraction, optional exponent.
    size_t i = 0;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
    std::string_view int_part = body.substr(0, i);
    if (!digits_ok(int_part, 10)) fail(sp, "invalid number");
    // Applies to floats as well, so `01.5` is refused. `0` and `0.5` pass, and an exponent may
    // have leading zeros.
    if (int_part.size() > 1 && int_part[0] == '0')
      fail(sp, "invalid number: leading zeros are not allowed");
    if (i == body.size()) return integer_value(int_part, 10, neg, sp);
    bool is_float = false;
    if (body[i] == '.') {
      // Steps over the dot, so `j` marks the first fraction digit. In `1.` the fraction is empty
      // and is refused, as the empty integer part of `.5` was above.
      size_t j = ++i;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
      if (!digits_ok(body.substr(j, i - j), 10)) fail(sp, "invalid number");
      is_float = true;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t j = i;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
      if (!digits_ok(body.substr(j, i - j), 10)) fail(sp, "invalid number");
      is_float = true;
    }
    // Anything left over ends up here: the second dot of `1.2.3`, or the letters of `12abc`.
    if (!is_float || i != body.size()) fail(sp, "invalid number");
    std::string clean;
    // Filters `tok`, not `body`, so that the sign reaches the conversion: `-1_000.5` becomes
    // `-1000.5`.
    for (char c : tok) {
      if (c != '_') clean += c;
    }
    bool overflow = false;
    double d = parse_c_double(clean, overflow);
    if (overflow) fail(sp, "floating-point number overflowed");
    return Value::make_float(d);
  }

  Value integer_value(std::string_view digits, int base, bool neg, Span sp) {
    unsigned __int128 mag = 0;
    for (char c : digits) {
      if (c == '_') continue;
      unsigned d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
      // Tests before multiplying, since the product itself would wrap. With a maximum of 255 in
      // base 10, 25 followed by 5 passes, as 250 / 10 is 25; followed by 6 it fails, as 249 / 10
      // is 24.
      if (mag > (kU128Max - d) / base) fail(sp, "integer number overflowed");
      mag = mag * base + d;
    }
    // The negative range reaches one further than the positive one, down to -2^127.
    if (neg && mag > kI128Max + 1) fail(sp, "integer number overflowed");
    // `-0` is stored without the negative flag, so it equals `0`.
    return Value::make_integer(Integer{neg && mag != 0, mag});
  }

  // A view, not a copy: the document text must outlive the parser.
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

// Picks the first class in the order I64, U64, I128, U128 that holds the value. -2^63 is still
// I64, while 2^63 is U64 and 2^64 is I128.
IntClass Integer::cls() const {
  if (negative) return magnitude <= kI64Max + 1 ? IntClass::I64 : IntClass::I128;
  if (magnitude <= kI64Max) return IntClass::I64;
  if (magnitude <= kU64Max) return IntClass::U64;
  if (magnitude <= kI128Max) return IntClass::I128;
  return IntClass::U128;
}

std::string Integer::text() const {
  return (negative ? "-" : "") + u128_text(magnitude);
}

Value Value::make_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::make_integer(Integer i) {
  Value v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
Value Value::make_float(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}
Value Value::make_bool(bool b) {
  Value v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
// Relies on a default-constructed Value being an empty table; callers set the origin themselves.
Value Value::make_table() {
  return Value{};
}
Value Value::make_array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

// Compares content only, leaving out spans and table origins. Date-times compare as text, so
// `07:32:00` and `07:32:00.0` differ.
bool Value::same(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::String:
    case Kind::DateTime:
      return text == o.text;
    case Kind::Integer:
      return integer == o.integer;
    case Kind::Float:
      // Two NaNs count as the same here, unlike with `==`, while 0.0 and -0.0 are equal.
      return (std::isnan(number) && std::isnan(o.number)) || number == o.number;
    case Kind::Boolean:
      return boolean == o.boolean;
    case Kind::Array:
      if (array.size() != o.array.size()) return false;
      for (size_t i = 0; i < array.size(); ++i) {
        if (!array[i].same(o.array[i])) return false;
      }
      return true;
    case Kind::Table:
      if (table.size() != o.table.size()) return false;
      // Walks both tables in step; the size check above keeps `b` from running past its end.
      for (auto a = table.begin(), b = o.table.begin(); a != table.end(); ++a, ++b) {
        if (a->first != b->first || !a->second.same(b->second)) return false;
      }
      return true;
  }
  return false;
}

// Lets a Fault escape with its raw byte span, for callers that want to render it themselves;
// `parse` turns it into an Error.
Value parse_document(std::string_view doc) {
  return Parser(doc).run();
}

// `doc` must be the text the fault's span was taken from, since line and column are worked out
// from its byte offsets.
std::string render_fault(const Fault& f, std::string_view doc) {
  if (!f.span) {
    std::string out = f.message;
    if (!f.keys.empty()) {
      std::string path;
      for (auto& k : f.keys) path += (path.empty() ? "" : ".") + k;
      out += fmt::format("\nin `{}`", path);
    }
    return out;
  }
  size_t begin = std::min(f.span->begin, doc.size());
  size_t line_start = doc.rfind('\n', begin == 0 ? std::string_view::npos : begin - 1);
  line_start = (begin == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
  size_t line_no = 1;
  for (size_t i = 0; i < line_start; ++i) line_no += doc[i] == '\n';
  size_t line_end = doc.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = doc.size();
  std::string_view line = doc.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, so the carets stay in step
  // with text such as `é`.
  auto chars = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += (static_cast<unsigned char>(doc[i]) & 0xc0) != 0x80;
    return n;
  };
  size_t col = chars(line_start, begin) + 1;
  // A span over several lines is cut at the end of its first line, and an empty one still gets one
  // caret.
  size_t end = std::min(std::max(f.span->end, begin), line_start + line.size());
  size_t carets = std::max<size_t>(1, end > begin ? chars(begin, end) : 0);
  std::string num = std::to_string(line_no);
  std::string pad(num.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                     line_no, col, pad, num, line, pad, std::string(col - 1, ' '),
                     std::string(carets, '^'), f.message);
}

// Rendering happens here because a Fault holds only offsets and the text is still at hand.
Value parse(std::string_view doc) {
  try {
    return parse_document(doc);
  } catch (const Fault& f) {
    throw vavizeduzi::Error(render_fault(f, doc));
  }
}

}  // namespace quarloshared::toml
