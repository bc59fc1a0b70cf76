// The whole inventory, gathered off the runtime's threads, and its JSON form.

#include "hw-info/hw_info.hpp"

#include "quarloshared/runtime.hpp"

namespace hw_info {

nlohmann::json to_json(const NodeHardwareInfo& v) {
  return {{"system", to_json(v.system)},
          {"cpu", to_json(v.cpu)},
          {"memory", to_json(v.memory)},
          {"disks", to_json(v.disks)},
          {"networks", to_json(v.networks)}};
}

boost::asio::awaitable<NodeHardwareInfo> hw_info_collect(std::string root) {
  // The job refers to `root` in this frame, which outlives it.
  auto info = co_await quarloshared::run_blocking([&root] {
    NodeHardwareInfo out;
    out.system = hw_info_system(root);
    out.cpu = hw_info_cpu(root);
    out.memory = hw_info_memory(root);
    out.disks = hw_info_disks(root);
    out.networks = hw_info_networks(root);
    return out;
  });
  co_return info;
}

}  // namespace hw_info
