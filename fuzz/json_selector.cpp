// The -J selector of quarlohubctl over a reply: the first line is the
// selector, the rest the JSON value. A selector the early check accepts is
// applied or refused with the project's error.

#include <cstdint>
#include <string>
#include <string_view>

#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_limits.hpp"
#include "vavizeduzi/json_out.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string selector(in.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  try {
    vavizeduzi::json_out::check_selector(selector);
  } catch (const vavizeduzi::Error&) {
    return 0;
  }
  nlohmann::json v = vavizeduzi::parse_outside_json_or_discarded(rest);
  if (v.is_discarded()) return 0;
  vavizeduzi::JsonOutputOptions opts;
  opts.select = selector;
  try {
    (void)vavizeduzi::json_out::render(opts, v);
  } catch (const vavizeduzi::Error&) {
  }
  return 0;
}
