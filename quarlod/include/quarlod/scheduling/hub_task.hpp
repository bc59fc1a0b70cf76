#pragma once
// The leader's hub pass: at most once a minute (or at once when asked) the
// leader fetches the cluster's units from the hub, asks every node for its
// statistics, plans the instances, sends removals and schedules, advances a
// live migration and pushes the mesh map. Followers keep no hub data.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/election/cluster_state.hpp"
#include "quarlod/scheduling/placement.hpp"
#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/cluster_settings.hpp"
#include "quarloshared/hub_client_hubtask.hpp"
#include "quarloshared/hub_unit.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {

inline constexpr std::chrono::seconds kHubPassInterval{60};
inline constexpr std::chrono::seconds kHubPollPause{1};
inline constexpr std::chrono::seconds kHubConfigRetryPause{5};
// After a failed unit fetch: without it a hub that fails fast would be asked,
// together with every node, in a tight loop.
inline constexpr std::chrono::seconds kHubUnitsRetryPause{5};
// After a look that threw (out of memory, a fault): the next one starts over.
inline constexpr std::chrono::seconds kHubFailurePause{5};

// What the hub task keeps from one loop turn to the next.
struct HubTaskState {
  ClusterState cluster_state;
  uint8_t own_index = 0;
  vavizeduzi::Clock::MonoTime last_pass_end{};
  std::optional<quarloshared::ClusterRuntimeConfig> runtime_cfg;
  // One full definition per (unit_uuid, version) seen while leader, in the order first seen.
  std::vector<HubUnit> known_units;
  uint64_t device_list_tstamp = 0;
  // Per node index, as of the last mesh-map push: whether the node answered
  // that pass (a map built without a node lacks its instances), and whether
  // the node missed the map (no answer, or the push failed). Empty until the
  // first pass, which takes the maps the nodes hold as current.
  std::vector<bool> mesh_map_answered;
  std::vector<bool> mesh_map_missed;

  // Own index from the configuration; the interval starts now.
  explicit HubTaskState(const quarloshared::ClusterCfg& cfg);

  bool is_leader() const { return cluster_state.leader && *cluster_state.leader == own_index; }
  // A follower keeps no hub data.
  void forget_hub_data();
};

// NotLeader: the node stepped down while the pass asked the nodes and the hub,
// and the pass acted on nothing.
enum class HubPassEnd { Completed, NoRuntimeConfig, UnitsFailed, NotLeader };

// One pass of a leader, from "Running Hub Task" to the mesh-map push. It
// neither waits nor sets the last pass end: the loop does.
boost::asio::awaitable<HubPassEnd> hub_pass(CfgRef cfg, HubTaskState& st);

// The pass's removals and schedules: each workload or instance in order; a
// failure is logged and the list goes on.
boost::asio::awaitable<void> remove_units(CfgRef cfg,
                                          std::vector<quarloshared::WorkloadStats> list);
boost::asio::awaitable<void> schedule_units(CfgRef cfg,
                                            std::vector<quarloshared::RuntimeUnit> list);

// What one look of the loop came to, and the pause before the next look.
// Failed: the look threw.
enum class HubTurn { Follower, Waiting, Completed, NoRuntimeConfig, UnitsFailed, Failed };
std::chrono::seconds hub_pause_after(HubTurn t);

// One look: snapshot the cluster state; a follower forgets its hub data; a
// leader runs a pass when asked or when the interval has run out.
boost::asio::awaitable<HubTurn> hub_turn(CfgRef cfg, HubTaskState& st);

// A look as the task runs it (hub_turn unless a test passes another): no
// failure ends the task, whatever it throws is logged and the look is Failed.
using HubTurnFn = boost::asio::awaitable<HubTurn> (*)(CfgRef, HubTaskState&);
boost::asio::awaitable<HubTurn> guarded_hub_turn(CfgRef cfg, HubTaskState& st,
                                                 HubTurnFn turn = hub_turn);

Task hub_task(CfgRef cfg);

}  // namespace quarlod
