// cluster.cfg as the loader reads it, with every check, from an instance of
// the fuzzer's own (development mode, so no node.cfg is needed).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/hub_cfg.hpp"
#include "quarloshared/paths.hpp"
#include "vavizeduzi/error.hpp"

using namespace quarloshared;
namespace fs = std::filesystem;

namespace {

// Set once at start-up, then read for each input and at exit. The process id keeps fuzzers running
// side by side out of each other's directories.
std::string instance;

// Runs at exit, where an escaping exception would terminate the process, hence the error_code
// form.
void remove_instance() {
  for (const auto& dir : {state_dir(instance), default_log_dir(instance)}) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  instance = "qfuzz" + std::to_string(getpid());
  // The directory must exist first: ofstream does not create it.
  fs::create_directories(hub_cfg_dir(instance));
  std::ofstream(hub_cfg_dir(instance) + "/1.cfg") << hub_cfg_text("https://hub.example/");
  setenv("QUARLO_DEV", "1", 1);
  std::atexit(remove_instance);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)parse_cluster_uuid(text);
  } catch (const vavizeduzi::Error&) {
  }
  {
    // The inner scope closes the stream, so the bytes are in the file before the loader opens it.
    // Truncation drops the rest of a longer earlier input.
    std::ofstream out(cluster_cfg_path(instance), std::ios::binary | std::ios::trunc);
    out << text;
  }
  try {
    ClusterCfg cfg = read_cluster_config(instance, std::nullopt);
    (void)cfg.text();
  } catch (const vavizeduzi::Error&) {
  }
  return 0;
}
