// The auth family: logging in to a hub and keeping the local auth file's saved
// logins (default project, nicknames, logout). Only login talks to the hub;
// the other commands only rewrite the file.

#include <iostream>

#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/auth_file.hpp"
#include "vavizeduzi/error.hpp"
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

namespace {

// Runs the auth subcommands from one table, whose rows pair an argument set-up with a handler.
// Commands that change a saved login go through rewrite_selected, which loads the file, lets a
// small edit function alter the entries in memory and saves the result. login has its own path,
// because it may add an entry and needs no selected project. Projects are matched by UUID
// throughout, and at most one entry is meant to be the default or hold a given nickname.
void require_selection(const AuthLookup& lookup) {
  if (!lookup.has_project()) throw Error(vavizeduzi::auth_lookup_message(lookup));
}

// A file without a login list is treated as an empty one, so callers can edit a plain vector.
std::vector<AuthEntry> entries_of(const AuthFile& f) {
  return f.auth ? *f.auth : std::vector<AuthEntry>{};
}

void login(const Matches& m, const std::string& path, const AuthLookup& lookup,
           const JsonOutputOptions& json_opts) {
  std::string hub_url = *m.get_one("hub_url");
  // Without a selected project the request carries "-" in place of a UUID; the reply then names
  // the project that the token belongs to.
  std::string proj = lookup.has_project() ? lookup.proj_uuid : "-";
  std::string email = *m.get_one("email");
  std::string passwd = secret_or_stdin(m, "passwd");
  auto got = hub_client_auth::get_access_token(hub_url, email, passwd, *m.get_one("comment"), proj);
  const std::string& token = got.token;
  const std::string& name = got.name;
  const std::string& uuid = got.uuid;

  // Loaded after the hub has answered, so an exception from the request leaves the file untouched.
  AuthFile f = auth_file::load(path);
  auto list = entries_of(f);
  bool any_default = false, matched = false;
  // The loop runs to the end even after a match, because any_default must reflect the whole list.
  for (auto& e : list) {
    any_default = any_default || e.is_default;
    if (e.proj_uuid == uuid) {
      // A repeated login refreshes the entry in place, so its nickname and default flag survive.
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
    // A new entry becomes the default when no other is: the first login into an empty file is the
    // default, a second project's is not.
    e.is_default = !any_default;
    list.push_back(std::move(e));
  }
  f.auth = std::move(list);
  auth_file::save(path, f);
  if (json_opts.json_mode()) {
    // proj_uuid repeats what was requested, possibly "-", while proj_uuid_set is the project
    // actually saved.
    vavizeduzi::json_out::print(
        json_opts,
        {{"hub_url", hub_url}, {"name", name}, {"proj_uuid", proj}, {"proj_uuid_set", uuid}});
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
      // Replaces the URL that to_json may have written, so that user info in it is not shown; the
      // text listing below does the same.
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
    // An entry can stay in the file without a token, keeping its name, nickname and default flag
    // until the next login.
    if (!e.token) std::cout << "    Login Required\n";
    std::cout << "    NickName: " << (e.nickname ? printable(*e.nickname) : "<Not Set>") << "\n";
    std::cout << "    Project UUID: " << printable(e.proj_uuid) << "\n";
    std::cout << "    Hub URL: " << printable(vavizeduzi::url_without_userinfo(e.hub_url)) << "\n";
  }
}

// Rewrites the saved logins with `edit` for the selected project and prints
// what `edit` returns in JSON mode.
int rewrite_selected(const Invocation& in,
                     json (*edit)(std::vector<AuthEntry>&, const std::string&, const Matches&),
                     const Matches& m) {
  // Checked before the file is opened, so a run without a selected project neither reads nor
  // rewrites it.
  require_selection(in.lookup);
  const std::string& proj = in.lookup.proj_uuid;
  AuthFile f = auth_file::load(in.auth_path);
  auto entries = entries_of(f);
  // The edit works on a copy; if it throws, the saved file keeps its old content.
  json out = edit(entries, proj, m);
  f.auth = std::move(entries);
  auth_file::save(in.auth_path, f);
  // Printed after the save, so a failed save that throws produces no JSON result.
  if (in.json.json_mode()) vavizeduzi::json_out::print(in.json, out);
  return 0;
}

// Assigning the flag on all entries clears the former default in the same pass.
json make_default(std::vector<AuthEntry>& entries, const std::string& proj, const Matches&) {
  for (auto& e : entries) e.is_default = e.proj_uuid == proj;
  return {{"default_proj_uuid", proj}};
}

// Removing the default project promotes no other entry; the next login that adds a project then
// becomes the default.
json forget(std::vector<AuthEntry>& entries, const std::string& proj, const Matches&) {
  std::erase_if(entries, [&](const AuthEntry& e) { return e.proj_uuid == proj; });
  return {{"proj_uuid", proj}};
}

// Keeps nicknames unique by moving them: if A holds "dev" and B is given "dev", A ends up with
// none.
json set_nickname(std::vector<AuthEntry>& entries, const std::string& proj, const Matches& m) {
  std::string nick = *m.get_one("nickname");
  for (auto& e : entries) {
    if (e.proj_uuid == proj)
      e.nickname = nick;
    else if (e.nickname == nick)
      e.nickname.reset();
  }
  return {{"nickname", nick}, {"proj_uuid", proj}};
}

// What an auth subcommand runs with: the auth file and login selection too.
struct Ctx {
  // Both members are references, so a Ctx is valid only while the invocation and its matches are
  // alive.
  const Matches& m;
  const Invocation& in;
};

// The same table feeds build_auth_command and handle_auth_command, so a row added here is both
// parsed and dispatched.
const Subcommand<Ctx> kAuthSubcommands[] = {
    {"default", "Set specified project uuid as default", [](CLI::App&) {},
     [](const Ctx& x) { return rewrite_selected(x.in, make_default, x.m); }},
    {"set-nickname", "Set nickname of a project",
     [](CLI::App& s) { add_positional(s, "nickname", "Nickname", clap_util::validate_text); },
     [](const Ctx& x) { return rewrite_selected(x.in, set_nickname, x.m); }},
    {"list", "List all auth tokens", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.in.auth_path, x.in.json);
       return 0;
     }},
    {"logout", "Logout of the org if specified", [](CLI::App&) {},
     [](const Ctx& x) { return rewrite_selected(x.in, forget, x.m); }},
    {"login", "Login and write local auth file",
     [](CLI::App& s) {
       add_positional(s, "hub_url", "Hub URL", clap_util::validate_hub_url);
       add_positional(s, "email", "Your email address", clap_util::validate_email);
       add_secret_positional(s, "passwd", "Your password, or - to read it from standard input",
                             clap_util::validate_text);
       add_positional(s, "comment", "Comment", clap_util::validate_text);
     },
     [](const Ctx& x) {
       login(x.m, x.in.auth_path, x.in.lookup, x.in.json);
       return 0;
     }},
};

}  // namespace

void build_auth_command(CLI::App& cmd) {
  add_subcommands(cmd, kAuthSubcommands);
}

// Named without a subcommand, auth prints its help and succeeds.
int handle_auth_command(const Invocation& in) {
  return run_subcommand(
      in.args, kAuthSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in};
      },
      [] {
        print_family_help("auth", build_auth_command);
        return 0;
      });
}

}  // namespace quarlohubctl
