// TOML documents as the daemon reads them: a document that reads must write
// out as text that reads back to the same values, and write the same again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarloshared/toml.hpp"
#include "vavizeduzi/error.hpp"

using namespace quarloshared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  toml::Value v;
  try {
    v = toml::parse(doc);
  } catch (const vavizeduzi::Error&) {
    return 0;
  }
  std::string text = toml::write_document(v);
  toml::Value back;
  try {
    back = toml::parse(text);
  } catch (const vavizeduzi::Error&) {
    std::abort();  // the writer wrote what the reader refuses
  }
  if (!back.same(v)) std::abort();
  if (toml::write_document(back) != text) std::abort();
  return 0;
}
