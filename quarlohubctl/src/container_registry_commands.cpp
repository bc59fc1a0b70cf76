// The registry family: the project's container registries. Passwords are
// secrets: never printed, and given as "-" they are read from standard input
// instead of the command line, which every local user can see.
#include <algorithm>

#include <fmt/format.h>

#include "quarlohubctl/admin_common.hpp"
#include "quarlohubctl/families.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace ca = vavizeduzi::clap_util;
using nlohmann::json;
using vavizeduzi::HubClientContainerRegistry;

namespace {

// What JSON output shows in place of a password.
constexpr const char* kPasswordMask = "********";

// Both output modes share one sorted list. JSON mode returns before the empty check, so a project
// without registries prints an empty "registries" array there and the sentence only in text mode.
void list(const HubClient& c, const JsonOutputOptions& out) {
  std::vector<HubClientContainerRegistry> regs = hub_client_registry::list(c, c.proj_uuid);
  // Compares URLs byte by byte. The sort is stable, so registries that share a URL keep the order
  // in which the hub sent them.
  std::stable_sort(regs.begin(), regs.end(),
                   [](const auto& a, const auto& b) { return a.url < b.url; });
  if (out.json_mode()) {
    json arr = json::array();
    for (const auto& r : regs) {
      json o = r.to_json();
      // Assigned after to_json(), so the mask replaces whatever password the record carried.
      // Without this line the record's own value would reach the output.
      o["passwd"] = kPasswordMask;
      arr.push_back(std::move(o));
    }
    return vavizeduzi::json_out::print(out, {{"registries", arr}});
  }
  if (regs.empty()) return print_line("No container registries found");
  for (const auto& r : regs) {
    print_line("* " + r.container_registry_name);
    print_line("    UUID: " + r.container_registry_uuid);
    print_line("    URL: " + r.url);
    print_line("    User: " + r.user);
    print_line("    Method: " + r.method);
  }
}

// Serves create and update, which differ in the UUID, the hub call and the closing word. The
// arguments are dereferenced unchecked, so each id read here must be declared by both subcommands,
// apart from the UUID, which is read for update alone.
void change(const HubClient& c, const Matches& m, const JsonOutputOptions& out, bool create) {
  require_token(c);
  std::string url = *m.get_one("url");
  std::string user = *m.get_one("user");
  std::string name = *m.get_one("name");
  std::string method = ca::validate_registry_method(*m.get_one("method"));
  std::optional<std::string> uuid;
  // Set exactly when create is false, which is what makes the *uuid in the update branch below
  // valid.
  if (!create) uuid = *m.get_one("container_registry_uuid");
  // The password is fetched last, so a method that validation rejects ends the command before
  // standard input is read.
  hub_client_registry::RegistryLogin login{name, method, url, user, secret_or_stdin(m, "passwd")};
  json reply = create ? hub_client_registry::create(c, c.proj_uuid, login)
                      : hub_client_registry::update(c, c.proj_uuid, *uuid, login);
  std::string text = member_json_text(reply, "container_registry_uuid");
  if (out.json_mode()) return vavizeduzi::json_out::print(out, {{"container_registry_uuid", text}});
  print_line(fmt::format("Container Registry {} {}", text, create ? "created" : "updated"));
}

void password_arg(CLI::App& cmd) {
  add_secret_positional(cmd, "passwd", "Your password, or - to read it from standard input",
                        ca::validate_text);
}

// What a registry subcommand runs with.
struct Ctx {
  // The members are references, so a Ctx is good only while the matches and the invocation it was
  // built from are alive.
  const Matches& m;
  const HubClient& c;
  const JsonOutputOptions& out;
};

// The name comes first for create but last for update. change() looks values up by id, so this
// order matters to the command line and not to the handler.
const Subcommand<Ctx> kRegistrySubcommands[] = {
    {"list", "List all known container registries", [](CLI::App&) {},
     [](const Ctx& x) {
       list(x.c, x.out);
       return 0;
     }},
    {"create", "Create a container registry",
     [](CLI::App& s) {
       add(s, ca::arg_name("Container Registry Name"));
       add(s, ca::arg_method());
       add(s, ca::arg_url());
       add(s, ca::arg_user());
       password_arg(s);
     },
     [](const Ctx& x) {
       change(x.c, x.m, x.out, true);
       return 0;
     }},
    {"update", "Update a container registry",
     [](CLI::App& s) {
       add(s, ca::arg_container_registry_uuid());
       add(s, ca::arg_method());
       add(s, ca::arg_url());
       add(s, ca::arg_user());
       password_arg(s);
       add(s, ca::arg_name("Container Registry Name"));
     },
     [](const Ctx& x) {
       change(x.c, x.m, x.out, false);
       return 0;
     }},
};

}  // namespace

void build_registry_command(CLI::App& cmd) {
  add_subcommands(cmd, kRegistrySubcommands);
}

int handle_registry_command(const Invocation& in) {
  // The last callback is the fallback that prints the family help and yields status 1.
  return run_subcommand(
      in.args, kRegistrySubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.client, in.json};
      },
      [&] { return handle_family_help(in.args, build_registry_command); });
}

}  // namespace quarlohubctl
