// Node and workload statistics: JSON round trips, reading rules, dropped entries,
// migration progress and the indexes peers may claim.

#include "quarloshared/node_stats.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.hpp"
#include "error_of.hpp"
#include "quarloshared/migration_order.hpp"
#include "quarloshared/status_records.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks the JSON form, the reading rules, the text form and the placement scores of the node and
// workload statistics. Many of the tests start from sample_stats(), turn it into JSON, spoil one
// member and read it back, then look at what was kept, dropped or thrown. ram() gives the figures
// of the sample's active migration, no two of them equal, so that swapped fields would show. Error
// texts are compared whole through error_of, so a change of wording in a reader breaks these tests
// as well.
MigrationRamStats ram() {
  return MigrationRamStats{1000, 250, 750, 12.5, 3, 4, 5, 6};
}

// Builds a node with two workloads that cover both sides of the optional members: one has a
// migrate status and a description, the other has neither. The values are positional, so a change
// in the order of the struct's fields changes what they mean here.
NodeStats sample_stats() {
  NodeStats s{"0b0c5f4e-2f55-4f40-9a50-6a0e0b1c2d3e",
              2,
              true,
              0b101,
              20,
              70,
              50,
              99,
              true,
              false,
              "1.2.3",
              {}};
  // The leading 2 is the node index and has to equal the node's own. A workload's JSON leaves it
  // out and the reader fills it in from the node, so another number here would break the round
  // trip.
  WorkloadStats vm{2,
                   "u-vm",
                   "vm",
                   4,
                   UnitType::VirtualMachine,
                   0,
                   1,
                   0,
                   UnitStatus::MigratingDst,
                   1700000000,
                   UnitMigrateStatus{2, 1, "10.0.0.3", 12010, MigrationStatus::active(ram())},
                   "a vm"};
  WorkloadStats cmd{2, "u-cmd",      "cmd",       1, UnitType::Cmd, 2001, 0, 1, UnitStatus::Running,
                    5, std::nullopt, std::nullopt};
  s.workloads = {vm, cmd};
  return s;
}

TEST(NodeStats, JsonRoundTripWithSortedMembers) {
  auto s = sample_stats();
  auto j = s.to_json();
  EXPECT_EQ(NodeStats::from_json(j), s);
  // Parsing from text matters separately from the line above, because a number parsed from text
  // may be stored as another integer kind than one set in memory.
  EXPECT_EQ(NodeStats::from_json(json::parse(j.dump())), s);
  auto text = j.dump();
  // nlohmann::json keeps object members sorted by name, so these positions hold whatever order
  // to_json sets the members in.
  EXPECT_LT(text.find("\"cpu_pct\""), text.find("\"is_leader\""));
  EXPECT_LT(text.find("\"version\""), text.find("\"workloads\""));
  EXPECT_FALSE(j["workloads"][0].contains("node_index"));
  // Empty optionals are written as null, not left out, so the member is present for both
  // workloads.
  EXPECT_TRUE(j["workloads"][1]["migrate_status"].is_null());
  EXPECT_TRUE(j["workloads"][1]["description"].is_null());
  EXPECT_EQ(j["workloads"][0]["migrate_status"]["status"]["status"], "active");
  EXPECT_EQ(j["workloads"][0]["migrate_status"]["status"]["ram"]["dirty-sync-count"], 6);
}

TEST(NodeStats, ReadingRules) {
  auto j = sample_stats().to_json();
  // Only the node's index changes; the 4 in the workload below shows that it is taken from the
  // node and not from the entry.
  j["node_index"] = 4;
  auto s = NodeStats::from_json(j);
  EXPECT_EQ(s.node_index, 4);
  EXPECT_EQ(s.workloads.at(0).node_index, 4);

  // The list may be missing or not be an array at all: both read as no workloads, unlike the
  // node's own figures, which are required.
  j.erase("workloads");
  EXPECT_TRUE(NodeStats::from_json(j).workloads.empty());
  j["workloads"] = "none";
  EXPECT_TRUE(NodeStats::from_json(j).workloads.empty());

  // A negative number is no unsigned figure, and it is reported with the same "not found" text as
  // a missing member.
  j["cpu_pct"] = -1;
  EXPECT_EQ(error_of([&] { NodeStats::from_json(j); }), "NodeStats: /cpu_pct not found");
  // A null document has no members, so the message names the first one the reader misses,
  // node_uuid.
  EXPECT_EQ(error_of([] { NodeStats::from_json(nullptr); }), "NodeStats: /node_uuid not found");
}

TEST(NodeStats, UnusableWorkloadEntriesAreLoggedAndDropped) {
  auto j = sample_stats().to_json();
  auto bad = j["workloads"][0];
  bad.erase("scheduled_at");
  // The broken copy goes between the two good entries, which moves the command workload from index
  // 1 to index 2. The next two lines therefore edit index 2, and the result shows that reading
  // goes on after a dropped entry.
  j["workloads"].insert(j["workloads"].begin() + 1, bad);
  // Codes without a matching enumerator do not cost the entry: they read as Unknown and None,
  // while a missing scheduled_at does.
  j["workloads"][2]["status"] = 12;
  j["workloads"][2]["unit_type"] = 7;
  testing::StdoutCapture cap;
  auto s = NodeStats::from_json(j);
  auto out = cap.finish();
  ASSERT_EQ(s.workloads.size(), 2u);
  EXPECT_EQ(s.workloads[0].unit_uuid, "u-vm");
  EXPECT_EQ(s.workloads[1].status, UnitStatus::Unknown);
  EXPECT_EQ(s.workloads[1].unit_type, UnitType::None);
  EXPECT_THAT(out, HasSubstr("[quarloshared/src/workload_stats:"));
  // The message prints the members that could be read as Some(...); the None at its end is the
  // erased scheduled_at.
  EXPECT_THAT(
      out,
      HasSubstr(
          "Invalid entry for node stats workloadsSome(\"u-vm\")@Some(0) Some(4) : Some(9) | None"));
}

TEST(NodeStats, MigrateStatusReading) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    // True when the migrate status must survive the change, false when it must read back as empty.
    bool kept;
  };
  // One missing member is tolerated, dirty-sync-count. A member of the wrong kind or sign, an
  // unknown state or a missing required member empties the whole migrate status.
  std::vector<Case> cases = {
      {"completed without downtime",
       [](json& m) {
         // The sample is in the active state, which has no downtime_ms, so a completed status is
         // put in its place before that member is removed.
         m["status"] = MigrationStatus::completed(1500, 40, 12, MigrationRamStats{}).to_json();
         m["status"].erase("downtime_ms");
       },
       false},
      {"ram without dirty-sync-count",
       [](json& m) { m["status"]["ram"].erase("dirty-sync-count"); }, true},
      {"mbps as text", [](json& m) { m["status"]["ram"]["mbps"] = "fast"; }, false},
      {"negative ram figure", [](json& m) { m["status"]["ram"]["total"] = -1; }, false},
      {"unknown state", [](json& m) { m["status"]["status"] = "paused"; }, false},
      {"no status", [](json& m) { m.erase("status"); }, false},
      {"not an object", [](json& m) { m = "setup"; }, false},
      {"failed without error",
       [](json& m) {
         m["status"] = json{{"status", "failed"}};
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = sample_stats().to_json();
    c.change(j["workloads"][0]["migrate_status"]);
    auto s = NodeStats::from_json(j);
    ASSERT_EQ(s.workloads.size(), 2u);  // the entry itself always stays
    EXPECT_EQ(s.workloads[0].migrate_status.has_value(), c.kept);
  }
  // Read on its own, the same record throws instead of turning into an empty optional. A missing
  // status gives just the type's name, without a member path.
  json m = sample_stats().workloads[0].migrate_status->to_json();
  m.erase("status");
  EXPECT_EQ(error_of([&] { UnitMigrateStatus::from_json(m); }), "UnitMigrateStatus");
  // A valid state that needs no figures gets the reader past the status, so the text port is what
  // fails. "1" is not converted to a number.
  m["status"] = json{{"status", "setup"}};
  m["target_port"] = "1";
  EXPECT_EQ(error_of([&] { UnitMigrateStatus::from_json(m); }),
            "UnitMigrateStatus: /target_port not found");
}

TEST(MigrationStatus, MessagesNameThePeersValueWithoutShowingIt) {
  // A peer's value may be large or deep: messages name its kind and size only.
  json deep = 1;
  // Wraps the number in 127 arrays of one element, which is why the messages speak of an array of
  // 1 elements whatever the depth.
  for (int i = 0; i < 127; ++i) deep = json::array({std::move(deep)});
  // 1 << 20 is 1048576, the byte count the messages below must give.
  const std::string big(1 << 20, 'x');
  struct Case {
    json value;
    const char* message;
  };
  // The cases go inwards: the whole value, the state's tag, a state's member, then single figures
  // inside ram. A plain integer is the one value that is printed. The last case lacks the other
  // completed members too, yet the wrong total_time_ms is what gets named.
  for (const Case& c : std::vector<Case>{
           {deep, "invalid type: an array of 1 elements, expected internally tagged enum"},
           {json{{"status", deep}},
            "invalid type: an array of 1 elements, expected variant identifier"},
           {json{{"status", "failed"}, {"error", deep}},
            "invalid type for `error`: expected a string, found an array of 1 elements"},
           {json{{"status", "active"}, {"ram", big}},
            "invalid type: a string of 1048576 bytes, expected struct MigrationRamStats"},
           {json{{"status", "active"}, {"ram", {{"total", big}}}},
            "invalid type for `total`: expected u64, found a string of 1048576 bytes"},
           {json{{"status", "active"}, {"ram", {{"mbps", deep}}}},
            "invalid type for `mbps`: expected f64, found an array of 1 elements"},
           {json{{"status", "completed"}, {"total_time_ms", -5}},
            "invalid type for `total_time_ms`: expected u64, found integer `-5`"},
       }) {
    EXPECT_EQ(error_of([&] { MigrationStatus::from_json(c.value); }), c.message);
  }
}

// A peer's node index above 255 is refused, never cut to another node's 8 bits.
TEST(NodeIndexesFromPeers, AboveTheLastIndexAreRefused) {
  auto stats = sample_stats().to_json();
  auto status = sample_stats().workloads[0].migrate_status->to_json();
  auto order = MigrateVirtualMachine{1, 2, "10.0.0.2", 12010}.to_json();
  struct Case {
    // Points at one of the three documents above, so those must outlive the table.
    json* doc;
    const char* member;
    std::function<void(const json&)> read;
    std::string refusal;
  };
  const Case cases[] = {
      {&stats, "node_index", [](const json& j) { NodeStats::from_json(j); },
       "NodeStats: /node_index not found"},
      {&status, "to_node_idx", [](const json& j) { UnitMigrateStatus::from_json(j); },
       "UnitMigrateStatus: /to_node_idx not found"},
      {&status, "from_node_idx", [](const json& j) { UnitMigrateStatus::from_json(j); },
       "UnitMigrateStatus: /from_node_idx not found"},
      {&order, "to_node_idx", [](const json& j) { MigrateVirtualMachine::from_json(j); },
       "MigrateVirtualMachine: /to_node_idx not found"},
      {&order, "from_node_idx", [](const json& j) { MigrateVirtualMachine::from_json(j); },
       "MigrateVirtualMachine: /from_node_idx not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Works on a copy, because several cases share a document and a bad index left behind would
    // spoil the next one.
    json doc = *c.doc;
    doc[c.member] = 255;
    EXPECT_NO_THROW(c.read(doc));
    // Cut to 8 bits these would become 0, 1 and 0, which are indexes other nodes may really have.
    // 255, accepted above, is the largest that fits.
    for (uint64_t bad : {256u, 257u, 65536u}) {
      doc[c.member] = bad;
      EXPECT_EQ(error_of([&] { c.read(doc); }), c.refusal) << bad;
    }
  }
}

TEST(MigrationStatus, EveryStateRoundTrips) {
  using S = MigrationStatus::State;
  // States with and without data of their own, so that both forms of the tagged object go through
  // text and back.
  for (auto st :
       {MigrationStatus::none(), MigrationStatus::of(S::Setup), MigrationStatus::active(ram()),
        MigrationStatus::completed(1500, 40, 12, ram()), MigrationStatus::failed("boom"),
        MigrationStatus::of(S::Cancelling), MigrationStatus::of(S::Cancelled)}) {
    EXPECT_EQ(MigrationStatus::from_json(json::parse(st.to_json().dump())), st) << st.text();
  }
  EXPECT_EQ(
      MigrationStatus::completed(1, 2, 3, {}).to_json().dump(),
      R"({"downtime_ms":2,"ram":{"dirty-pages-rate":0,"dirty-sync-count":0,"duplicate":0,"mbps":0.0,)"
      R"("normal":0,"remaining":0,"total":0,"transferred":0},"setup_time_ms":3,"status":"completed",)"
      R"("total_time_ms":1})");
  // A rate that is not finite is written as null and must still read back.
  MigrationRamStats r = ram();
  r.mbps = std::numeric_limits<double>::infinity();
  // Looks at the JSON value itself and not at its dumped text, since the next line hands that
  // value straight to from_json.
  EXPECT_TRUE(r.to_json()["mbps"].is_null());
  EXPECT_EQ(MigrationRamStats::from_json(r.to_json()).total, 1000u);
}

TEST(WorkloadStats, TextForm) {
  auto s = sample_stats();
  EXPECT_EQ(
      s.workloads[1].text(),
      "WorkloadStats { node_index: 2, unit_uuid: \"u-cmd\", unit_name: \"cmd\", unit_version: 1, "
      "unit_type: Cmd, instance: 2001, per_cluster_cnt: 0, per_node_cnt: 1, status: Running, "
      "scheduled_at: 5, migrate_status: None, description: None }");
  // The text form writes dirty_pages_rate and dirty_sync_count with underscores, while the JSON
  // members of the same figures have dashes.
  EXPECT_EQ(s.workloads[0].migrate_status->text(),
            "UnitMigrateStatus { to_node_idx: 2, from_node_idx: 1, target_host: \"10.0.0.3\", "
            "target_port: 12010, "
            "status: Active { ram: MigrationRamStats { total: 1000, remaining: 250, transferred: "
            "750, mbps: 12.5, "
            "duplicate: 3, normal: 4, dirty_pages_rate: 5, dirty_sync_count: 6 } } }");
  EXPECT_THAT(s.workloads[0].text(), HasSubstr("migrate_status: Some(UnitMigrateStatus {"));
  EXPECT_THAT(s.workloads[0].text(), HasSubstr("description: Some(\"a vm\") }"));
  EXPECT_EQ(
      MigrationStatus::completed(1, 2, 3, MigrationRamStats{}).text(),
      "Completed { total_time_ms: 1, downtime_ms: 2, setup_time_ms: 3, ram: MigrationRamStats { "
      "total: 0, "
      "remaining: 0, transferred: 0, mbps: 0.0, duplicate: 0, normal: 0, dirty_pages_rate: 0, "
      "dirty_sync_count: 0 } }");
  EXPECT_EQ(MigrationStatus::failed("x\"y").text(), "Failed { error: \"x\\\"y\" }");
  EXPECT_EQ(MigrationStatus::of(MigrationStatus::State::Cancelled).text(), "Cancelled");
  EXPECT_EQ(workload_label(s.workloads[1]), "u-cmd/2001@1");
}

TEST(NodeStats, ListJsonKeepsSilentNodesAsNull) {
  EXPECT_EQ(node_stats_list_to_json({}).dump(), "[]");
  auto a = sample_stats();
  // A node without statistics keeps its place as null, so positions in the result match positions
  // in the input.
  auto out = node_stats_list_to_json({a, std::nullopt, a});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a.to_json());
  EXPECT_TRUE(out[1].is_null());
  EXPECT_EQ(out[2], a.to_json());
}

TEST(PlacementScore, EligibilityAndScore) {
  HubUnit unit;  // weights 100
  // Everything not passed keeps its default, and the workload list stays empty, so the first part
  // of the scores below is 0.
  auto node = [](uint64_t cpu, uint64_t mem, uint64_t load, uint64_t mask = 0, bool maint = false) {
    NodeStats s;
    s.cpu_pct = cpu;
    s.mem_pct = mem;
    s.load1_pct = load;
    s.placement_tag_mask = mask;
    s.maintenance = maint;
    return s;
  };
  // Both limits are inclusive: a cpu_pct of 90 is still accepted and 91 is not, and below a
  // mem_pct of 10 is accepted and 9 is not.
  EXPECT_TRUE(placement_score(node(90, 50, 0), 0, unit));
  EXPECT_FALSE(placement_score(node(91, 50, 0), 0, unit));
  EXPECT_TRUE(placement_score(node(0, 10, 0), 0, unit));
  EXPECT_FALSE(placement_score(node(0, 9, 0), 0, unit));
  EXPECT_FALSE(placement_score(node(0, 50, 0, 0, true), 0, unit));
  // With weights of 100: 20 * 100 for cpu, (100 - 70) * 100 for memory and 50 * 100 for load give
  // 2000 + 3000 + 5000 = 10000.
  EXPECT_EQ(placement_score(node(20, 70, 50), 0, unit), PlacementScore(0, 10000));
  // A mem_pct above 100 counts as nothing missing: 100 - 150 stops at 0 instead of wrapping.
  EXPECT_EQ(placement_score(node(0, 150, 0), 0, unit), PlacementScore(0, 0));

  unit.required_placement_tags = 0b101;
  // The node has one of the two required bits, 0b100 but not 0b001, and that is not enough.
  EXPECT_FALSE(placement_score(node(0, 100, 0, 0b100), 0, unit));
  unit.required_placement_tags = 0;
  unit.desired_placement_tags = 0b010;
  // A missing desired tag does not exclude the node; it adds 100 to a score that would otherwise
  // be 0.
  EXPECT_EQ(placement_score(node(0, 100, 0, 0b100), 0, unit), PlacementScore(0, 100));

  auto busy = node(1, 99, 1);
  busy.workloads.resize(3);
  unit = HubUnit::new_dynamic(std::nullopt, "d", UnitType::VirtualMachine, 1, nullptr);
  // The first part is the node's 3 workloads plus the 2 runtime units passed in. The second is 1 +
  // (100 - 99) + 1 = 3, so this unit's weights are 1 and not 100.
  EXPECT_EQ(placement_score(busy, std::vector<RuntimeUnit>(2), unit), PlacementScore(5, 3));
}

TEST(PlacementScore, PeerFiguresSaturateInsteadOfWrapping) {
  HubUnit unit;  // weights 100
  NodeStats calm, huge;
  // Full mem_pct and a cpu_pct of 0 add nothing, so the load alone decides: 50 * 100 = 5000 for
  // the calm node.
  calm.mem_pct = huge.mem_pct = 100;
  calm.load1_pct = 50;
  // Times 100 this wraps to 84 without saturation and would beat the calm node.
  huge.load1_pct = 184467440737095517ull;
  EXPECT_EQ(placement_score(calm, 0, unit), PlacementScore(0, 5000));
  EXPECT_EQ(placement_score(huge, 0, unit), PlacementScore(0, UINT64_MAX));
  // The sum and the desired-tag penalty saturate too.
  unit.load1_mul = 1;
  unit.desired_placement_tags = 1;
  // Times 1 this still fits, so it is the penalty of 100 for the missing tag that passes the
  // limit. Without saturation the sum would wrap to 49 and look like a very good node.
  huge.load1_pct = UINT64_MAX - 50;
  EXPECT_EQ(placement_score(huge, 0, unit), PlacementScore(0, UINT64_MAX));
}

TEST(MigrateVirtualMachine, JsonAndAddress) {
  MigrateVirtualMachine m{1, 2, "10.0.0.2", 12010};
  EXPECT_EQ(m.to_json().dump(),
            R"({"from_node_idx":1,"target_host":"10.0.0.2","target_port":12010,"to_node_idx":2})");
  EXPECT_EQ(MigrateVirtualMachine::from_json(m.to_json()), m);
  auto j = m.to_json();
  // A port given as text is refused even though its digits would parse.
  j["target_port"] = "12010";
  EXPECT_EQ(error_of([&] { MigrateVirtualMachine::from_json(j); }),
            "MigrateVirtualMachine: /target_port not found");
  EXPECT_EQ(error_of([] { MigrateVirtualMachine::from_json(nullptr); }),
            "MigrateVirtualMachine: /from_node_idx not found");
  EXPECT_EQ(m.tcp_uri(), "tcp:10.0.0.2:12010");
  // An IPv6 host is put in brackets, otherwise its own colons could not be told from the one
  // before the port.
  EXPECT_EQ((MigrateVirtualMachine{0, 1, "fd00::2", 12011}.tcp_uri()), "tcp:[fd00::2]:12011");
}

}  // namespace
}  // namespace quarloshared
