// The families whose subcommands are defined by later work: each is named in
// the tree already, and without a known subcommand prints its help (status 1).
#include <iostream>

#include "quarlohubctl/families.hpp"

namespace quarlohubctl {

void build_profile_command(CLI::App&) {}
void build_project_command(CLI::App&) {}
void build_registry_command(CLI::App&) {}
void build_device_command(CLI::App&) {}
void build_version_tags_command(CLI::App&) {}
void build_settings_command(CLI::App&) {}
void build_placement_tag_command(CLI::App&) {}
void build_policy_command(CLI::App&) {}

int handle_family_help(const Matches& args, void (*build)(CLI::App&)) {
  print_family_help(args.name(), build);
  return 1;
}

}  // namespace quarlohubctl
