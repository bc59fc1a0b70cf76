// The JSON forms of the status note, memory, disks and the list of node statistics.

#include "quarloshared/status_records.hpp"

namespace quarloshared {

using nlohmann::json;

std::string StatusNote::serialize() const {
  // Built by hand: a JSON object value would sort "content" before "title".
  auto text = [](const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return R"({"title":)" + text(title) + R"(,"content":)" + text(content) + "}";
}

json SystemDisk::serialize() const {
  return json{{"mount", mount}, {"free_percent", free_percent}};
}

json SystemMemory::serialize() const {
  return json{{"total", total},
              {"used", used},
              {"fs_cache", fs_cache},
              {"free_excl_cache", free_excl_cache},
              {"swap_used", swap_used}};
}

json SystemNetwork::serialize() const {
  return json{{"iface", iface}, {"speed", speed}};
}

json disk_list_to_json(const std::vector<SystemDisk>& disks) {
  json out = json::array();
  for (const auto& d : disks) out.push_back(d.serialize());
  return out;
}

nlohmann::json node_stats_list_to_json(std::vector<std::optional<NodeStats>> stats) {
  auto out = nlohmann::json::array();
  for (auto& s : stats) out.push_back(s ? s->to_json() : nlohmann::json(nullptr));
  return out;
}

}  // namespace quarloshared
