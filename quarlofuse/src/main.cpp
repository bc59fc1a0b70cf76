#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"FUSE file system replicated over block servers", "quarlofuse"};
  app.set_version_flag("-V,--version", QUARLO_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
