// Shell-like word splitting without expansion, and a command unit's argument list
// with its optional run-as user.

#include "quarloshared/split_command_line.hpp"

#include <pwd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

using vavizeduzi::Error;

// Turns a command string into an argument list, optionally wrapped to run as another user.
// split_shell_words removes quotes and backslashes much as a shell does but expands nothing, so
// $HOME stays as written. split_command_line rejects an empty result, then checks and looks up the
// user before it puts setpriv in front.
std::vector<std::string> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Tracked apart from cur, so that a quoted empty string still yields an empty argument.
  bool in_word = false;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 == n) {
        cur += '\\';
        in_word = true;
        ++i;
      } else if (s[i + 1] == '\n') {
        // A line continuation: both characters vanish and the word goes on.
        i += 2;
      } else {
        cur += s[i + 1];
        in_word = true;
        i += 2;
      }
    } else if (c == '\'') {
      // Nothing is special inside single quotes, not even a backslash.
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) throw Error("missing closing quote");
      cur.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i == n) throw Error("missing closing quote");
        char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          char e = s[i + 1];
          // Inside double quotes a backslash escapes only these four. Before a newline both
          // characters vanish; before anything else the backslash stays.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            cur += e;
          } else if (e != '\n') {
            cur += '\\';
            cur += e;
          }
          i += 2;
        } else {
          cur += d;
          ++i;
        }
      }
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// Takes 1 to 32 characters, starting with a lowercase letter or underscore; a $ may only come
// last. A leading hyphen is refused, so a name cannot read as an option.
bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lower_or_underscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lower_or_underscore(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (lower_or_underscore(c) || (c >= '0' && c <= '9') || c == '-') continue;
    if (c == '$' && i + 1 == name.size()) continue;
    return false;
  }
  return true;
}

std::vector<std::string> split_command_line(std::string_view cmd,
                                            const std::optional<std::string>& run_as) {
  std::vector<std::string> words = split_shell_words(cmd);
  if (words.empty()) throw Error(fmt::format("Failed to parse cmd {}", cmd));
  if (!run_as) return words;

  // Handing the words to "su -" would make the login shell read them as a script
  // path, and a name like "-c" would become an option of su; setpriv execs the
  // words directly with the environment and working directory kept.
  const std::string& user = *run_as;
  if (!is_valid_user_name(user)) {
    throw Error(fmt::format("Invalid run-as user name {}", vavizeduzi::debug_str(user)));
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns the error number itself. An absent user is not an error but a null result,
  // handled next.
  if (rc != 0) throw Error::os(rc, fmt::format("Could not look up run-as user {}", user));
  if (found == nullptr) throw Error(fmt::format("Unknown run-as user {}", user));

  // For uid and gid 1000, "ls -l" becomes setpriv --reuid=1000 --regid=1000 --init-groups -- ls
  // -l. The "--" ends setpriv's own options, so a command word with a leading hyphen is passed on
  // untouched.
  std::vector<std::string> out = {"setpriv", fmt::format("--reuid={}", pw.pw_uid),
                                  fmt::format("--regid={}", pw.pw_gid), "--init-groups", "--"};
  out.insert(out.end(), std::make_move_iterator(words.begin()),
             std::make_move_iterator(words.end()));
  return out;
}

}  // namespace quarloshared
