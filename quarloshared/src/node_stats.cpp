// Node statistics to and from JSON, and the leader's score for one more instance,
// with saturating arithmetic.

#include "quarloshared/node_stats.hpp"

#include <cstdint>

#include "vavizeduzi/json_util.hpp"

namespace quarloshared {

using nlohmann::json;

// Carries node statistics to and from JSON and rates a node as the place for one more unit. Rating
// first rules out unsuitable nodes, then combines CPU, used memory and load, weighted by the
// unit's own multipliers, into a score where lower is better. The arithmetic saturates, and the
// result pairs the score with the node's workload count.
json NodeStats::to_json() const {
  json list = json::array();
  for (const auto& w : workloads) list.push_back(w.to_json());
  return json{{"node_uuid", node_uuid},
              {"node_index", node_index},
              {"is_leader", is_leader},
              {"placement_tag_mask", placement_tag_mask},
              {"cpu_pct", cpu_pct},
              {"mem_pct", mem_pct},
              {"load1_pct", load1_pct},
              {"uptime", uptime},
              {"mesh_map_available", mesh_map_available},
              {"maintenance", maintenance},
              {"version", version},
              {"workloads", std::move(list)}};
}

NodeStats NodeStats::from_json(const json& v) {
  constexpr std::string_view ctx = "NodeStats";
  NodeStats s;
  s.node_uuid = vavizeduzi::json_get_string(v, "/node_uuid", ctx);
  s.node_index = vavizeduzi::json_get_u8(v, "/node_index", ctx);
  s.is_leader = vavizeduzi::json_get_bool(v, "/is_leader", ctx);
  s.placement_tag_mask = vavizeduzi::json_get_u64(v, "/placement_tag_mask", ctx);
  s.cpu_pct = vavizeduzi::json_get_u64(v, "/cpu_pct", ctx);
  s.mem_pct = vavizeduzi::json_get_u64(v, "/mem_pct", ctx);
  s.load1_pct = vavizeduzi::json_get_u64(v, "/load1_pct", ctx);
  s.uptime = vavizeduzi::json_get_u64(v, "/uptime", ctx);
  s.mesh_map_available = vavizeduzi::json_get_bool(v, "/mesh_map_available", ctx);
  s.maintenance = vavizeduzi::json_get_bool(v, "/maintenance", ctx);
  s.version = vavizeduzi::json_get_string(v, "/version", ctx);
  if (v.is_object()) {
    // A missing or non-array list leaves the workloads empty instead of failing the whole record.
    if (auto it = v.find("workloads"); it != v.end() && it->is_array()) {
      for (const auto& item : *it) {
        // Needs s.node_index already read above. Items that yield no value are skipped, so the
        // list may end up shorter than the input.
        if (auto w = WorkloadStats::from_json(s.node_index, item))
          s.workloads.push_back(std::move(*w));
      }
    }
  }
  return s;
}

namespace {

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

std::optional<PlacementScore> placement_score(const NodeStats& node, size_t assigned,
                                              const HubUnit& unit) {
  // The mask test finds required tags the node lacks: required 0b0110 against a node's 0b0010
  // leaves 0b0100, so the node is refused. The CPU and memory limits themselves still pass.
  if (node.cpu_pct > kPlacementMaxCpuPct || node.mem_pct < kPlacementMinMemPct ||
      node.maintenance || (unit.required_placement_tags & ~node.placement_tag_mask) != 0) {
    return std::nullopt;
  }
  // Units assigned but perhaps not yet running are added to the reported workloads.
  uint64_t count = static_cast<uint64_t>(assigned) + node.workloads.size();
  // mem_pct is the available share, so 30 means 70 used. Above 100 the unsigned subtraction would
  // wrap, hence the clamp to 0.
  uint64_t mem_used = node.mem_pct > 100 ? 0 : 100 - node.mem_pct;
  // Peers report their own figures: saturate, so a huge load ranks last
  // instead of wrapping round to a small score.
  uint64_t score =
      sat_add(sat_add(sat_mul(node.cpu_pct, unit.cpu_mul), sat_mul(mem_used, unit.mem_mul)),
              sat_mul(node.load1_pct, unit.load1_mul));
  // Missing desired tags make a node less attractive without ruling it out; the penalty is added
  // once, however many are missing.
  if ((unit.desired_placement_tags & ~node.placement_tag_mask) != 0)
    score = sat_add(score, kDesiredTagPenalty);
  return PlacementScore{count, score};
}

// Only the number of assigned units matters, not what they are.
std::optional<PlacementScore> placement_score(const NodeStats& node,
                                              const std::vector<RuntimeUnit>& assigned,
                                              const HubUnit& unit) {
  return placement_score(node, assigned.size(), unit);
}

}  // namespace quarloshared
