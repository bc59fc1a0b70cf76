// The node's own commands of the node API: its workloads, the dynamic units, the
// control read-outs, its statistics and the mesh map.

#include "quarlod/node_api/node_commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "quarlod/election/leadership.hpp"
#include "quarlod/node_client/node_req.hpp"
#include "quarlod/scheduling/dyn_units.hpp"
#include "quarloshared/async_sync.hpp"
#include "quarloshared/cluster_helpers.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/dyn_unit_type.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/file_util.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarlod {

namespace asio = boost::asio;
using nlohmann::json;
using quarloshared::HubUnit;
using quarloshared::NodeStats;
using quarloshared::RuntimeUnit;
using quarloshared::UnitType;
using quarloshared::WorkloadStats;
using vavizeduzi::DynUnitType;
using vavizeduzi::Error;

namespace {

// A function-local static, built on first use, so cmd_request_maintenance and maintenance_flag_get
// share one flag for the whole process. Atomic because a request may set it while another thread
// reads it.
std::atomic<bool>& maintenance_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Copies the member out, and gives null both for an absent key and for a body that is no object.
// The from_json callers can therefore hand on the result without checking the body first.
json member_or_null(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// Passed by name to debug_opt in cmd_remove_unit as the way to print a present number.
std::string u64_text(uint64_t v) {
  return std::to_string(v);
}

// Reads the kind of managed workload that a body names. The result's value() is the key under
// which the dynamic-unit store keeps that kind's units.
DynUnitType managed_workload(const json& body, std::string_view context) {
  auto uuid = vavizeduzi::json_get_string(body, "/managed_workload_uuid", context);
  return DynUnitType::from_uuid(uuid);
}

// Shared by the two schedule commands, which differ in the number they pass: 3 for a virtual
// machine, 2 for a container. The body is held by reference across the await, so a caller must
// await this at once, as both do, and not keep the coroutine for later.
asio::awaitable<json> cmd_schedule_dyn(const json& body, const char* context, uint64_t type) {
  DynUnitType kind = managed_workload(body, context);
  std::function<json()> details = default_vm_details;
  std::string uuid = co_await schedule_unit_by_type(dyn_unit_store(), kind, type, details);
  co_return json{{"uuid", uuid}};
}

// One item of a sync request after checking. Type 0 stands for any number outside 1 to 3.
struct ListedDynUnit {
  std::string uuid;
  uint64_t type = 0;
};

}  // namespace

// ---- workload commands ----

asio::awaitable<json> cmd_schedule_unit(const json& body, uint8_t caller, CfgRef cfg,
                                        const NodeApiDeps& deps) {
  // The slot is tested before the body is read, so a node API without workloads gives the same
  // refusal for good and bad bodies alike.
  const auto& slots = deps.workloads;
  if (!slots.add) throw Error("Not Yet Implemented: schedule_unit");
  // An optional declared outside the try lets the unit be parsed inside it and used after it. The
  // add call stays out of the handler's reach, so its own errors go to the caller unchanged
  // instead of being reported as a parse failure.
  std::optional<RuntimeUnit> unit;
  try {
    unit = RuntimeUnit::from_json(member_or_null(body, "unit"));
  } catch (const Error& e) {
    // The parse error's long form goes to the log alone; the caller gets the fixed text thrown
    // below.
    QLOG("Could not schedule unit on {}, could not get RuntimeUnit: {}", caller,
         vavizeduzi::some(e.long_text()));
    throw Error("Unable to schedule unit");
  }
  co_await slots.add(std::move(*unit));
  co_return json::object();
}

asio::awaitable<json> cmd_remove_unit(const json& body, uint8_t caller, CfgRef cfg,
                                      const NodeApiDeps& deps) {
  const auto& slots = deps.workloads;
  if (!slots.request_remove) throw Error("Not Yet Implemented: remove_unit");
  auto uuid = vavizeduzi::json_get_opt_string(body, "/unit_uuid");
  auto version = vavizeduzi::json_get_opt_u64(body, "/unit_version");
  auto instance = vavizeduzi::json_get_opt_u64(body, "/instance");
  // All three parts are needed to name one instance. The test is for presence, so instance 0 is a
  // valid value and passes.
  if (!uuid || !version || !instance) {
    QLOG("Could not read unit uuid and version {}@{} / {} from {}", vavizeduzi::debug_opt_str(uuid),
         vavizeduzi::debug_opt(instance, u64_text), vavizeduzi::debug_opt(version, u64_text),
         caller);
    throw Error("Unable to read unit");
  }
  // The instance comes before the version here, unlike the order in which the body's fields are
  // read. Both are plain integers, so swapping them would compile and name another instance.
  std::string name = quarloshared::workload_instance_name_of(*uuid, *instance, *version);
  // A removal is idempotent: the leader may ask again for an instance that has
  // already ended. The table logs an unknown name itself.
  try {
    co_await slots.request_remove(std::move(name));
  } catch (const Error&) {
  }
  co_return json::object();
}

// Sets the flag and starts nothing else. The effect comes through the statistics:
// cmd_get_node_stats reports the flag, and the placement pass then plans no per-node instances on
// this node and skips cluster instances reported from it. Asking twice changes nothing.
asio::awaitable<json> cmd_request_maintenance(const json&, uint8_t, CfgRef) {
  maintenance_flag().store(true);
  co_return json::object();
}

asio::awaitable<json> cmd_request_reboot(const json&, uint8_t caller, CfgRef cfg) {
  const auto since = vavizeduzi::clock().wall_now().time_since_epoch();
  // Split into whole seconds and the rest: 5'000'000'042 ns gives 5 and 42. The count must be in
  // nanoseconds whatever the clock's own tick is, hence the cast.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::string text = reboot_request_text(ns / 1'000'000'000, ns % 1'000'000'000, caller);
  const std::string path = quarloshared::start_update_path(cfg->instance);
  static std::mutex write_mu;  // two writes of one file must not overlap
  // Path and text are captured by reference; they live in this coroutine's frame, which has to
  // stay until the write is done. The mutex is locked inside the blocking work, so the coroutine
  // never suspends while holding it.
  auto write = [&path, &text] {
    std::lock_guard lk(write_mu);
    vavizeduzi::write_file_atomic(path, text);
  };
  co_await quarloshared::run_blocking(write);
  co_return json{{"request_written", text}};
}

// ---- dynamic-unit commands ----

asio::awaitable<json> cmd_schedule_dyn_vm_unit(const json& body, uint8_t, CfgRef) {
  json out = co_await cmd_schedule_dyn(body, "schedule_dyn_vm_unit", 3);
  co_return out;
}

asio::awaitable<json> cmd_schedule_dyn_container_unit(const json& body, uint8_t, CfgRef) {
  json out = co_await cmd_schedule_dyn(body, "schedule_dyn_container_unit", 2);
  co_return out;
}

// Lists the units held for one kind. A kind without an entry gives an empty array, not an error.
asio::awaitable<json> cmd_get_all_dynamic_units(const json& body, uint8_t, CfgRef) {
  DynUnitType kind = managed_workload(body, "get_all_dynamic_units");
  auto& store = dyn_unit_store();
  json units = json::array();
  {
    auto g = co_await store.mutex.lock();
    // Looked up with find, since operator[] would add an entry for each kind that somebody merely
    // asks about.
    auto it = store.entries.find(kind.value());
    if (it != store.entries.end()) {
      for (const auto& u : it->second.units) units.push_back(u.serialize());
    }
  }
  co_return json{{"units", std::move(units)}};
}

// Makes the store's units of one kind match the given list. With A and B held and B, C, C listed
// as type 3, A is dropped, B is kept as it stands and C is added once. An empty list drops them
// all.
asio::awaitable<json> cmd_sync_dyn_units(const json& body, uint8_t, CfgRef) {
  DynUnitType kind = managed_workload(body, "sync_dyn_units");
  // Must come before the subscript: on a const json, operator[] with a missing key is undefined
  // behaviour, not an exception.
  if (!body.contains("dyn_units")) throw Error("No unit array provided on trying to sync units");
  const json& list = body["dyn_units"];
  if (!list.is_array()) throw Error("Invalid unit array on trying to sync units");
  // The whole list is read and checked before the lock is taken, so a malformed item in any
  // position leaves the store as it was.
  std::vector<ListedDynUnit> listed;
  for (const auto& item : list) {
    ListedDynUnit l;
    l.uuid = vavizeduzi::json_get_string(item, "/dyn_unit_uuid", "sync_dyn_unit");
    l.type = vavizeduzi::json_get_u64(item, "/dyn_unit_type", "sync_dyn_unit");
    // Type 7, for example, becomes 0 and is refused further down, but just for a unit that has to
    // be added; the type of a unit already held is not looked at.
    if (l.type < 1 || l.type > 3) l.type = 0;
    // The UUID names the unit's directories and containers: refuse it before anything changes.
    if (!quarloshared::valid_unit_uuid_text(l.uuid)) {
      throw Error(fmt::format("Invalid dynamic unit uuid {}", vavizeduzi::debug_str(l.uuid)));
    }
    listed.push_back(std::move(l));
  }
  const std::string name = DynUnitType::describe(kind).name;

  auto& store = dyn_unit_store();
  // Held to the end of the coroutine. Nothing below awaits, so dropping and adding appear to other
  // holders of the mutex as one step.
  auto g = co_await store.mutex.lock();
  // Creates the entry when this kind has none yet.
  DynUnitEntry& entry = store.entries[kind.value()];
  entry.updated_at = vavizeduzi::time_util::unix_now_secs();
  std::erase_if(entry.units, [&](const HubUnit& u) {
    return std::none_of(listed.begin(), listed.end(),
                        [&](const ListedDynUnit& l) { return l.uuid == u.unit_uuid; });
  });
  for (const auto& l : listed) {
    // Searches the growing list, not the one from before the loop, so a UUID listed twice finds
    // its first copy and is not added again.
    const bool present = std::any_of(entry.units.begin(), entry.units.end(),
                                     [&](const HubUnit& u) { return u.unit_uuid == l.uuid; });
    if (present) continue;
    if (l.type == 3) {
      entry.units.push_back(
          HubUnit::new_dynamic(l.uuid, name, UnitType::VirtualMachine, 1, default_vm_details()));
    } else if (l.type == 2) {
      throw Error("Not implemented yet");
    } else {
      throw Error("Unsupported unit type");
    }
  }
  QLOG("{} unit(s) is synced from the the managed workload: {}", listed.size(), name);
  co_return json::object();
}

// Drops one unit from the store. An unknown unit is no error and gets the same empty reply, so a
// repeated request does no harm; the entry's time is renewed in either case.
asio::awaitable<json> cmd_remove_dyn_unit(const json& body, uint8_t, CfgRef) {
  auto kind_uuid = vavizeduzi::json_get_string(body, "/managed_workload_uuid", "remove_dyn_unit");
  auto unit_uuid = vavizeduzi::json_get_string(body, "/dyn_unit_uuid", "remove_dyn_unit");
  DynUnitType kind = DynUnitType::from_uuid(kind_uuid);
  auto& store = dyn_unit_store();
  auto g = co_await store.mutex.lock();
  DynUnitEntry& entry = store.entries[kind.value()];
  entry.updated_at = vavizeduzi::time_util::unix_now_secs();
  auto it = std::find_if(entry.units.begin(), entry.units.end(),
                         [&](const HubUnit& u) { return u.unit_uuid == unit_uuid; });
  if (it != entry.units.end()) {
    // Logged before the erase, which invalidates the iterator.
    QLOG("Removed dynamic unit {} from managed workload {}", it->unit_uuid, it->unit_name);
    entry.units.erase(it);
  }
  co_return json::object();
}

// ---- control commands ----

asio::awaitable<json> cmd_c_get_units(const json&, uint8_t, CfgRef cfg) {
  auto redirect = co_await ctl_require_leader(cfg);
  if (redirect) co_return std::move(*redirect);
  auto all = co_await get_all_node_stats(cfg);
  json nodes = json::array();
  for (const auto& s : all) {
    if (!s) {
      // The null keeps later nodes in place: if node 1 of 3 fails, node 2 is still at position 2.
      nodes.push_back(nullptr);
      continue;
    }
    json units = json::array();
    for (const auto& w : s->workloads) {
      units.push_back({{"unit_uuid", w.unit_uuid},
                       {"unit_name", w.unit_name},
                       {"unit_version", w.unit_version},
                       {"description", w.description ? json(*w.description) : json(nullptr)},
                       {"instance", w.instance},
                       {"status", static_cast<uint64_t>(w.status)}});
    }
    nodes.push_back({{"node_index", s->node_index}, {"units", std::move(units)}});
  }
  co_return json{{"nodes", std::move(nodes)}};
}

// Follows the same leader check and null rule as cmd_c_get_units, but returns each node's full
// statistics.
asio::awaitable<json> cmd_c_get_nodes(const json&, uint8_t, CfgRef cfg) {
  auto redirect = co_await ctl_require_leader(cfg);
  if (redirect) co_return std::move(*redirect);
  auto all = co_await get_all_node_stats(cfg);
  json nodes = json::array();
  for (const auto& s : all) nodes.push_back(s ? s->to_json() : json(nullptr));
  co_return json{{"nodes", std::move(nodes)}};
}

// ---- statistics and mesh-map commands ----

asio::awaitable<json> cmd_ver(const json&, uint8_t caller, CfgRef cfg) {
  auto st = co_await cluster_state_copy();
  const u128 elapsed = st->elapsed();
  // After a clock step back the figure exceeds 64 bits: report the largest one.
  const uint64_t shown = elapsed > std::numeric_limits<uint64_t>::max()
                             ? std::numeric_limits<uint64_t>::max()
                             : static_cast<uint64_t>(elapsed);
  co_return json{{"version", cfg->version}, {"last_seen_leader", shown}, {"hello", caller}};
}

asio::awaitable<json> cmd_get_node_stats(const json&, uint8_t, CfgRef cfg,
                                         const NodeApiDeps& deps) {
  const uint8_t own = cfg->local_node.index;
  std::vector<WorkloadStats> workloads;
  // Without a stats slot the list stays empty and the rest of the statistics is still reported.
  if (const auto& slots = deps.workloads; slots.stats) workloads = co_await slots.stats(own);
  const bool maintenance = maintenance_flag_get();
  // Called without a test, unlike the workload slots: the mesh-map slots must be filled, for which
  // mesh_map_kept_in_memory will do.
  const bool mesh = co_await deps.mesh_map.available();
  // Copied after the other awaits, so the leader flag reflects the state close to the moment of
  // collection.
  auto st = co_await cluster_state_copy();
  const bool leader = records_self_as_leader(*st, own);
  NodeStats stats =
      co_await NodeStats::collect(*cfg, std::move(workloads), leader, mesh, maintenance);
  co_return json{{"stats", stats.to_json()}};
}

// Answers with an error object instead of throwing, both when the slot is empty and when it fails.
// The cause is written to the log and kept out of the reply.
asio::awaitable<json> cmd_get_system_info(const json&, uint8_t, CfgRef, const NodeApiDeps& deps) {
  const auto& slot = deps.system_info;
  std::string failure = "system snapshot not available";
  if (slot) {
    try {
      json info = co_await slot();
      co_return info;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  QLOG("SystemInfo::gather() failed: {}", failure);
  co_return json{{"error", "Failed to gather system info"}};
}

asio::awaitable<json> cmd_push_mesh_map(const json& body, uint8_t, CfgRef cfg,
                                        const NodeApiDeps& deps) {
  // A body without the member passes null to from_json. The map is parsed completely before the
  // store slot is called, so a parse failure leaves the held map alone.
  auto map = quarloshared::MeshMap::from_json(member_or_null(body, "mesh_map"));
  co_await deps.mesh_map.store(std::move(map), cfg);
  co_return json::object();
}

bool maintenance_flag_get() {
  return maintenance_flag().load();
}

// Doubled braces print as single ones. For 5, 42 and caller 2 the text reads "Reboot requested at
// SystemTime { tv_sec: 5, tv_nsec: 42 } by 2"; fmt prints a uint8_t as a number, not as a
// character.
std::string reboot_request_text(int64_t sec, int64_t nsec, uint8_t caller) {
  return fmt::format("Reboot requested at SystemTime {{ tv_sec: {}, tv_nsec: {} }} by {}", sec,
                     nsec, caller);
}

// Used both when a unit is scheduled and when cmd_sync_dyn_units adds one, so both ways start from
// the same image and size.
json default_vm_details() {
  quarloshared::HubUnitVirualMachine vm;
  vm.image = kDefaultDynVmImage;
  vm.sha256sum = kDefaultDynVmSha256;
  vm.memory_gb = 1;
  vm.vcpus = 1;
  vm.upgrade_strategy = 0;
  return vm.serialize();
}

// An empty result means this node records itself as leader and the command may go on. Otherwise
// the value is the finished reply: {"_redir": 2} when node 2 is a freshly seen leader, {"_redir":
// null} when none is known.
asio::awaitable<std::optional<json>> ctl_require_leader(CfgRef cfg) {
  auto st = co_await cluster_state_copy();
  if (records_self_as_leader(*st, cfg->local_node.index)) co_return std::nullopt;
  auto fresh = st->leader_fresh();
  co_return json{{"_redir", fresh ? json(*fresh) : json(nullptr)}};
}

}  // namespace quarlod
