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

void build_dev_command(CLI::App& cmd) {
  cmd.add_subcommand("gen-uuid", "Generate a UUID");
  auto* re = cmd.add_subcommand("regexp", "Test a regexp");
  add_positional(*re, "regexp", "Regular expression", clap_util::validate_text);
  add_positional(*re, "tgt", "String to be tested", clap_util::validate_text);
}

int handle_dev_command(const Invocation& in) {
  const Matches& args = in.args;
  const JsonOutputOptions& json_opts = in.json;
  auto sub = args.subcommand();
  std::string name = sub ? sub->name() : "";
  if (name == "gen-uuid") {
    std::string uuid = clap_util::new_uuid_v4();
    if (json_opts.json_mode()) vavizeduzi::json_out::print(json_opts, {{"uuid", uuid}});
    else std::cout << uuid << "\n";
    return 0;
  }
  if (name == "regexp") {
    std::string pattern = *sub->get_one("regexp");
    std::string tgt = *sub->get_one("tgt");
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(pattern, o);
    if (!re.ok()) throw vavizeduzi::Error(re.error());
    bool hit = RE2::PartialMatch(tgt, re);
    if (json_opts.json_mode()) {
      vavizeduzi::json_out::print(json_opts, {{"is_match", hit}, {"regexp", pattern}, {"tgt", tgt}});
    } else {
      std::cout << (hit ? "Match" : "Nope") << "\n";
    }
    return 0;
  }
  print_family_help("dev", build_dev_command);
  return 1;
}

}  // namespace quarlohubctl
