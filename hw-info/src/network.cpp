// The network part of the inventory: every interface under /sys/class/net and
// its MAC address.

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/small_file.hpp"
#include "vavizeduzi/text.hpp"

namespace hw_info {

HwNetworkInfo hw_info_networks(const std::string& root) {
  HwNetworkInfo n;
  const std::string dir = quarloshared::under_root(root, "/sys/class/net");
  // A folder that cannot be opened lists as empty, which ends up as "interfaces":[] in the JSON.
  for (const auto& raw : list_dir(dir)) {
    HwNetworkInterface i;
    i.interface = vavizeduzi::from_utf8_lossy(raw);
    // The path needs the raw name: the lossy copy may differ from the folder's real bytes. An
    // interface without a readable address stays in the list, and to_json then leaves its
    // mac_address key out.
    i.mac_address = read_trimmed(dir + "/" + raw + "/address");
    n.interfaces.push_back(std::move(i));
  }
  return n;
}

nlohmann::json to_json(const HwNetworkInfo& v) {
  auto list = nlohmann::json::array();
  for (const auto& i : v.interfaces) {
    nlohmann::json o = {{"interface", i.interface}};
    if (i.mac_address) o["mac_address"] = *i.mac_address;
    list.push_back(std::move(o));
  }
  return {{"interfaces", std::move(list)}};
}

}  // namespace hw_info
