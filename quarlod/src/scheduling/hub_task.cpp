// The leader's hub pass and the loop that runs it: when a pass is due, the pause
// after each outcome, and the removals and schedules it sends.

#include "quarlod/scheduling/hub_task.hpp"

#include <fmt/format.h>

#include "quarlod/node_client/node_req.hpp"
#include "quarlod/scheduling/dyn_units.hpp"
#include "quarlod/scheduling/migration.hpp"
#include "quarlod/tasks/hub_trigger.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/mesh_map.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
using quarloshared::ClusterRuntimeConfig;
using vavizeduzi::Error;
using vavizeduzi::some;

namespace {

// The migration step's requests, sent with the node request client.
class NodeMigrationRequests final : public MigrationRequests {
 public:
  explicit NodeMigrationRequests(CfgRef cfg) : cfg_(std::move(cfg)) {}

  asio::awaitable<uint64_t> free_migration_port(uint8_t node_index) override {
    auto port = co_await node_req_request_free_migration_port(cfg_, node_index);
    co_return port;
  }
  asio::awaitable<void> vm_migration_target(const RuntimeUnit& unit,
                                            const MigrateVirtualMachine& opt) override {
    co_await node_req_request_vm_migration_target(cfg_, unit, opt);
  }
  asio::awaitable<void> vm_migration(const RuntimeUnit& unit,
                                     const MigrateVirtualMachine& opt) override {
    co_await node_req_request_vm_migration(cfg_, unit, opt);
  }
  asio::awaitable<void> vm_unpause(const RuntimeUnit& unit) override {
    co_await node_req_request_vm_unpause(cfg_, unit);
  }
  asio::awaitable<void> remove_units(const std::vector<WorkloadStats>& workloads) override {
    // The qualified name is needed: inside this class, plain remove_units finds the one-argument
    // member and hides the free function. That function logs a vavizeduzi::Error for each workload
    // instead of passing it on, so the migration step does not hear of such a failed removal.
    co_await quarlod::remove_units(cfg_, workloads);
  }

 private:
  CfgRef cfg_;
};

// Due when a node that answered lacks the map or missed the last one, when
// the nodes that answer changed, or when the pass changed what runs.
bool mesh_map_due(const NodeStatsList& stats, const PlacementPlan& plan, HubTaskState& st) {
  // The sizes differ on the first pass and after forget_hub_data(). The record is then seeded from
  // the present answers, so the comparison below sees no change, and a map is due only for a node
  // without one or for a changed plan.
  if (st.mesh_map_answered.size() != stats.size()) {
    st.mesh_map_answered.assign(stats.size(), false);
    for (size_t i = 0; i < stats.size(); ++i) st.mesh_map_answered[i] = stats[i].has_value();
    st.mesh_map_missed.assign(stats.size(), false);
  }
  bool due = !plan.to_schedule.empty() || !plan.to_remove.empty();
  for (size_t i = 0; i < stats.size(); ++i) {
    const bool answered = stats[i].has_value();
    if (answered && !stats[i]->mesh_map_available) due = true;
    // A node that missed the last map keeps an older one for good unless it
    // is sent again; one that came or went changes what the map counts.
    if (answered && st.mesh_map_missed[i]) due = true;
    // The comparison is with the last push, not the last pass. If node 2 falls silent, a map is
    // due once; the push records it as silent, and its return makes a map due again.
    if (answered != st.mesh_map_answered[i]) due = true;
  }
  return due;
}

asio::awaitable<void> push_mesh_map(CfgRef cfg, const NodeStatsList& stats,
                                    const PlacementPlan& plan,
                                    const ClusterRuntimeConfig& runtime_cfg, HubTaskState& st) {
  // A failed build returns before the records below are reset, so a node that missed the last map
  // still counts as missing it in the next pass.
  nlohmann::json map;
  try {
    map = quarloshared::MeshMap::build(*cfg, plan.assignments, runtime_cfg.default_web_access)
              .to_json();
  } catch (const Error& e) {
    QLOG("Could not create mesh map: {}", e.long_text());
    co_return;
  }
  st.mesh_map_answered.assign(stats.size(), false);
  // Every node counts as having missed the map until its own send succeeds. With three nodes, node
  // 1 silent and the send to node 2 failing, answered becomes {true, false, true} and missed
  // {false, true, true}.
  st.mesh_map_missed.assign(stats.size(), true);
  for (size_t i = 0; i < stats.size(); ++i) {
    if (!stats[i]) continue;
    st.mesh_map_answered[i] = true;
    try {
      co_await node_req_push_mesh_map(cfg, static_cast<uint8_t>(i), map);
      st.mesh_map_missed[i] = false;
    } catch (const Error& e) {
      QLOG("Could not send mesh map to node {}: {}", i, e.long_text());
    }
  }
}

bool every_node_answered(const NodeStatsList& stats) {
  for (const auto& s : stats) {
    if (!s) return false;
  }
  return true;
}

}  // namespace

// Starting the interval at construction makes a new leader's first timed pass wait for
// kHubPassInterval, unless a run-soon request comes earlier.
HubTaskState::HubTaskState(const quarloshared::ClusterCfg& cfg)
    : own_index(cfg.local_node.index), last_pass_end(vavizeduzi::clock().mono_now()) {}

// Drops what was learned from the hub and the nodes while leading, so that a later term fetches it
// afresh instead of planning from old data. The time of the last pass is kept.
void HubTaskState::forget_hub_data() {
  known_units.clear();
  device_list_tstamp = 0;
  mesh_map_answered.clear();
  mesh_map_missed.clear();
  runtime_cfg.reset();
}

// Gathers statistics and units, plans, and only then acts. The caller must have refreshed
// st.cluster_state, since the grace period is counted from its leader_since_ns. Failures not
// caught here reach guarded_hub_turn.
asio::awaitable<HubPassEnd> hub_pass(CfgRef cfg, HubTaskState& st) {
  QLOG("Running Hub Task");
  // A loaded configuration is reused by later passes until forget_hub_data() clears it; a failed
  // load stores nothing, so the next pass tries again.
  if (!st.runtime_cfg) {
    auto rc = co_await quarloshared::fetch_cluster_runtime_config(cfg);
    if (!rc) {
      QLOG("Could not load ClusterRuntimeConfig - check if web access ports are properly defined");
      co_return HubPassEnd::NoRuntimeConfig;
    }
    st.runtime_cfg = std::move(rc);
  }
  const ClusterRuntimeConfig& runtime_cfg = *st.runtime_cfg;

  // Entry i is node i's: statistics naming another index are refused when read.
  NodeStatsList stats = co_await get_all_node_stats(cfg);

  quarloshared::ClusterUnits fetched;
  try {
    fetched = co_await quarloshared::fetch_cluster_units(cfg, stats, st.known_units,
                                                         st.device_list_tstamp);
  } catch (const Error& e) {
    QLOG("Could not fetch workload units from hub, due to: {}", some(e.long_text()));
    co_return HubPassEnd::UnitsFailed;
  }
  // Without a device list the old timestamp stays, and the next fetch asks with it again.
  if (fetched.info.devices) {
    st.device_list_tstamp = fetched.info.device_list_tstamp;
    QLOG("Synced {} cluster device(s), tstamp={}", fetched.info.devices->size(),
         st.device_list_tstamp);
  }

  std::vector<HubUnit> units = std::move(fetched.units);
  const auto leader_since = static_cast<uint64_t>(st.cluster_state.leader_since_ns / kNanosPerSec);
  // This must come before planning: it adds the stored dynamic units to the pass's list and brings
  // the known list up to date, and plan_instances reads both.
  const bool in_grace =
      co_await dyn_units_step(dyn_unit_store(), leader_since, units, st.known_units);

  PlacementPlan plan;
  {
    // The inner block releases the lock as soon as the plan is made, so it is not held during the
    // node requests that follow.
    auto& shared = unit_version_seen();
    auto g = co_await shared.mutex.lock();
    plan = plan_instances(stats, units, st.known_units, runtime_cfg, shared.seen);
  }
  // The dynamic units are not in this pass's list yet: their workloads stay.
  if (in_grace) plan.to_remove = collect_non_dyn_workloads(plan.to_remove);

  // Asking the nodes and the hub can take many seconds, long enough for this
  // node to lose its lease and another to be elected: only a leader acts.
  const ClusterState latest = co_await ClusterState::snapshot();
  // No removal or schedule has been sent up to this point, so leaving here drops the plan without
  // effect on the nodes.
  if (!latest.leader || *latest.leader != st.own_index) co_return HubPassEnd::NotLeader;

  if (fetched.info.should_reboot && every_node_answered(stats))
    co_await set_rolling_reboot_requested(true);

  co_await remove_units(cfg, plan.to_remove);
  co_await schedule_units(cfg, plan.to_schedule);

  // The migration step takes this object by reference; it lives in this coroutine's frame and so
  // outlasts the await.
  NodeMigrationRequests requests(cfg);
  co_await vm_migration_step(*cfg, stats, st.known_units, runtime_cfg, plan, requests);

  if (mesh_map_due(stats, plan, st)) co_await push_mesh_map(cfg, stats, plan, runtime_cfg, st);
  co_return HubPassEnd::Completed;
}

// The list is taken by value so that it lives in the coroutine's frame across the awaits. An Error
// is caught per workload, so one failed request does not stop the others.
asio::awaitable<void> remove_units(CfgRef cfg, std::vector<quarloshared::WorkloadStats> list) {
  for (const auto& w : list) {
    try {
      co_await node_req_remove_unit(cfg, w);
    } catch (const Error& e) {
      QLOG("Couldn't remove unit {} on node {}: {}", quarloshared::workload_label(w), w.node_index,
           some(e.long_text()));
    }
  }
}

asio::awaitable<void> schedule_units(CfgRef cfg, std::vector<quarloshared::RuntimeUnit> list) {
  for (const auto& ru : list) {
    const std::string name = quarloshared::workload_instance_name(ru);
    QLOG("Schedule unit {} on node {}", name, ru.node_index);
    try {
      co_await node_req_schedule_unit(cfg, ru);
    } catch (const Error& e) {
      QLOG("Couldn't schedule unit {} on node {}: {}", name, ru.node_index, some(e.long_text()));
    }
  }
}

std::chrono::seconds hub_pause_after(HubTurn t) {
  switch (t) {
    case HubTurn::Completed:
      // No pause: the loop takes its next turn at once, and that turn normally finds the interval
      // not yet over and returns Waiting, which brings the poll pause.
      return std::chrono::seconds(0);
    case HubTurn::NoRuntimeConfig:
      return kHubConfigRetryPause;
    case HubTurn::UnitsFailed:
      return kHubUnitsRetryPause;
    case HubTurn::Failed:
      return kHubFailurePause;
    case HubTurn::Follower:
    case HubTurn::Waiting:
      break;
  }
  return kHubPollPause;
}

// Takes a fresh view of the cluster each turn, and runs a pass only as leader, when one was
// requested or the interval has passed.
asio::awaitable<HubTurn> hub_turn(CfgRef cfg, HubTaskState& st) {
  st.cluster_state = co_await ClusterState::snapshot();
  if (!st.is_leader()) {
    // The run-soon flag stays set: a new leader honours it at once.
    st.forget_hub_data();
    co_return HubTurn::Follower;
  }
  if (co_await hub_run_soon_requested()) {
    QLOG("Running Soon Requested");
    // Cleared before the pass, so a request that arrives while the pass runs stays set and starts
    // another one.
    co_await clear_hub_run_soon();
  } else if (vavizeduzi::clock().mono_now() - st.last_pass_end < kHubPassInterval) {
    co_return HubTurn::Waiting;
  }
  const HubPassEnd end = co_await hub_pass(cfg, st);
  switch (end) {
    case HubPassEnd::Completed:
      // The interval counts from the end of a completed pass. Other outcomes leave the time alone,
      // so a timed pass that failed is due again right after its retry pause.
      st.last_pass_end = vavizeduzi::clock().mono_now();
      co_return HubTurn::Completed;
    case HubPassEnd::NoRuntimeConfig:
      co_return HubTurn::NoRuntimeConfig;
    case HubPassEnd::NotLeader:
      // Leadership was lost during the pass, so the state is dropped just as for a node that
      // starts its turn as a follower.
      st.forget_hub_data();
      co_return HubTurn::Follower;
    case HubPassEnd::UnitsFailed:
      break;
  }
  co_return HubTurn::UnitsFailed;
}

// Turns any exception into HubTurn::Failed, so that one bad turn cannot end the loop in hub_task.
// Changes the turn made to st before it threw remain.
asio::awaitable<HubTurn> guarded_hub_turn(CfgRef cfg, HubTaskState& st, HubTurnFn turn) {
  std::string failure;
  try {
    const HubTurn t = co_await turn(cfg, st);
    co_return t;
  } catch (const Error& e) {
    failure = e.long_text();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  QLOG("Hub task failed, trying again: {}", failure);
  co_return HubTurn::Failed;
}

Task hub_task(CfgRef cfg) {
  // The state lives as long as the loop, which is how known units, map records and the last pass
  // time carry over from turn to turn.
  HubTaskState st(*cfg);
  for (;;) {
    const HubTurn turn = co_await guarded_hub_turn(cfg, st);
    const auto pause = hub_pause_after(turn);
    if (pause.count() > 0) co_await quarloshared::sleep_for(pause);
  }
}

}  // namespace quarlod
