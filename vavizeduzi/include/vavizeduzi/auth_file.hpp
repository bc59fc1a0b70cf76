#pragma once
// The operator client's saved logins: one JSON file, by default
// ~/.quarlod/auth.json, private to the user (file 0600, a directory made for it
// 0700) and always replaced whole and atomically.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vavizeduzi {

struct AuthEntry {
  std::string name;
  std::optional<std::string> nickname;
  std::string proj_uuid;
  std::optional<std::string> token;
  bool is_default = false;  // "default" in the file
  std::string hub_url;

  // The token trimmed of Unicode white space; none when absent or blank.
  std::optional<std::string> usable_token() const;
  nlohmann::json to_json() const;
  bool operator==(const AuthEntry&) const = default;
};

struct AuthFile {
  std::optional<std::vector<AuthEntry>> auth;
  nlohmann::json to_json() const;
};

// Reads a parsed auth file; throws Error with "missing field `...`" or a
// type-mismatch message.
AuthFile auth_file_from_json(const nlohmann::json& v);

inline constexpr const char* kDefaultAuthFilePath = "~/.quarlod/auth.json";
// A larger auth file is refused unread.
inline constexpr size_t kMaxAuthFileBytes = size_t(16) << 20;

// A leading "~" or "~/" ("~\" too) expanded with HOME, else USERPROFILE (an
// empty value counts as unset). Throws Error when neither is usable.
std::string expand_home(const std::string& path);

namespace auth_storage {
// Makes sure the file's directory (0700 when made here) and the file exist; a
// missing file is created 0600 with `initial` (pretty) or "{\n}". An existing
// file readable by others is narrowed to 0600 where this user may (else one
// warning on standard error). A dangling symbolic link is an error. Returns
// the expanded path.
std::string prepare(const std::string& path, const std::optional<nlohmann::json>& initial);
void protect_file(const std::string& expanded_path);
// The file a symbolic link at `expanded_path` finally names (`expanded_path`
// itself when it is no link); "auth file {} is a dangling symbolic link".
std::string resolve_link(const std::string& expanded_path);
}  // namespace auth_storage

namespace auth_file {
// Creates the file ({"auth": []}) when missing, then reads it.
AuthFile load(const std::string& path);
// Replaces the whole file: a 0600 temporary file in the same directory,
// written, synced and renamed over the old one.
void save(const std::string& path, const AuthFile& file);
// The entry list of load(), empty when the file has none.
std::vector<AuthEntry> load_entries(const std::string& path);
}  // namespace auth_file

}  // namespace vavizeduzi
