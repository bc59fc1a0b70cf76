#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Node daemon: runs the cluster's workloads under the hub's direction", "quarlod"};
  app.set_version_flag("-V,--version", QUARLO_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
