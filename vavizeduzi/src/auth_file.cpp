// The saved logins file: entries read from JSON and checked, its path resolved,
// reads capped, and writes that replace it whole and keep it private.

#include "vavizeduzi/auth_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vavizeduzi {
namespace {

// Names the offending value in a type error, scalars with their content and containers by kind
// alone: the number 1 gives "integer `1`", an array gives "sequence".
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Never returns, so callers may use the value right after their type check. A "default" of 1 ends
// as "invalid type: integer `1`, expected a boolean".
[[noreturn]] void mismatch(const json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

std::string req_string(const json& v) {
  if (!v.is_string()) mismatch(v, "a string");
  return v.get<std::string>();
}
std::optional<std::string> opt_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return req_string(v);
}

// Members with other names are skipped without error, so they are gone once the entry is written
// back by to_json.
AuthEntry entry_from_json(const json& v) {
  if (!v.is_object()) mismatch(v, "struct AuthEntry");
  AuthEntry e;
  // Presence is tracked apart from the values because an empty string is accepted as a value and
  // could not tell a missing member from an empty one.
  bool has_name = false, has_proj = false, has_default = false, has_hub = false;
  for (const auto& [k, val] : v.items()) {
    if (k == "name")
      e.name = req_string(val), has_name = true;
    else if (k == "nickname")
      e.nickname = opt_string(val);
    else if (k == "proj_uuid")
      e.proj_uuid = req_string(val), has_proj = true;
    else if (k == "token")
      e.token = opt_string(val);
    else if (k == "default") {
      if (!val.is_boolean()) mismatch(val, "a boolean");
      e.is_default = val.get<bool>();
      has_default = true;
    } else if (k == "hub_url")
      e.hub_url = req_string(val), has_hub = true;
  }
  // Reached when all members present had the right type, so a type error is reported before a
  // missing field.
  if (!has_name) throw Error("missing field `name`");
  if (!has_proj) throw Error("missing field `proj_uuid`");
  if (!has_default) throw Error("missing field `default`");
  if (!has_hub) throw Error("missing field `hub_url`");
  return e;
}

// stat follows links, so a dangling link counts as absent; that is why prepare calls resolve_link
// before asking.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string pretty(const json& v) {
  return v.dump(2);
}

// Writes all of `text` to fd; false on any failure, a short write included.
bool write_all(int fd, std::string_view text) {
  // A write may take fewer bytes than offered; the rest goes out in the next round, and an
  // interrupted call is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero also counts as failure, or the loop could spin forever. It need not set errno, hence
    // the EIO fallback in the callers.
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

// The directory part, "." for a bare file name.
std::string dir_of(const std::string& expanded) {
  std::string d = fs::path(expanded).parent_path().string();
  return d.empty() ? "." : d;
}

// Writes `text` to a new 0600 file beside `target` and renames it over
// `target`, so a crash or a full disk never leaves a half-written file.
void replace_file(const std::string& target, std::string_view text, std::string_view fail_msg) {
  std::string tmpl = target + ".tmp-XXXXXX";
  // mkstemp fills in the X's in place, so tmpl names the real temporary file for the later rename
  // and unlink.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw Error::os(errno, fmt::format("{} {}", fail_msg, target));
  // Holds the first failure; later steps are skipped once it is set, except close, which must run
  // either way. The sync comes before the rename so that the new name never points at data not yet
  // on disk.
  int err = 0;
  if (!write_all(fd, text)) err = errno ? errno : EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    throw Error::os(err, fmt::format("{} {}", fail_msg, target));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the target is already replaced here, so a failure to sync the directory is not
  // reported as a failed write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// A token of white space alone counts as none. The trimmed text is a copy; the stored token keeps
// its original form.
std::optional<std::string> AuthEntry::usable_token() const {
  if (!token) return std::nullopt;
  std::string_view t = trim_ws(*token);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

json AuthEntry::to_json() const {
  json o = {{"default", is_default},
            {"hub_url", hub_url},
            {"name", name},
            {"nickname", nickname ? json(*nickname) : json(nullptr)},
            {"proj_uuid", proj_uuid}};
  // An absent token leaves its member out, while an absent nickname is written as null;
  // entry_from_json reads both back as nullopt.
  if (token) o["token"] = *token;
  return o;
}

json AuthFile::to_json() const {
  json o = json::object();
  // No list and an empty list stay distinct on disk, as null and [].
  if (!auth) {
    o["auth"] = nullptr;
  } else {
    o["auth"] = json::array();
    for (const auto& e : *auth) o["auth"].push_back(e.to_json());
  }
  return o;
}

// A missing "auth" and a null one both leave the list unset. A single bad entry throws, so no
// partly read list is returned.
AuthFile auth_file_from_json(const json& v) {
  if (!v.is_object()) mismatch(v, "struct AuthFile");
  AuthFile f;
  auto it = v.find("auth");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_array()) mismatch(*it, "a sequence");
    std::vector<AuthEntry> list;
    for (const auto& e : *it) list.push_back(entry_from_json(e));
    f.auth = std::move(list);
  }
  return f;
}

std::string expand_home(const std::string& path) {
  bool bare = path == "~";
  // "~/x" is expanded, but "~name/x" is returned unchanged.
  bool sub = path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\');
  if (!bare && !sub) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) throw Error("Could not resolve home directory for auth file path");
  if (bare) return home;
  // Both the tilde and the separator are dropped, because joining a path that starts with "/"
  // would discard the home directory.
  return (fs::path(home) / path.substr(2)).string();
}

namespace auth_storage {

void protect_file(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw Error::os(errno, "Failed to read auth file metadata " + p);
  // The mask includes the setuid, setgid and sticky bits. With the mode already exactly 0600 chmod
  // is not called, so a file this user cannot change still passes.
  if ((st.st_mode & 07777) != 0600 && ::chmod(p.c_str(), 0600) != 0) {
    throw Error::os(errno, "Failed to protect auth file " + p);
  }
}

std::string resolve_link(const std::string& p) {
  struct stat lst;
  // A path that does not exist is returned as it is, which lets prepare go on to create it.
  if (::lstat(p.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return p;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  int err = errno;
  if (err == ENOENT) throw Error(fmt::format("auth file {} is a dangling symbolic link", p));
  throw Error::os(err, "Failed to resolve auth file link " + p);
}

// Returns the expanded path of a file that exists, creating it with `initial` or an empty object
// if needed. A link is checked but not replaced by its target in the result, so save resolves it
// again.
std::string prepare(const std::string& path, const std::optional<json>& initial) {
  std::string p = expand_home(path);
  std::string dir = fs::path(p).parent_path().string();
  // Just a directory created here is set to 0700; one that already exists keeps its mode.
  if (!dir.empty() && !exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw Error(ec.message() + fmt::format(" (os error {})", ec.value()))
          .context("Failed to create auth directory " + dir);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
      throw Error::os(errno, "Failed to read auth directory metadata " + dir);
    if (::chmod(dir.c_str(), 0700) != 0)
      throw Error::os(errno, "Failed to protect auth directory " + dir);
  }
  // A link whose target is gone is reported as such, never taken for a file
  // that another run has just created.
  resolve_link(p);
  if (exists(p)) {
    struct stat st;
    // Tokens should not stay readable by others, whatever made the file; a
    // file this user may not change (another owner, a read-only mount) is
    // still read, with a warning.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) {
      try {
        protect_file(p);
      } catch (const Error& e) {
        static bool warned = false;
        // exchange returns the old flag, so the warning appears once per process however often the
        // file is opened.
        if (!std::exchange(warned, true))
          std::cerr << "Warning: auth file " << p << " is readable by others: " << e.chain_text()
                    << "\n";
      }
    }
    return p;
  }
  std::string content = initial ? pretty(*initial) : std::string("{\n}");
  // O_EXCL makes creation the deciding step: if two runs both saw no file, one creates it and the
  // other gets EEXIST instead of truncating it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return p;  // another run made it meanwhile
    throw Error::os(errno, "Failed to create auth JSON file " + p);
  }
  bool ok = write_all(fd, content);
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  ::close(fd);
  if (!ok) throw Error::os(err ? err : EIO, "Failed to initialize auth JSON file " + p);
  // The umask can take bits from the 0600 given to open, for example 0277 would leave 0400; this
  // sets the exact mode.
  protect_file(p);
  return p;
}

}  // namespace auth_storage

namespace auth_file {

namespace {

// Reads the whole file, refusing one above kMaxAuthFileBytes (also a device
// or a file that keeps growing) before holding it in memory.
std::string read_capped(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno, "Failed to read auth JSON file " + p);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Error::os(err, "Failed to read auth JSON file " + p);
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit; a file of exactly that
    // size is accepted.
    if (text.size() + size_t(n) > kMaxAuthFileBytes) {
      ::close(fd);
      throw Error(fmt::format("auth file {} is larger than {} MiB", p, kMaxAuthFileBytes >> 20));
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// A missing file is created with an empty "auth" list and then read like any other, so a first run
// gets no entries rather than an error.
AuthFile load(const std::string& path) {
  std::string p = auth_storage::prepare(path, json{{"auth", json::array()}});
  std::string text = read_capped(p);
  if (!clap_util::is_valid_utf8(text)) {
    throw Error("stream did not contain valid UTF-8").context("Failed to read auth JSON file " + p);
  }
  json v;
  try {
    v = parse_json_text(text);
  } catch (const Error& e) {
    // Adds the path to a message that otherwise gives just the place of the syntax error.
    throw e.context("Failed to parse auth JSON file " + p);
  }
  return auth_file_from_json(v);
}

// Replaces the whole content with `file`, merging nothing from disk. If the file is missing,
// prepare first creates a placeholder, which the rename then replaces.
void save(const std::string& path, const AuthFile& file) {
  json v = file.to_json();
  std::string p = auth_storage::prepare(path, std::nullopt);
  // Through a symbolic link the target is replaced, next to itself, and the
  // link stays.
  std::string target = auth_storage::resolve_link(p);
  replace_file(target, pretty(v), "Failed to write auth JSON file");
  auth_storage::protect_file(target);
}

std::vector<AuthEntry> load_entries(const std::string& path) {
  auto f = load(path);
  // Callers that merely list logins need not tell an unset list from an empty one.
  return f.auth ? *f.auth : std::vector<AuthEntry>{};
}

}  // namespace auth_file
}  // namespace vavizeduzi
