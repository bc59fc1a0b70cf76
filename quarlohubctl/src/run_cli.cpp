// One run of quarlohubctl: the root of the command tree with its families, closed
// standard descriptors filled, and the exit status (a failed standard output too).

#include "quarlohubctl/run_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "quarlohubctl/families.hpp"
#include "vavizeduzi/auth_file.hpp"
#include "vavizeduzi/clap_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_client.hpp"
#include "vavizeduzi/text.hpp"

namespace quarlohubctl {
namespace {

using vavizeduzi::Error;
namespace clap_util = vavizeduzi::clap_util;

// A family: its name, its definition and its handler.
struct Family {
  const char* name;
  void (*build)(CLI::App&);
  int (*run)(const Invocation&);
};

const Family kFamilies[] = {
    {"auth", build_auth_command, handle_auth_command},
    {"cluster", build_cluster_command, handle_cluster_command},
    {"dev", build_dev_command, handle_dev_command},
    {"node", build_node_command, handle_node_command},
    {"profile", build_profile_command, handle_profile_command},
    {"project", build_project_command, handle_project_command},
    {"registry", build_registry_command, handle_registry_command},
    {"unit", build_unit_command, handle_unit_command},
    {"workload", build_workload_command, handle_workload_command},
    {"device", build_device_command, handle_device_command},
    {"version-tags", build_version_tags_command, handle_version_tags_command},
    {"settings", build_settings_command, handle_settings_command},
    {"placement-tag", build_placement_tag_command, handle_placement_tag_command},
    {"policy", build_policy_command, handle_policy_command},
};

struct RootValues {
  std::string instance;
  bool pretty = false;
  std::optional<std::string> select;
  std::optional<std::string> auth_file;
  std::string entity = "-";
  std::optional<std::string> project;
};

std::unique_ptr<CLI::App> build_tree(RootValues& v) {
  auto app = clap_util::base_command();
  app->set_version_flag("-V,--version", std::string(clap_util::kCommandName) + " " +
                                            std::string(clap_util::kVersion));
  clap_util::instance_arg(*app, v.instance);
  clap_util::json_pretty_arg(*app, v.pretty);
  clap_util::json_select_arg(*app, v.select);
  app->add_option_function<std::string>(
         "-a,--auth-file", [&v](const std::string& s) { v.auth_file = s; },
         "File to store authentication into; defaults to the platform-specific Quarlo auth file")
      ->transform(clap_util::checked(clap_util::validate_text));
  app->add_option("--entity-file", v.entity, "entity uuid")
      ->default_str("-")
      ->transform(clap_util::checked(clap_util::validate_text));
  app->add_option_function<std::string>(
         "-p,--project-uuid", [&v](const std::string& s) { v.project = s; }, "Project UUID")
      ->transform(clap_util::checked(clap_util::validate_text));
  app->require_subcommand(1);
  for (const auto& f : kFamilies) f.build(*app->add_subcommand(f.name, ""));
  return app;
}

int run(int argc, char** argv) {
  RootValues v;
  auto app = build_tree(v);
  // Usage lines name the program as it was started.
  set_program_name(argc > 0 ? argv[0] : nullptr);
  app->name(program_name());
  if (auto status = vavizeduzi::clap_util::parse_or_exit_status(*app, argc, argv)) return *status;
  vavizeduzi::JsonOutputOptions json{v.select, v.pretty};
  // A selector that can never work is refused before anything else happens.
  if (json.select) vavizeduzi::json_out::check_selector(json.select);

  std::string auth_path = v.auth_file ? *v.auth_file : vavizeduzi::kDefaultAuthFilePath;
  vavizeduzi::AuthFile file = vavizeduzi::auth_file::load(auth_path);
  vavizeduzi::AuthLookup lookup = vavizeduzi::select_login(file, v.project);
  std::string message = vavizeduzi::auth_lookup_message(lookup);

  const CLI::App* family = app->get_subcommands().front();
  const std::string name = family->get_name();
  if (!lookup.found() && name != "auth") throw Error(message);
  HubClient client = HubClient::from_lookup(lookup);
  Matches args(family);

  // The tree holds the table's families and requires one of them.
  const Family& chosen = *std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                       [&](const Family& f) { return name == f.name; });
  Invocation in{args, client, json, auth_path, lookup};
  return run_clearing_rejected_token(client, auth_path, [&] { return chosen.run(in); });
}

}  // namespace

int run_clearing_rejected_token(const HubClient& client, const std::string& auth_path,
                                const std::function<int()>& handler) {
  try {
    return handler();
  } catch (const Error& e) {
    if (client.token && client.proj_uuid != "-" && vavizeduzi::is_token_refusal(e)) {
      throw vavizeduzi::clear_rejected_token(auth_path, client.proj_uuid, client.hub_url);
    }
    throw;
  }
}

namespace {

// Each line of an error report with control characters escaped: messages can
// carry text from the hub or from files.
std::string printable_report(const std::string& report) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = report.find('\n', start);
    out += vavizeduzi::printable(
        std::string_view(report).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// A standard descriptor that is closed at start is filled, so that no file
// this run opens can become it. A closed standard output takes the write end
// of a pipe without reader: anything printed then fails and is reported.
bool fill_closed_std_descriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = -1;
    if (fd == 1) {
      int p[2];
      if (::pipe(p) == 0) {
        ::close(p[0]);
        got = p[1];
        stdout_closed = true;
      }
    } else {
      got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return stdout_closed;
}

// Flushes standard output: a failed write is the run's failure.
std::optional<Error> stdout_failure(bool stdout_closed) {
  errno = 0;
  std::cout.flush();
  int err = errno;
  bool bad = std::cout.fail();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) bad = true;
  if (!bad) return std::nullopt;
  if (!err) err = errno;
  if (stdout_closed) err = EBADF;
  if (!err) err = EIO;
  return Error::os(err, "Failed to write to standard output");
}

}  // namespace

int cli_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool stdout_closed = fill_closed_std_descriptors();
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const Error& e) {
    std::cout.flush();
    std::cerr << printable_report(e.report()) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << vavizeduzi::printable(e.what()) << "\n";
    return 1;
  }
  if (auto failure = stdout_failure(stdout_closed)) {
    std::cerr << failure->report() << "\n";
    return 1;
  }
  return status;
}

}  // namespace quarlohubctl
