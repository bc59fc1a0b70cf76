#pragma once
// Small records the daemon reports on itself as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarloshared/node_stats.hpp"

namespace quarloshared {

struct StatusNote {
  std::string title;
  std::string content;
  // Compact {"title":...,"content":...}, in that order.
  std::string serialize() const;
};

struct SystemDisk {
  std::string mount;
  uint64_t free_percent = 0;
  nlohmann::json serialize() const;
};

struct SystemMemory {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t fs_cache = 0;
  uint64_t free_excl_cache = 0;
  uint64_t swap_used = 0;
  nlohmann::json serialize() const;
};

struct SystemNetwork {
  std::string iface;
  std::string speed;
  nlohmann::json serialize() const;
};

// One SystemDisk object per record, in order.
nlohmann::json disk_list_to_json(const std::vector<SystemDisk>& disks);

// One element per entry, in order: the NodeStats object of a node that
// answered, null for one that did not.
nlohmann::json node_stats_list_to_json(std::vector<std::optional<NodeStats>> stats);

}  // namespace quarloshared
