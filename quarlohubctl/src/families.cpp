// The families whose subcommands are defined by later work: each is named in
// the tree already, and without a known subcommand prints its help (status 1).
#include <iostream>

#include "quarlohubctl/families.hpp"

namespace quarlohubctl {

void build_cluster_command(CLI::App&) {}
void build_node_command(CLI::App&) {}
void build_unit_command(CLI::App&) {}
void build_workload_command(CLI::App&) {}

int handle_family_help(const Matches& args, void (*build)(CLI::App&)) {
  print_family_help(args.name(), build);
  return 1;
}

}  // namespace quarlohubctl
