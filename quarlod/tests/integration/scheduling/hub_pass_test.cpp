// The leader's hub pass against the test hub and three fake nodes, in test
// time: every pass is one call, the clock moves only when a test moves it.

#include "quarlod/scheduling/hub_task.hpp"

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlod/scheduling/dyn_units.hpp"
#include "quarlod/tasks/hub_trigger.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/test_hub.hpp"
#include "vavizeduzi/clock.hpp"

namespace quarlod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarloshared::MigrationRamStats;
using quarloshared::MigrationStatus;
using quarloshared::NodeStats;
using quarloshared::UnitMigrateStatus;
using quarloshared::UnitStatus;
using quarloshared::UnitType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeNode;
using testkit::TestHub;
using Strings = std::vector<std::string>;

// The uuids must keep their form: one unit whose unit_uuid is some other text makes the whole unit
// list fail, as the fetch failure test shows with bad_uuid.
constexpr const char* kCluster = "7d3c1e8a-5b2f-4c1d-9e0a-6f4b3c2d1e0f";
constexpr const char* kA = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e000a";  // cluster unit with web access
constexpr const char* kB = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e000b";  // node unit
constexpr const char* kG = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e000c";  // gone from the hub
constexpr const char* kV = "0a6c1f52-51a4-4c8e-9f41-2f0a7c1e000d";  // virtual machine

// The index becomes the last digit of the uuid, so it must stay between 0 and 9: with 10 the last
// group would have 13 digits instead of 12.
std::string node_uuid(size_t i) {
  return fmt::format("9b8e7d6c-5a4b-4c3d-8e2f-1a0b9c8d7e6{}", i);
}

// A unit as the hub lists it. Callers ask for instances through one of the two counts and leave
// the other 0; tests that only need the unit to be listed pass 0 for both.
json hub_unit(const char* uuid, uint64_t version, uint64_t per_cluster, uint64_t per_node,
              UnitType type = UnitType::Container) {
  return {{"unit_uuid", uuid},
          {"unit_name", "u"},
          {"unit_version", version},
          {"unit_type", uint64_t(type)},
          {"per_cluster_cnt", per_cluster},
          {"per_node_cnt", per_node},
          {"details", {{"provision_mode", 2}}}};
}

// Two instances in the cluster on nodes that carry tag 1. report() gives that tag to nodes 1 and
// 2, so node 0 must not get an instance. The web access block is what gives the unit its entry in
// the mesh map.
json web_unit(uint64_t version) {
  json u = hub_unit(kA, version, 2, 0);
  u["required_placement_tags"] = 1;
  u["web_access"] = {{"hostname", "a.example"},
                     {"node_balancing", true},
                     {"allow_http", false},
                     {"internal_port", 8080}};
  return u;
}

// A running workload as a node reports it. It counts as the hub's unit when uuid and version
// agree; scheduled_at is set apart from its default only where two copies of one instance are told
// apart.
WorkloadStats wl(const char* uuid, uint64_t instance, uint64_t version, uint64_t scheduled_at = 100,
                 UnitType type = UnitType::Container) {
  WorkloadStats w;
  w.unit_uuid = uuid;
  w.unit_name = "u";
  w.unit_type = type;
  w.instance = instance;
  w.unit_version = version;
  w.status = UnitStatus::Running;
  w.scheduled_at = scheduled_at;
  return w;
}

// Short names of the test's units in the request lists.
std::string label(const std::string& uuid) {
  // The uuid of a dynamic unit is made at run time and can't stand in the map, so it is known by
  // its "dyn-" prefix. Any other unknown uuid passes through unchanged and shows up in the failure
  // text.
  static const std::map<std::string, std::string> names{{kA, "A"}, {kB, "B"}, {kG, "G"}, {kV, "V"}};
  auto it = names.find(uuid);
  return it == names.end() ? (uuid.rfind("dyn-", 0) == 0 ? "dyn" : uuid) : it->second;
}

// A fake node's requests in short form.
Strings sent(const FakeNode& n) {
  // The order is that of the node's own requests, so a list such as "stats", "schedule_unit
  // B-i1000v1@0", "mesh" also checks that the map goes out after the schedule.
  Strings out;
  for (const auto& r : n.requests()) {
    const json& b = r.body;
    if (r.command == "get_node_stats") {
      out.push_back("stats");
    } else if (r.command == "schedule_unit" || r.command == "request_vm_migration_target" ||
               r.command == "request_vm_migration" || r.command == "request_vm_unpause") {
      // at() throws when a field is absent, so a request with an incomplete unit fails the test
      // instead of giving a shortened text. Instance 1000 of B in version 1 for node 0 reads
      // "B-i1000v1@0".
      const json& u = b.at("unit");
      std::string s = fmt::format(
          "{} {}-i{}v{}@{}", r.command, label(u.at("unit_uuid")), u.at("instance").get<uint64_t>(),
          u.at("unit_version").get<uint64_t>(), u.at("node_index").get<int>());
      // Only migration requests carry this part; a move from node 0 to node 1 adds " 0->1 port
      // 4444".
      if (b.contains("migrate_opt")) {
        const json& o = b.at("migrate_opt");
        s += fmt::format(" {}->{} port {}", o.at("from_node_idx").get<int>(),
                         o.at("to_node_idx").get<int>(), o.at("target_port").get<uint64_t>());
      }
      out.push_back(s);
    } else if (r.command == "remove_unit") {
      // A removal names no target node in this text. Which node was told follows from whose list
      // the text is in, which matters when source and destination of a migration have the same
      // instance.
      out.push_back(fmt::format("remove {}-i{}v{}", label(b.at("unit_uuid")),
                                b.at("instance").get<uint64_t>(),
                                b.at("unit_version").get<uint64_t>()));
    } else if (r.command == "push_mesh_map") {
      out.push_back("mesh");
    } else {
      // Other commands keep their full name, so an unexpected request still appears in the list
      // and breaks the exact comparison.
      out.push_back(r.command);
    }
  }
  return out;
}

// The logged messages, without prefixes and source locations.
Strings messages(const std::string& out) {
  Strings lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("]: ");
    // Lines without the log prefix are dropped, which includes the later lines of a message that
    // spans several. The first "]: " ends the prefix, so a message that contains the same
    // characters stays whole.
    if (line.find(" [quar") == std::string::npos || at == std::string::npos) continue;
    lines.push_back(line.substr(at + 3));
  }
  return lines;
}

// The state of the hub task is real; the hub and the three nodes are scripted. A test sets the
// replies, runs a pass and compares the requests each node received. st lives as long as the test,
// so each pass builds on what the passes before it left there.
class HubPass : public ::testing::Test {
 protected:
  // Starts each test with node 0 leading, an empty unit list and three idle nodes. no_proxy is set
  // before anything is sent, so that a proxy from the environment does not come between the task
  // and the fakes.
  HubPass() {
    ::setenv("no_proxy", "*", 1);
    auto c = std::make_shared<quarloshared::ClusterCfg>();
    c->cluster_uuid = kCluster;
    c->hub = hub.http_url();
    for (size_t i = 0; i < 3; ++i) {
      // The fake must exist before its address is written to the configuration, since the endpoint
      // is asked from the running object.
      nodes.push_back(std::make_unique<FakeNode>());
      quarloshared::ClusterNodeAddrs a;
      a.index = static_cast<uint8_t>(i);
      a.node_uuid = node_uuid(i);
      a.backend_ips.push_back(nodes.back()->endpoint());
      c->nodes.push_back(a);
    }
    // The leader is node 0, and it is also one of the fakes: it gets its own statistics, schedule
    // and map requests like the other two, and its uuid is the sender in what the hub and the
    // nodes receive.
    c->local_node = c->nodes[0];
    cfg = c;
    st = std::make_unique<HubTaskState>(*cfg);
    hub.script("c_get_cluster_cfg", TestHub::ok({{"default_web_access", default_web_access()},
                                                 {"container_cfg", {{"images_on_shared", true}}}}));
    hub_units(json::array());
    for (uint8_t i = 0; i < 3; ++i) report(i, {});
    // 200 s is past the 150 s grace period for dynamic units, so only the test that calls lead(0s)
    // sees that period.
    lead(200s);
  }

  static json default_web_access() {
    return {{"allow_http", false},
            {"https_port", 443},
            {"http_client_max", 10},
            {"https_client_max", 10}};
  }

  // This node (index 0) has led the cluster for `since`.
  void lead(std::chrono::seconds since, uint8_t leader = 0) {
    // The start of the term is put back from the current test time: 200 s become 200 * 10^9 ns.
    // The product is taken in 128 bits, like the nanosecond time itself.
    auto ns = unix_time_nanos() - u128(since.count()) * kNanosPerSec;
    rt.block_on(cluster_state_update([ns, leader](ClusterState& s) {
      s.leader = leader;
      s.leader_since_ns = ns;
    }));
    // hub_pass is called with st alone, so the changed cluster state is copied there too. This
    // writes to st, so lead() must not run while a pass is under way on another thread.
    st->cluster_state = rt.block_on(ClusterState::snapshot());
  }

  // Node i's statistics from now on; tags 1 on nodes 1 and 2.
  void report(uint8_t i, std::vector<WorkloadStats> workloads, bool mesh_map = false,
              bool maintenance = false) {
    NodeStats s;
    s.node_uuid = node_uuid(i);
    s.node_index = i;
    // The load figures are the same for all nodes, so tags, maintenance and the node index are
    // what is left to decide a placement.
    s.placement_tag_mask = i == 0 ? 0 : 1;
    s.cpu_pct = 10;
    s.mem_pct = 90;
    s.load1_pct = 10;
    // False stands for a node that has no map yet, as after a start; such a node is due for a
    // push.
    s.mesh_map_available = mesh_map;
    s.maintenance = maintenance;
    s.workloads = std::move(workloads);
    nodes[i]->script_stats({s.to_json()});
  }

  void hub_units(json units, json extra = json::object()) {
    json reply = {{"units", std::move(units)}, {"should_reboot", false}};
    // Keys in extra replace the defaults, so should_reboot can be turned on. Without a "devices"
    // key the reply has no device list at all, which differs from an empty one.
    reply.update(extra);
    hub.script("c_get_cluster_units", TestHub::ok(reply));
  }

  // One pass; the requests of the pass stay readable until the next one.
  std::pair<HubPassEnd, Strings> pass() {
    // Clearing happens before the pass and not after it, so that the test can still look at the
    // bodies of the requests afterwards.
    for (auto& n : nodes) n->clear_requests();
    hub.clear_requests();
    ::testing::internal::CaptureStdout();
    HubPassEnd end = rt.block_on(hub_pass(cfg, *st));
    return {end, messages(::testing::internal::GetCapturedStdout())};
  }
  Strings pass_lines() {
    auto [end, lines] = pass();
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void; a
    // pass that ended otherwise fails the test but still hands back its lines.
    EXPECT_EQ(end, HubPassEnd::Completed);
    return lines;
  }
  std::vector<Strings> all_sent() const {
    std::vector<Strings> out;
    // Position i holds the requests of node i. Order is kept within a node only; the lists don't
    // tell which of two nodes was asked first.
    for (const auto& n : nodes) out.push_back(sent(*n));
    return out;
  }
  json units_request() const {
    auto r = hub.requests("c_get_cluster_units");
    // Without a request this is a null value, so a comparison on it fails in the ordinary way
    // instead of reading past the end of an empty list.
    return r.empty() ? json() : r.back()["body"];
  }

  // The order of these members matters. scoped refers to clock and so comes after it, and both
  // come before the runtime, the hub and the nodes, which thus start in test time and are gone
  // before the clock is. st is built from *cfg and is destroyed before it.
  vavizeduzi::ManualClock clock;
  vavizeduzi::ScopedClock scoped{clock};
  quarloshared::Runtime rt{2};
  TestHub hub;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  CfgRef cfg;
  std::unique_ptr<HubTaskState> st;
};

// One rollout from start to end: placement, a quiet pass, a new version, the overlap of both
// versions and the removal of the old one. Each stage needs the state of the one before it, so the
// stages can't be reordered.
TEST_F(HubPass, PlacesRollsOutAVersionAndPushesTheMeshMapOnlyWhenDue) {
  hub_units({web_unit(1), hub_unit(kB, 1, 0, 1)});

  // First pass on empty nodes: A needs tag 1 (nodes 1 and 2), B one per node.
  Strings lines = pass_lines();
  EXPECT_EQ(lines.front(), "Running Hub Task");
  // Instances per node are numbered 1000 * (node index + 1), so node 2 runs B as 3000. Instances
  // per cluster count from 0, which gives A the numbers 0 and 1.
  EXPECT_THAT(
      all_sent(),
      ElementsAre(Strings{"stats", "schedule_unit B-i1000v1@0", "mesh"},
                  Strings{"stats", "schedule_unit A-i0v1@1", "schedule_unit B-i2000v1@1", "mesh"},
                  Strings{"stats", "schedule_unit A-i1v1@2", "schedule_unit B-i3000v1@2", "mesh"}));
  auto cfg_calls = hub.requests("c_get_cluster_cfg");
  ASSERT_EQ(cfg_calls.size(), 1u);
  EXPECT_EQ(cfg_calls[0]["body"]["_node"], node_uuid(0));
  EXPECT_EQ(cfg_calls[0]["body"]["_cluster"], kCluster);
  // Nothing runs and nothing was known before, so both lists are empty and the device stamp is 0.
  // The whole body is compared, so an added field fails here too.
  EXPECT_EQ(units_request(), (json{{"_node", node_uuid(0)},
                                   {"_cluster", kCluster},
                                   {"units", json::array()},
                                   {"known_units", json::array()},
                                   {"device_list_tstamp", 0}}));
  // The schedule carries the full unit and the cluster's image setting; the
  // map counts A's instances per node and goes to every node alike.
  json sched = nodes[1]->requests("schedule_unit")[0].body;
  // node_uuid is the sender, not the target: the request went to node 1 and carries the uuid of
  // node 0.
  EXPECT_EQ(sched["node_uuid"], node_uuid(0));
  EXPECT_EQ(sched["unit"]["web_access"]["hostname"], "a.example");
  EXPECT_EQ(sched["unit"]["images_on_shared"], true);
  json map = nodes[0]->requests("push_mesh_map")[0].body["mesh_map"];
  EXPECT_EQ(map["https_port"], 443);
  // B has no web access and so no entry, although it runs on all three nodes.
  ASSERT_EQ(map["entries"].size(), 1u);
  EXPECT_EQ(map["entries"][0]["hostname"], "a.example");
  EXPECT_EQ(map["entries"][0]["instances_per_node"], json::array({0, 1, 1}));
  EXPECT_EQ(nodes[2]->requests("push_mesh_map")[0].body["mesh_map"], map);

  // Everything runs and every node has the map: only statistics are asked,
  // and the runtime configuration is not fetched again.
  clock.advance(60s);
  report(0, {wl(kB, 1000, 1)}, true);
  report(1, {wl(kA, 0, 1), wl(kB, 2000, 1)}, true);
  report(2, {wl(kA, 1, 1), wl(kB, 3000, 1)}, true);
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  EXPECT_TRUE(hub.requests("c_get_cluster_cfg").empty());
  json req = units_request();
  EXPECT_EQ(req["known_units"], json::array({std::string(kA) + "/1", std::string(kB) + "/1"}));
  // The order counts in this comparison: the workloads go by node, and on nodes 1 and 2 B comes
  // before A although the reports name A first. The doubled braces are single ones after
  // formatting.
  EXPECT_EQ(req["units"], json::parse(fmt::format(R"([
      {{"unit_uuid":"{0}","unit_version":1,"node_index":0}},
      {{"unit_uuid":"{1}","unit_version":1,"node_index":1}},{{"unit_uuid":"{0}","unit_version":1,"node_index":1}},
      {{"unit_uuid":"{1}","unit_version":1,"node_index":2}},{{"unit_uuid":"{0}","unit_version":1,"node_index":2}}])",
                                                  kB, kA)));

  // Version 2 of A (provision mode 2): the new instances start where the old run.
  hub_units({web_unit(2), hub_unit(kB, 1, 0, 1)});
  clock.advance(60s);
  pass_lines();
  // Node 0 gets no instance of A, but the changed map goes to it as well.
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "mesh"},
                                      Strings{"stats", "schedule_unit A-i0v2@1", "mesh"},
                                      Strings{"stats", "schedule_unit A-i1v2@2", "mesh"}));
  // The request is built before the reply is read, so it still names the two units of the pass
  // before. Afterwards A/1, A/2 and B/1 are known; the old version must stay known while its
  // instances run.
  EXPECT_EQ(units_request()["known_units"].size(), 2u);
  EXPECT_EQ(st->known_units.size(), 3u);

  // Both versions run; the old one stays until the new one was seen more than 60 s ago.
  report(1, {wl(kA, 0, 1), wl(kB, 2000, 1), wl(kA, 0, 2)}, true);
  report(2, {wl(kA, 1, 1), wl(kB, 3000, 1), wl(kA, 1, 2)}, true);
  // The pass that scheduled version 2 is now exactly 60 s back, which is not yet more than 60 s.
  // At 61 s, one step further down, both old instances go.
  clock.advance(60s);
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  clock.advance(1s);
  lines = pass_lines();
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "remove A-i0v1", "mesh"},
                          Strings{"stats", "remove A-i1v1", "mesh"}));
  EXPECT_THAT(lines, Contains(HasSubstr("Removing unit: WorkloadStats")));
}

TEST_F(HubPass, DuplicateAndVanishedInstancesAreRemoved) {
  hub_units({hub_unit(kB, 1, 0, 1)});
  // Node 0 runs B's instance twice: the one scheduled last stays. G left the
  // hub: one of its workloads goes per pass.
  report(0, {wl(kB, 1000, 1, 20), wl(kB, 1000, 1, 10)}, true);
  report(1, {wl(kB, 2000, 1)}, true);
  report(2, {wl(kB, 3000, 1), wl(kG, 0, 1), wl(kG, 1, 1)}, true);
  pass_lines();
  // The duplicate on node 0 and G on node 2 are handled in the same pass. Node 1 has nothing to
  // change but gets the new map too.
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "remove B-i1000v1", "mesh"}, Strings{"stats", "mesh"},
                          Strings{"stats", "remove G-i0v1", "mesh"}));
  EXPECT_EQ(nodes[0]->requests("remove_unit")[0].body, (json{{"node_uuid", node_uuid(0)},
                                                             {"cluster_uuid", kCluster},
                                                             {"unit_uuid", kB},
                                                             {"unit_version", 1},
                                                             {"instance", 1000}}));

  // The reports now show the effect of the first pass; the fakes don't carry out a removal
  // themselves. Only G's second workload is left to remove.
  report(0, {wl(kB, 1000, 1, 20)}, true);
  report(2, {wl(kB, 3000, 1), wl(kG, 1, 1)}, true);
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "mesh"},
                                      Strings{"stats", "remove G-i1v1", "mesh"}));
}

TEST_F(HubPass, ANodeThatMissedTheMeshMapGetsItAgain) {
  hub_units({hub_unit(kB, 1, 0, 1)});
  // The state in which nothing is to do: one instance of B on each node, numbered 1000, 2000 and
  // 3000, and each node says that it has a map.
  auto running = [&] {
    for (uint8_t i = 0; i < 3; ++i) report(i, {wl(kB, 1000 * (i + 1), 1)}, true);
  };
  // The state is new and no map was pushed from it, yet none goes out: the nodes report that they
  // have one and no instance has changed.
  running();
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));

  // Node 0 lost its instance; the map of that pass does not reach node 1.
  report(0, {}, true);
  // The replies are used in order: the first push to node 1 fails, the next one succeeds.
  // pass_lines() still expects a completed pass, so a lost map doesn't end it.
  nodes[1]->script("push_mesh_map", {FakeNode::status(500), FakeNode::ok()});
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "schedule_unit B-i1000v1@0", "mesh"},
                                      Strings{"stats", "mesh"}, Strings{"stats", "mesh"}));
  // Nothing changes, but node 1 still holds the older map: the map goes again, once.
  running();
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "mesh"},
                                      Strings{"stats", "mesh"}));
  // The push of the pass before reached all nodes, so nothing is outstanding any more.
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));

  // Node 2 does not answer: the map of that pass leaves it out, and it gets
  // the next one when it answers again, though nothing else changed.
  NodeStats two;
  two.node_uuid = node_uuid(2);
  two.node_index = 2;
  two.mesh_map_available = true;
  two.workloads = {wl(kB, 3000, 1)};
  // The first question for statistics is refused and the second answered, which makes node 2
  // absent for exactly one pass.
  nodes[2]->script("get_node_stats",
                   {FakeNode::refuse("busy"), FakeNode::ok({{"stats", two.to_json()}})});
  pass_lines();
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "mesh"}, Strings{"stats"}));
  pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "mesh"},
                                      Strings{"stats", "mesh"}));
}

TEST_F(HubPass, DynamicUnitsWaitForTheGracePeriodAndGoWhenStale) {
  // Restarts the term of office, so the grace period of 150 s begins now.
  lead(0s);
  auto& store = dyn_unit_store();
  const std::string dyn =
      rt.block_on(schedule_unit_by_type(store, vavizeduzi::DynUnitType::QuarloNS, 3, [] {
        return json{{"image", "vm.img"}};
      }));
  // Marks the entries as just refreshed, under the store's lock. The coroutine uses what its
  // lambda captured, so the lambda must live until it ends; it does, because block_on returns
  // within the same statement.
  auto touch = [&] {
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      auto g = co_await store.mutex.lock();
      for (auto& [kind, entry] : store.entries)
        entry.updated_at = vavizeduzi::time_util::unix_now_secs();
    }());
  };
  // Node 0 runs the dynamic unit, which is not in the hub's list.
  WorkloadStats running = wl(dyn.c_str(), 0, 1, 100, UnitType::VirtualMachine);
  report(0, {running}, true);
  report(1, {}, true);
  report(2, {}, true);

  // A new leader leaves its workload alone while the nodes' lists reach it.
  Strings lines = pass_lines();
  EXPECT_THAT(lines, Contains("Grace period active, skipping dynamic units (150s remaining)"));
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  // 149 of the 150 s are over, so 1 s remains. Without touch() the entry would be 149 s old by
  // now, past the age of 120 s at which its type is dropped.
  clock.advance(149s);
  touch();
  EXPECT_THAT(pass_lines(), Contains("Grace period active, skipping dynamic units (1s remaining)"));
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));

  // After the grace period the unit is planned like any other: it runs, so nothing is sent.
  clock.advance(1s);
  lines = pass_lines();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Grace period"))));
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  // The unit comes from the store and not from the hub, but once planned it is among the known
  // units like the others.
  ASSERT_EQ(st->known_units.size(), 1u);
  EXPECT_EQ(st->known_units[0].unit_uuid, dyn);

  // Not refreshed for 120 s: the type is dropped and its workload removed.
  clock.advance(120s);
  pass_lines();
  // The request still names the unit, since it is built from what the pass before knew; the unit
  // is dropped later in this same pass.
  EXPECT_EQ(units_request()["known_units"], json::array({dyn + "/1"}));
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "remove dyn-i0v1", "mesh"},
                                      Strings{"stats", "mesh"}, Strings{"stats", "mesh"}));
  EXPECT_TRUE(st->known_units.empty());
}

TEST_F(HubPass, DevicesAndTheRollingRebootRequest) {
  NodeStats two;
  two.node_uuid = node_uuid(2);
  two.node_index = 2;
  nodes[2]->script("get_node_stats",
                   {FakeNode::refuse("busy"), FakeNode::ok({{"stats", two.to_json()}})});
  json device = {{"managed_device_uuid", "d1"},
                 {"managed_device_name", "printer"},
                 {"managed_device_type", "p"},
                 {"mac_address", "00:11:22:33:44:55"},
                 {"cluster_uuid", kCluster}};
  hub_units(json::array(),
            {{"should_reboot", true}, {"devices", {device}}, {"device_list_tstamp", 77}});

  // Node 2 does not answer: no reboot request, no mesh map for it.
  Strings lines = pass_lines();
  EXPECT_THAT(lines, Contains("Synced 1 cluster device(s), tstamp=77"));
  // A reboot takes a node away, so with node 2 silent the hub's request is held back even though
  // the pass itself completes.
  EXPECT_FALSE(rt.block_on(rolling_reboot_requested()));
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "mesh"}, Strings{"stats", "mesh"}, Strings{"stats"}));
  EXPECT_EQ(st->device_list_tstamp, 77u);

  // Every node answers: the request is passed on. No device list: the stamp stays.
  hub_units(json::array(), {{"should_reboot", true}});
  lines = pass_lines();
  EXPECT_TRUE(rt.block_on(rolling_reboot_requested()));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Synced"))));
  EXPECT_EQ(units_request()["device_list_tstamp"], 77);
  EXPECT_EQ(st->device_list_tstamp, 77u);

  // An empty list is a list.
  hub_units(json::array(), {{"devices", json::array()}, {"device_list_tstamp", 90}});
  EXPECT_THAT(pass_lines(), Contains("Synced 0 cluster device(s), tstamp=90"));
  EXPECT_EQ(st->device_list_tstamp, 90u);
}

TEST_F(HubPass, RuntimeConfigurationFailuresStopThePassBeforeAnyNodeIsAsked) {
  struct Case {
    json reply;
    Strings lines;
  };
  const std::string could_not =
      "Could not load ClusterRuntimeConfig - check if web access ports are properly defined";
  // One case for an HTTP error and one for each part that is absent or incomplete. The last log
  // line is the same throughout; the line before it, where there is one, names the part.
  const std::vector<Case> cases{
      {TestHub::reply_status(502), {could_not}},
      {TestHub::ok({{"container_cfg", {{"images_on_shared", true}}}}),
       {"No default_web_access configuration found in cluster config", could_not}},
      {TestHub::ok({{"default_web_access", {{"allow_http", false}}},
                    {"container_cfg", {{"images_on_shared", true}}}}),
       {"Error loading ClusterDefaultWebAccess: No Port Defined in ClusterDefaultWebAccess",
        could_not}},
      {TestHub::ok({{"default_web_access", default_web_access()}}),
       {"Error loading ClusterContainerCfg: ClusterContainerCfg::from_json: /images_on_shared not "
        "found",
        could_not}},
  };
  // The cases share one state. That works because a failure leaves runtime_cfg empty, so the next
  // pass fetches the configuration again and meets the next reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    hub.script("c_get_cluster_cfg", c.reply);
    auto [end, lines] = pass();
    EXPECT_EQ(end, HubPassEnd::NoRuntimeConfig);
    Strings expected{"Running Hub Task"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected);
    // Not even statistics are asked: the configuration comes first in a pass.
    EXPECT_THAT(all_sent(), ElementsAre(Strings{}, Strings{}, Strings{}));
    EXPECT_TRUE(hub.requests("c_get_cluster_units").empty());
    EXPECT_FALSE(st->runtime_cfg);
  }
}

TEST_F(HubPass, UnitFetchFailuresLeaveTheKnownUnitsAlone) {
  // One good pass first, so that there is a known unit which the failures below could lose.
  hub_units({hub_unit(kB, 1, 0, 0)});
  pass_lines();
  ASSERT_EQ(st->known_units.size(), 1u);
  const std::string prefix = "Could not fetch workload units from hub, due to: Some(";
  struct Case {
    json reply;
    std::string why;
  };
  json bad_uuid = hub_unit(kA, 1, 0, 0);
  bad_uuid["unit_uuid"] = "../../etc";
  // One faulty unit or device rejects the whole reply, also when a valid unit stands before it.
  // Acting on a part of the list would make the rest look as if it had left the hub, and its
  // workloads would be removed.
  const std::vector<Case> cases{
      {TestHub::reply_json({{"_status", "ERR"}, {"error", "no such cluster"}}), "no such cluster"},
      {TestHub::ok({{"units", {hub_unit(kA, 1, 0, 0), bad_uuid}}, {"should_reboot", false}}),
       "HubUnit::from_json: /unit_uuid is not a unit uuid"},
      {TestHub::ok({{"units", {hub_unit(kA, 1, 0, 0)}}}), "HubUnitAdditionalInfo"},
      {TestHub::ok({{"units", {hub_unit(kA, 1, 0, 0)}},
                    {"should_reboot", false},
                    {"devices", {{{"x", 1}}}}}),
       ""},
      {TestHub::ok({{"should_reboot", false}}), "Invalid response: missing units array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    hub.script("c_get_cluster_units", c.reply);
    auto [end, lines] = pass();
    EXPECT_EQ(end, HubPassEnd::UnitsFailed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::StartsWith(prefix));
    EXPECT_THAT(lines[1], HasSubstr(c.why));
    // The statistics were asked before the hub, so each node has that one request. Without a valid
    // list nothing is scheduled, removed or pushed.
    EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
    EXPECT_EQ(st->known_units.size(), 1u);
  }
}

TEST_F(HubPass, RequestFailuresAreLoggedAndTheListsGoOn) {
  hub_units({hub_unit(kB, 1, 0, 1)});
  // Two failures on different nodes and of different kinds in one pass; the requests to the
  // remaining nodes must go out all the same.
  nodes[0]->script("schedule_unit", {FakeNode::refuse("no room")});
  nodes[1]->script("push_mesh_map", {FakeNode::status(500)});
  Strings lines = pass_lines();
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats", "schedule_unit B-i1000v1@0", "mesh"},
                                      Strings{"stats", "schedule_unit B-i2000v1@1", "mesh"},
                                      Strings{"stats", "schedule_unit B-i3000v1@2", "mesh"}));
  const std::string name = std::string(kB) + "-i1000v1";
  EXPECT_THAT(lines, Contains("Schedule unit " + name + " on node 0"));
  // A refused request leaves two lines: one with the cause, and one that names the unit and the
  // node. The same holds for the map below.
  EXPECT_THAT(lines, Contains(HasSubstr("Could not schedule unit: Some(")));
  EXPECT_THAT(lines, Contains("Couldn't schedule unit " + name +
                              " on node 0: Some(Failed to schedule unit)"));
  EXPECT_THAT(lines, Contains(HasSubstr("Could not push mesh map: Some(")));
  EXPECT_THAT(lines, Contains("Could not send mesh map to node 1: Failed to push mesh map"));
}

// The whole move in the order of its stages. The fakes only report what they are told to, so each
// step sets the statistics that the request of the step before would have brought about. No stage
// pushes a mesh map.
TEST_F(HubPass, ScriptedMigrationAdvancesOneStagePerPass) {
  hub_units({hub_unit(kV, 1, 1, 0, UnitType::VirtualMachine)});
  nodes[1]->script("request_free_migration_port", {FakeNode::ok({{"port", 4444}})});
  auto vm = [](uint64_t scheduled_at) {
    WorkloadStats w = wl(kV, 0, 1, scheduled_at, UnitType::VirtualMachine);
    w.per_cluster_cnt = 1;
    return w;
  };
  const WorkloadStats source = vm(100);
  // The destination's copy was scheduled at 200 and the source's at 100. By the rule for
  // duplicates the older one would have to go, so these times show that the migration status
  // protects it.
  auto target = [&](MigrationStatus s) {
    WorkloadStats w = vm(200);
    w.status = UnitStatus::MigratingDst;
    w.migrate_status = UnitMigrateStatus{1, 0, "127.0.0.1", 4444, std::move(s)};
    return w;
  };
  // Maintenance on node 0 is the reason for the move; without it the running unit would stay where
  // it is.
  report(0, {source}, true, /*maintenance=*/true);
  report(1, {}, true);
  report(2, {}, true);
  const std::string vm_text = fmt::format("[{}](VirtualMachine)", kV);

  // Prepare the destination (nodes 1 and 2 are equal: the lower index).
  Strings lines = pass_lines();
  EXPECT_THAT(lines, Contains("Creating a unit to migrate on for " + vm_text + " to node 1"));
  // The port comes from node 1 and goes back to it in the target request. The source isn't told
  // anything until the destination reports that it is set up.
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats"},
                          Strings{"stats", "request_free_migration_port",
                                  "request_vm_migration_target V-i0v1@1 0->1 port 4444"},
                          Strings{"stats"}));
  ASSERT_EQ(nodes[1]->requests("request_vm_migration_target").size(), 1u);
  json opt = nodes[1]->requests("request_vm_migration_target")[0].body["migrate_opt"];
  EXPECT_EQ(opt["target_host"], "127.0.0.1");

  // The destination is set up: the source is asked to send. Source and
  // destination report the same instance; neither is a duplicate to remove.
  report(1, {target(MigrationStatus::of(MigrationStatus::State::Setup))}, true);
  lines = pass_lines();
  EXPECT_THAT(lines, Contains("Sending unit from node 0 to node 1 " + vm_text));
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "request_vm_migration V-i0v1@0 0->1 port 4444"},
                          Strings{"stats"}, Strings{"stats"}));

  // Active: watched only.
  WorkloadStats sending = source;
  sending.status = UnitStatus::MigratingSrc;
  report(0, {sending}, true, true);
  MigrationRamStats ram;
  // 1000 in total with 500 remaining gives (1000 - 500) / 1000, the 50.0% in the message.
  ram.total = 1000;
  ram.remaining = 500;
  report(1, {target(MigrationStatus::active(ram))}, true);
  lines = pass_lines();
  EXPECT_THAT(lines,
              Contains("Unit " + vm_text + " migrating (50.0% done) from node 0 to node 1..."));
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));

  // Failed or cancelled: the destination goes, the running source stays.
  for (auto s : {MigrationStatus::failed("link down"),
                 MigrationStatus::of(MigrationStatus::State::Cancelled)}) {
    // Each round puts the failed destination back into the report, so the second status is judged
    // afresh. The removal has to go to node 1 alone: node 0 has the only copy that still works.
    report(1, {target(s)}, true);
    pass_lines();
    EXPECT_THAT(all_sent(),
                ElementsAre(Strings{"stats"}, Strings{"stats", "remove V-i0v1"}, Strings{"stats"}));
  }

  // Completed: the destination continues, then the source goes.
  report(1, {target(MigrationStatus::completed(5, 1, 1, ram))}, true);
  lines = pass_lines();
  EXPECT_THAT(lines, Contains("Done migrating unit " + vm_text));
  // Both requests name instance 0 in version 1; only the node decides which copy continues and
  // which goes. A swap here would remove the copy that has just taken over.
  EXPECT_THAT(all_sent(),
              ElementsAre(Strings{"stats", "remove V-i0v1"},
                          Strings{"stats", "request_vm_unpause V-i0v1@1"}, Strings{"stats"}));
}

// The loop, one look at a time; the task sleeps hub_pause_after(turn) between looks.
class HubLoop : public HubPass {
 protected:
  // Like pass(), but through hub_turn, which first looks at the leadership, the interval and a
  // waiting request, and may end without a pass.
  std::pair<HubTurn, Strings> turn() {
    for (auto& n : nodes) n->clear_requests();
    hub.clear_requests();
    ::testing::internal::CaptureStdout();
    HubTurn t = rt.block_on(hub_turn(cfg, *st));
    return {t, messages(::testing::internal::GetCapturedStdout())};
  }
  HubTurn look() { return turn().first; }
  bool run_soon_set() { return rt.block_on(hub_run_soon_requested()); }
};

TEST_F(HubLoop, PassesFollowTheIntervalOrARequest) {
  EXPECT_EQ(hub_pause_after(HubTurn::Waiting), 1s);
  EXPECT_EQ(hub_pause_after(HubTurn::Follower), 1s);
  // No pause after a pass: the next look finds the interval not yet over and waits from there,
  // unless a request came in meanwhile.
  EXPECT_EQ(hub_pause_after(HubTurn::Completed), 0s);

  // The interval runs from the task's start.
  EXPECT_EQ(look(), HubTurn::Waiting);
  clock.advance(59s);
  EXPECT_EQ(look(), HubTurn::Waiting);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_THAT(all_sent(), ElementsAre(Strings{}, Strings{}, Strings{}));
  clock.advance(1s);
  auto [t, lines] = turn();
  EXPECT_EQ(t, HubTurn::Completed);
  EXPECT_EQ(lines.front(), "Running Hub Task");

  // A request starts the next pass at once, and is used up by it.
  clock.advance(10s);
  EXPECT_EQ(look(), HubTurn::Waiting);
  rt.block_on(request_hub_run_soon());
  std::tie(t, lines) = turn();
  EXPECT_EQ(t, HubTurn::Completed);
  EXPECT_THAT(lines, ElementsAre("Running Soon Requested", "Running Hub Task"));
  EXPECT_FALSE(run_soon_set());
  // The requested pass has restarted the interval; otherwise its next pass would be due 60 s after
  // the one before.
  EXPECT_EQ(look(), HubTurn::Waiting);

  // Leadership lost and regained 20 s after that pass: 40 s more to wait.
  lead(0s, 2);
  clock.advance(20s);
  EXPECT_EQ(look(), HubTurn::Follower);
  lead(0s);
  clock.advance(39s);
  EXPECT_EQ(look(), HubTurn::Waiting);
  clock.advance(1s);
  EXPECT_EQ(look(), HubTurn::Completed);
}

TEST_F(HubLoop, AFollowerKeepsTheRequestAndForgetsItsHubData) {
  hub_units({hub_unit(kB, 1, 0, 0)}, {{"devices", json::array()}, {"device_list_tstamp", 5}});
  // The request saves the 60 s of the first interval.
  rt.block_on(request_hub_run_soon());
  EXPECT_EQ(look(), HubTurn::Completed);
  EXPECT_EQ(st->known_units.size(), 1u);
  EXPECT_EQ(st->device_list_tstamp, 5u);

  // Node 1 leads now: nothing is asked, nothing is kept, a request waits.
  lead(0s, 1);
  rt.block_on(request_hub_run_soon());
  EXPECT_EQ(look(), HubTurn::Follower);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_THAT(all_sent(), ElementsAre(Strings{}, Strings{}, Strings{}));
  EXPECT_TRUE(st->known_units.empty());
  EXPECT_EQ(st->device_list_tstamp, 0u);
  EXPECT_FALSE(st->runtime_cfg);
  EXPECT_TRUE(run_soon_set());

  // Leader again: the request runs a pass at once that starts from nothing.
  lead(0s);
  auto [t, lines] = turn();
  EXPECT_EQ(t, HubTurn::Completed);
  EXPECT_EQ(lines.front(), "Running Soon Requested");
  // The configuration was dropped along with the rest, so it is fetched anew, and the units
  // request is that of a first pass.
  EXPECT_EQ(hub.requests("c_get_cluster_cfg").size(), 1u);
  EXPECT_EQ(units_request()["known_units"], json::array());
  EXPECT_EQ(units_request()["device_list_tstamp"], 0);
}

TEST_F(HubLoop, ALeaderThatStepsDownWhileItsPassAsksActsOnNothing) {
  hub_units({hub_unit(kB, 1, 0, 1)});
  // Node 1 answers its statistics late; meanwhile node 2 is elected.
  NodeStats slow;
  slow.node_uuid = node_uuid(1);
  slow.node_index = 1;
  slow.placement_tag_mask = 1;
  // This delay runs in real time, since the test doesn't move its clock here. It has to be well
  // above the 300 ms after which node 2 is elected.
  nodes[1]->script("get_node_stats", {FakeNode::ok({{"stats", slow.to_json()}}, 1500ms)});
  rt.block_on(request_hub_run_soon());
  std::thread elect([&] {
    std::this_thread::sleep_for(300ms);
    // Changes only the shared cluster state. lead() would also write st, which the pass uses at
    // this moment on the other thread.
    rt.block_on(cluster_state_update([](ClusterState& s) { s.leader = 2; }));
  });
  const HubTurn t = look();
  // Must come before the test ends: a std::thread that is destroyed while it can still be joined
  // terminates the program.
  elect.join();
  EXPECT_EQ(t, HubTurn::Follower);
  // The statistics show that the turn began as leader; had the election come first, the lists
  // would be empty. B is due on all three nodes, but nothing is scheduled.
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  EXPECT_TRUE(st->known_units.empty());

  // Leader again: the next pass places the unit.
  lead(0s);
  rt.block_on(request_hub_run_soon());
  EXPECT_EQ(look(), HubTurn::Completed);
  EXPECT_THAT(all_sent(), Contains(Contains(::testing::StartsWith("schedule_unit B-"))));
}

boost::asio::awaitable<HubTurn> out_of_memory(CfgRef, HubTaskState&) {
  throw std::bad_alloc();
  // This line isn't reached, but it makes the function a coroutine. Without it the exception would
  // come from the call itself and not from the awaited turn, which is the case to be tested.
  co_return HubTurn::Completed;
}
boost::asio::awaitable<HubTurn> json_type_error(CfgRef, HubTaskState&) {
  const json reply = "not an object";
  // at() with a key throws a type error on a string, so neither result is returned.
  co_return reply.at("units").empty() ? HubTurn::Completed : HubTurn::Waiting;
}

TEST_F(HubLoop, ALookThatThrowsAnythingIsLoggedAndTheTaskGoesOn) {
  // One exception from the standard library and one from the JSON library, so the guard is not
  // tied to a single family of errors.
  const std::pair<HubTurnFn, std::string> cases[] = {
      {out_of_memory, "std::bad_alloc"},
      {json_type_error, "[json.exception.type_error.304] cannot use at() with string"},
  };
  for (const auto& [fn, why] : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rt.block_on(guarded_hub_turn(cfg, *st, fn)), HubTurn::Failed);
    EXPECT_THAT(messages(::testing::internal::GetCapturedStdout()),
                ElementsAre("Hub task failed, trying again: " + why));
  }
  EXPECT_EQ(hub_pause_after(HubTurn::Failed), 5s);
  // The next look is a look like any other.
  rt.block_on(request_hub_run_soon());
  // Without a function of its own the guard runs the ordinary turn, on the same state that was in
  // use when the two others threw.
  EXPECT_EQ(rt.block_on(guarded_hub_turn(cfg, *st)), HubTurn::Completed);
}

TEST_F(HubLoop, HubFailuresPauseBeforeTheNextLook) {
  clock.advance(60s);
  // Each of the two calls fails once and then succeeds, so three looks are needed until a pass
  // completes: the first stops at the configuration, the second at the units.
  hub.script("c_get_cluster_cfg",
             json::array({TestHub::reply_status(503),
                          TestHub::ok({{"default_web_access", default_web_access()},
                                       {"container_cfg", {{"images_on_shared", false}}}})}));
  hub.script("c_get_cluster_units",
             json::array({TestHub::reply_status(503),
                          TestHub::ok({{"units", json::array()}, {"should_reboot", false}})}));

  EXPECT_EQ(look(), HubTurn::NoRuntimeConfig);
  EXPECT_EQ(hub_pause_after(HubTurn::NoRuntimeConfig), 5s);
  // Only 5 s pass between the looks, and still each of them starts a pass: a failed one leaves the
  // interval as it was, overdue.
  clock.advance(5s);
  // A failed fetch of the units pauses too, so a failing hub and every node
  // are not asked in a tight loop; the interval has not restarted.
  EXPECT_EQ(look(), HubTurn::UnitsFailed);
  EXPECT_EQ(hub_pause_after(HubTurn::UnitsFailed), 5s);
  EXPECT_THAT(all_sent(), ElementsAre(Strings{"stats"}, Strings{"stats"}, Strings{"stats"}));
  clock.advance(5s);
  EXPECT_EQ(look(), HubTurn::Completed);
  // The configuration from the second look was kept although that pass failed later on.
  EXPECT_TRUE(hub.requests("c_get_cluster_cfg").empty());
  // Only now, after a completed pass, does the interval start again.
  EXPECT_EQ(look(), HubTurn::Waiting);
}

}  // namespace
}  // namespace quarlod
