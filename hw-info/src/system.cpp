// The identity part of the inventory: serial number, maker and product name
// from the firmware's DMI files.

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/small_file.hpp"

namespace hw_info {

HwSystemInfo hw_info_system(const std::string& root) {
  using quarloshared::under_root;
  HwSystemInfo s;
  s.serial_number = read_trimmed(under_root(root, "/sys/class/dmi/id/product_serial"));
  s.manufacturer = read_trimmed(under_root(root, "/sys/class/dmi/id/sys_vendor"));
  s.product_name = read_trimmed(under_root(root, "/sys/class/dmi/id/product_name"));
  return s;
}

nlohmann::json to_json(const HwSystemInfo& v) {
  auto o = nlohmann::json::object();
  if (v.serial_number) o["serial_number"] = *v.serial_number;
  if (v.manufacturer) o["manufacturer"] = *v.manufacturer;
  if (v.product_name) o["product_name"] = *v.product_name;
  return o;
}

}  // namespace hw_info
