// quarlohubctl's entry; everything happens in cli_main.

#include "quarlohubctl/run_cli.hpp"

int main(int argc, char** argv) {
  return quarlohubctl::cli_main(argc, argv);
}
