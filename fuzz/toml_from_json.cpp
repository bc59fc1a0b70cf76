// The hub's JSON `cfg` written as cluster.cfg: whatever the writer accepts
// must read back as the same values, and as a cluster file or a clear error.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarloshared/cluster_cfg_file.hpp"
#include "quarloshared/toml.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"

using namespace quarloshared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = vavizeduzi::parse_outside_json_or_discarded(text);
  if (j.is_discarded()) return 0;
  std::string doc;
  try {
    doc = toml::json_to_document(j);
  } catch (const vavizeduzi::Error&) {
    return 0;
  }
  toml::Value back;
  try {
    back = toml::parse(doc);
  } catch (const vavizeduzi::Error&) {
    std::abort();  // written but unreadable
  }
  if (!back.same(toml::from_json(j))) std::abort();
  try {
    (void)cluster_cfg_text_from_json(j);
    (void)parse_cluster_cfg(doc);
  } catch (const vavizeduzi::Error&) {
  }
  return 0;
}
