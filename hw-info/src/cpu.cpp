// The processor part of the inventory: model name and core count from
// /proc/cpuinfo, highest clock from cpu0's cpufreq.

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"

namespace hw_info {

HwCpuInfo hw_info_cpu(const std::string& root) {
  using quarloshared::under_root;
  HwCpuInfo c;
  if (auto text = read_text(under_root(root, "/proc/cpuinfo"), quarloshared::kProcFileCap)) {
    auto lines = split_lines(*text);
    for (auto line : lines) {
      if (!line.starts_with("model name")) continue;
      // Only the first such line counts, even when it carries no ":".
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view rest = line.substr(colon + 1);
        c.model_name = std::string(vavizeduzi::trim_ws(rest.substr(0, rest.find(':'))));
      }
      break;
    }
    uint32_t count = 0;
    for (auto line : lines) {
      if (line.starts_with("processor")) ++count;
    }
    if (count > 0) c.core_count = count;
  }
  if (auto khz =
          read_trimmed(under_root(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))) {
    auto parsed = vavizeduzi::parse_u32(*khz);
    if (parsed.ok()) c.max_frequency_mhz = parsed.value() / 1000;
  }
  return c;
}

nlohmann::json to_json(const HwCpuInfo& v) {
  auto o = nlohmann::json::object();
  if (v.model_name) o["model_name"] = *v.model_name;
  if (v.core_count) o["core_count"] = *v.core_count;
  if (v.max_frequency_mhz) o["max_frequency_mhz"] = *v.max_frequency_mhz;
  return o;
}

}  // namespace hw_info
