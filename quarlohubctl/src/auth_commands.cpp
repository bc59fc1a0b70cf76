// The auth family: logging in to a hub and keeping the local auth file's saved
// logins (default project, nicknames, logout). Only login talks to the hub;
// the other commands only rewrite the file.

#include <iostream>

#include "quarlohubctl/families.hpp"
#include "vavizeduzi/auth_file.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_call.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text.hpp"
#include "vavizeduzi/url_text.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace clap_util = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::AuthEntry;
using vavizeduzi::AuthFile;
using vavizeduzi::Error;
namespace auth_file = vavizeduzi::auth_file;

void build_auth_command(CLI::App& cmd) {
  cmd.add_subcommand("default", "Set specified project uuid as default");
  auto* nick = cmd.add_subcommand("set-nickname", "Set nickname of a project");
  add_positional(*nick, "nickname", "Nickname", clap_util::validate_text);
  cmd.add_subcommand("list", "List all auth tokens");
  cmd.add_subcommand("logout", "Logout of the org if specified");
  auto* login = cmd.add_subcommand("login", "Login and write local auth file");
  add_positional(*login, "hub_url", "Hub URL", clap_util::validate_hub_url);
  add_positional(*login, "email", "Your email address", clap_util::validate_email);
  add_secret_positional(*login, "passwd", "Your password, or - to read it from standard input",
                        clap_util::validate_text);
  add_positional(*login, "comment", "Comment", clap_util::validate_text);
}

namespace {

void require_selection(const AuthLookup& lookup) {
  if (!lookup.has_project()) throw Error(vavizeduzi::auth_lookup_message(lookup));
}

std::vector<AuthEntry> entries_of(const AuthFile& f) { return f.auth ? *f.auth : std::vector<AuthEntry>{}; }

void login(const Matches& m, const std::string& path, const AuthLookup& lookup, const JsonOutputOptions& json_opts) {
  std::string hub_url = *m.get_one("hub_url");
  std::string proj = lookup.has_project() ? lookup.proj_uuid : "-";
  json body = {{"_email", *m.get_one("email")},
               {"_passwd", secret_or_stdin(m, "passwd")},
               {"comment", *m.get_one("comment")},
               {"project_uuid", proj}};
  json reply = vavizeduzi::hub_call(hub_url, "w_get_access_token", std::move(body));
  std::string token = vavizeduzi::json_get_string(reply, "/token", "get_access_token");
  std::string name = vavizeduzi::json_get_string(reply, "/name", "get_access_token");
  std::string uuid = vavizeduzi::json_get_string(reply, "/uuid", "get_access_token");

  AuthFile f = auth_file::load(path);
  auto list = entries_of(f);
  bool any_default = false, matched = false;
  for (auto& e : list) {
    any_default = any_default || e.is_default;
    if (e.proj_uuid == uuid) {
      e.token = token;
      e.name = name;
      e.hub_url = hub_url;
      matched = true;
    }
  }
  if (!matched) {
    AuthEntry e;
    e.name = name;
    e.proj_uuid = uuid;
    e.hub_url = hub_url;
    e.token = token;
    e.is_default = !any_default;
    list.push_back(std::move(e));
  }
  f.auth = std::move(list);
  auth_file::save(path, f);
  if (json_opts.json_mode()) {
    vavizeduzi::json_out::print(json_opts, {{"hub_url", hub_url}, {"name", name}, {"proj_uuid", proj}, {"proj_uuid_set", uuid}});
  }
}

void list(const std::string& path, const JsonOutputOptions& json_opts) {
  auto entries = auth_file::load_entries(path);
  if (json_opts.json_mode()) {
    json arr = json::array();
    for (const auto& e : entries) {
      json o = e.to_json();
      // Tokens are secrets: never shown.
      o.erase("token");
      o["hub_url"] = vavizeduzi::url_without_userinfo(e.hub_url);
      arr.push_back(std::move(o));
    }
    vavizeduzi::json_out::print(json_opts, {{"auth", arr}});
    return;
  }
  if (entries.empty()) {
    std::cout << "No auth tokens found\n";
    return;
  }
  // Names and UUIDs came from a hub: shown with control characters escaped.
  using vavizeduzi::printable;
  for (const auto& e : entries) {
    std::cout << "* " << printable(e.name) << "\n";
    if (e.is_default) std::cout << "    Default Project\n";
    if (!e.token) std::cout << "    Login Required\n";
    std::cout << "    NickName: " << (e.nickname ? printable(*e.nickname) : "<Not Set>") << "\n";
    std::cout << "    Project UUID: " << printable(e.proj_uuid) << "\n";
    std::cout << "    Hub URL: " << printable(vavizeduzi::url_without_userinfo(e.hub_url)) << "\n";
  }
}

}  // namespace

int handle_auth_command(const Invocation& in) {
  const Matches& args = in.args;
  const std::string& path = in.auth_path;
  const AuthLookup& lookup = in.lookup;
  const JsonOutputOptions& json_opts = in.json;
  auto sub = args.subcommand();
  std::string name = sub ? sub->name() : "";
  if (name == "login") {
    login(*sub, path, lookup, json_opts);
  } else if (name == "list") {
    list(path, json_opts);
  } else if (name == "default" || name == "logout" || name == "set-nickname") {
    require_selection(lookup);
    const std::string& proj = lookup.proj_uuid;
    AuthFile f = auth_file::load(path);
    auto entries = entries_of(f);
    json out;
    if (name == "default") {
      for (auto& e : entries) e.is_default = e.proj_uuid == proj;
      out = {{"default_proj_uuid", proj}};
    } else if (name == "logout") {
      std::erase_if(entries, [&](const AuthEntry& e) { return e.proj_uuid == proj; });
      out = {{"proj_uuid", proj}};
    } else {
      std::string nick = *sub->get_one("nickname");
      for (auto& e : entries) {
        if (e.proj_uuid == proj) e.nickname = nick;
        else if (e.nickname == nick) e.nickname.reset();
      }
      out = {{"nickname", nick}, {"proj_uuid", proj}};
    }
    f.auth = std::move(entries);
    auth_file::save(path, f);
    if (json_opts.json_mode()) vavizeduzi::json_out::print(json_opts, out);
  } else {
    print_family_help("auth", build_auth_command);
    return 0;
  }
  return 0;
}

}  // namespace quarlohubctl
