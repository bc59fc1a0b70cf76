#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Command-line client of the hub", "quarlohubctl"};
  app.set_version_flag("-V,--version", QUARLO_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
