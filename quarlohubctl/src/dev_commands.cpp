// The dev family: developer helpers that need no hub (a new UUID, a regular
// expression tried against a text).

#include <iostream>

#include <re2/re2.h>

#include "quarlohubctl/families.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/value_checks.hpp"

namespace quarlohubctl {

namespace clap_util = vavizeduzi::clap_util;
using nlohmann::json;

namespace {

int gen_uuid(const JsonOutputOptions& json_opts) {
  std::string uuid = clap_util::new_uuid_v4();
  if (json_opts.json_mode())
    vavizeduzi::json_out::print(json_opts, {{"uuid", uuid}});
  else
    std::cout << uuid << "\n";
  return 0;
}

// Returns 0 for "Match" and "Nope" alike, so a caller has to read the output to learn the result.
// A pattern that does not compile throws instead.
int regexp(const Matches& m, const JsonOutputOptions& json_opts) {
  std::string pattern = *m.get_one("regexp");
  std::string tgt = *m.get_one("tgt");
  RE2::Options o;
  // RE2 would otherwise log a bad pattern itself, and the user would see the problem twice, as the
  // Error below carries the same message.
  o.set_log_errors(false);
  RE2 re(pattern, o);
  // Must come before the match: PartialMatch returns false for a broken pattern, which would be
  // shown as "Nope".
  if (!re.ok()) throw vavizeduzi::Error(re.error());
  // The match is unanchored: "b+" hits "abbc", while "^b" does not. A whole-text test needs ^ and
  // $ in the pattern.
  bool hit = RE2::PartialMatch(tgt, re);
  if (json_opts.json_mode()) {
    vavizeduzi::json_out::print(json_opts, {{"is_match", hit}, {"regexp", pattern}, {"tgt", tgt}});
  } else {
    std::cout << (hit ? "Match" : "Nope") << "\n";
  }
  return 0;
}

// What a dev subcommand runs with.
struct Ctx {
  const Matches& m;
  const JsonOutputOptions& out;
};

const Subcommand<Ctx> kDevSubcommands[] = {
    {"gen-uuid", "Generate a UUID", [](CLI::App&) {}, [](const Ctx& x) { return gen_uuid(x.out); }},
    {"regexp", "Test a regexp",
     [](CLI::App& s) {
       add_positional(s, "regexp", "Regular expression", clap_util::validate_text);
       add_positional(s, "tgt", "String to be tested", clap_util::validate_text);
     },
     [](const Ctx& x) { return regexp(x.m, x.out); }},
};

}  // namespace

void build_dev_command(CLI::App& cmd) {
  add_subcommands(cmd, kDevSubcommands);
}

int handle_dev_command(const Invocation& in) {
  // Uses only the parsed arguments and the output options of the invocation, so the client is left
  // untouched.
  return run_subcommand(
      in.args, kDevSubcommands,
      [&](const Matches& m) {
        return Ctx{m, in.json};
      },
      [] {
        print_family_help("dev", build_dev_command);
        return 1;
      });
}

}  // namespace quarlohubctl
