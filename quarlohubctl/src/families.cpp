// A family named without a known subcommand prints its help (status 1).
#include <iostream>

#include "quarlohubctl/families.hpp"

namespace quarlohubctl {

int handle_family_help(const Matches& args, void (*build)(CLI::App&)) {
  print_family_help(args.name(), build);
  return 1;
}

}  // namespace quarlohubctl
