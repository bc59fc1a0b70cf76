// The disk part of the inventory: each block device under /sys/block with its
// size and model, leaving out loop and RAM devices.

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/parse_forms.hpp"
#include "vavizeduzi/text.hpp"

namespace hw_info {

HwDiskInfo hw_info_disks(const std::string& root) {
  HwDiskInfo d;
  const std::string dir = quarloshared::under_root(root, "/sys/block/");
  for (const auto& raw : list_dir(dir)) {
    HwDiskDevice dev;
    dev.name = vavizeduzi::from_utf8_lossy(raw);
    if (dev.name.starts_with("loop") || dev.name.starts_with("ram")) continue;
    if (auto sectors = read_trimmed(dir + raw + "/size")) {
      auto parsed = vavizeduzi::parse_u64(*sectors);
      // A sector count beyond 2^64 / 512 cannot be a real device: left out
      // rather than wrapped.
      if (parsed.ok() && parsed.value() <= UINT64_MAX / 512) dev.size_bytes = parsed.value() * 512;
    }
    dev.model = read_trimmed(dir + raw + "/device/model");
    d.devices.push_back(std::move(dev));
  }
  return d;
}

nlohmann::json to_json(const HwDiskInfo& v) {
  auto devices = nlohmann::json::array();
  for (const auto& dev : v.devices) {
    nlohmann::json o = {{"name", dev.name}};
    if (dev.size_bytes) o["size_bytes"] = *dev.size_bytes;
    if (dev.model) o["model"] = *dev.model;
    devices.push_back(std::move(o));
  }
  return {{"devices", std::move(devices)}};
}

}  // namespace hw_info
