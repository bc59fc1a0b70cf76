#pragma once
// What a node reports about itself to its peers (get_node_stats), and the
// score with which the leader rates a node for one more instance of a unit.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/migration_status.hpp"
#include "quarloshared/unit_kinds.hpp"

namespace quarloshared {

struct WorkloadStats {
  uint8_t node_index = 0;  // of the node that listed it; never written
  std::string unit_uuid;
  std::string unit_name;
  uint64_t unit_version = 0;  // JSON "version"
  UnitType unit_type = UnitType::None;
  uint64_t instance = 0;
  uint64_t per_cluster_cnt = 0;
  uint64_t per_node_cnt = 0;
  UnitStatus status = UnitStatus::Unknown;
  uint64_t scheduled_at = 0;  // Unix seconds
  std::optional<UnitMigrateStatus> migrate_status;
  std::optional<std::string> description;

  nlohmann::json to_json() const;
  // An entry without a usable /unit_uuid, /instance, /version, /status or
  // /scheduled_at is logged and yields nothing; an unreadable migrate_status
  // is dropped silently.
  static std::optional<WorkloadStats> from_json(uint8_t node_index, const nlohmann::json& v);
  // WorkloadStats { node_index: 0, unit_uuid: "...", ... }
  std::string text() const;
  bool operator==(const WorkloadStats&) const = default;
};

// "{unit_uuid}/{instance}@{version}" for log lines.
std::string workload_label(const WorkloadStats& w);

struct NodeStats {
  std::string node_uuid;
  uint8_t node_index = 0;
  bool is_leader = false;
  uint64_t placement_tag_mask = 0;
  uint64_t cpu_pct = 0;
  uint64_t mem_pct = 0;  // share of memory AVAILABLE
  uint64_t load1_pct = 0;
  uint64_t uptime = 0;
  bool mesh_map_available = false;
  bool maintenance = false;
  std::string version;
  std::vector<WorkloadStats> workloads;

  nlohmann::json to_json() const;
  // Throws vavizeduzi::Error "NodeStats: {pointer} not found". /node_index
  // keeps its low 8 bits; every workload gets that index.
  static NodeStats from_json(const nlohmann::json& v);
  bool operator==(const NodeStats&) const = default;

  // This node's record: CPU use measured over 200 ms, available memory and
  // load per CPU from /proc, seconds since the configuration was loaded, the
  // identity and tags of `cfg`, and the given workloads and flags.
  static boost::asio::awaitable<NodeStats> collect(const ClusterCfg& cfg,
                                                   std::vector<WorkloadStats> workloads,
                                                   bool is_leader, bool mesh_map_available,
                                                   bool maintenance);
};

inline constexpr uint64_t kPlacementMaxCpuPct = 90;
inline constexpr uint64_t kPlacementMinMemPct = 10;
inline constexpr uint64_t kDesiredTagPenalty = 100;

// (instance count, load score); smaller is better in both.
using PlacementScore = std::pair<uint64_t, uint64_t>;

// Nothing when the node may not take the unit (cpu above 90, available
// memory below 10, maintenance, a required tag missing); otherwise the count
// of its workloads plus `assigned` (instances already given to it in this
// pass) and the weighted load with 100 added for a missing desired tag.
std::optional<PlacementScore> placement_score(const NodeStats& node, size_t assigned,
                                              const HubUnit& unit);
std::optional<PlacementScore> placement_score(const NodeStats& node,
                                              const std::vector<RuntimeUnit>& assigned,
                                              const HubUnit& unit);

}  // namespace quarloshared
