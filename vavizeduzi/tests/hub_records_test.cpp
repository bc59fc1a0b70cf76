// The hub's cluster, unit, project and configuration records read from JSON, and
// the JSON getters they use.

#include <gtest/gtest.h>

#include <sstream>

#include "vavizeduzi/cluster_records.hpp"
#include "vavizeduzi/config_records.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/json_util.hpp"
#include "vavizeduzi/project_records.hpp"
#include "vavizeduzi/unit_records.hpp"

using nlohmann::json;
using namespace vavizeduzi;

namespace {

// The message a call throws, or "" when it does not throw.
template <class F>
std::string error_of(F f) {
  // Other exception types are not caught and fail the test. No expected message is empty, so a
  // call that wrongly succeeds cannot match.
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// Builds a complete node. A discarded index leaves the key out altogether, which is a different
// input from an index of null, where the key is there.
json node(std::string uuid, json index) {
  json n = {{"node_uuid", uuid},
            {"node_name", "n" + uuid},
            {"node_descr", "d"},
            {"frontend_ips", json::array()},
            {"backend_ips", json::array()}};
  if (!index.is_discarded()) n["node_index"] = index;
  return n;
}

// Builds a cluster that has all its required fields, so a test can remove or change one and know
// which fault it made.
json cluster(json nodes) {
  return {{"cluster_name", "c"}, {"cluster_descr", "d"},     {"cluster_uuid", "cu"},
          {"cluster_tz", "UTC"}, {"images_on_shared", true}, {"nodes", nodes}};
}

TEST(JsonGetters, StringArrayFloatAndFlexibleBool) {
  json v = {{"a", {"x", 1, nullptr, "y"}}, {"i", 2}, {"f", -1.5}, {"s", "2"}};
  // Elements that are not strings are left out: 1 and null vanish, and the rest keep their order.
  EXPECT_EQ(json_get_string_array(v, "/a", "C"), (std::vector<std::string>{"x", "y"}));
  // A value of the wrong type gives the same "not found" message as a missing one.
  EXPECT_EQ(error_of([&] { json_get_string_array(v, "/s", "C"); }), "C: /s not found");
  EXPECT_EQ(error_of([&] { json_get_string_array(v, "/zz", "C"); }), "C: /zz not found");
  // An integer is accepted as a floating-point number, but the string "2" is not converted.
  EXPECT_EQ(json_get_f64(v, "/i", "C"), 2.0);
  EXPECT_EQ(json_get_f64(v, "/f", "C"), -1.5);
  EXPECT_EQ(error_of([&] { json_get_f64(v, "/s", "C"); }), "C: /s not found");

  struct Case {
    json value;
    bool want;
  };
  // Strings match "true" in any case, or "1"; other strings shown here read as false and not as
  // errors. Numbers are true when they are not zero.
  for (const auto& c : std::vector<Case>{{"TRUE", true},
                                         {"1", true},
                                         {7, true},
                                         {true, true},
                                         {"yes", false},
                                         {"0", false},
                                         {0, false},
                                         {false, false}}) {
    EXPECT_EQ(read_flexible_bool(json{{"k", c.value}}, "k", "C"), c.want) << c.value;
  }
  EXPECT_EQ(error_of([] { read_flexible_bool(json::object(), "k", "C"); }), "C: missing field 'k'");
  for (json bad : {json(nullptr), json(-1), json(1.5), json::array()}) {
    std::string e = error_of([&] { read_flexible_bool(json{{"k", bad}}, "k", "C"); });
    // Finding the prefix at position 0 means the text starts with it. What follows depends on the
    // value and is not pinned.
    EXPECT_EQ(e.rfind("C: cannot parse 'k' as bool: ", 0), 0u) << e;
  }
}

TEST(ClusterRecords, NodesSortByIndexStablyWithMissingFirst) {
  json discarded = json(json::value_t::discarded);
  // Null, 300, -1, 1.5 and "1" are treated like a missing index and sort ahead of the real ones.
  // These six keep their input order, b d e f g h; then come c with 0 and a with 2, which gives
  // "bdefghca".
  auto c = HubClientCluster::from_json(
      cluster({node("a", 2), node("b", discarded), node("c", 0), node("d", nullptr), node("e", 300),
               node("f", -1), node("g", 1.5), node("h", "1")}));
  std::string order;
  for (const auto& n : c.nodes) order += n.node_uuid;
  EXPECT_EQ(order, "bdefghca");
  EXPECT_TRUE(c.images_on_shared);
  // Printed keys come out sorted; a node without an index is written with null.
  std::string keys;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone before the loop runs.
  json printed = c.to_json();
  for (const auto& [k, v] : printed.items()) keys += k + " ";
  EXPECT_EQ(keys, "cluster_descr cluster_name cluster_tz cluster_uuid images_on_shared nodes ");
  EXPECT_TRUE(c.to_json()["nodes"][0]["node_index"].is_null());
  // Node a has the highest index, so it is the last of the eight.
  EXPECT_EQ(c.to_json()["nodes"][7]["node_index"], 2);
  EXPECT_TRUE(HubClientCluster::from_json(cluster(json::array())).nodes.empty());
}

TEST(ClusterRecords, ReaderErrors) {
  json n = node("a", 1);
  // Bad elements in an address list are dropped quietly, while a missing list, tested next, is an
  // error.
  n["frontend_ips"] = {"10.0.0.1", 5, nullptr};
  EXPECT_EQ(HubClientNode::from_json(n).frontend_ips, std::vector<std::string>{"10.0.0.1"});
  n.erase("frontend_ips");
  EXPECT_EQ(error_of([&] { HubClientNode::from_json(n); }),
            "HubClientNode::from_json: /frontend_ips not found");

  // A node's error comes before the cluster's own fields.
  json bad = node("b", 1);
  bad.erase("node_name");
  // This input has two faults, a node without a name and no cluster_uuid. The message shows which
  // one is met first; emptying the node list below then uncovers the second.
  json c = cluster({node("a", 0), bad});
  c.erase("cluster_uuid");
  EXPECT_EQ(error_of([&] { HubClientCluster::from_json(c); }),
            "HubClientNode::from_json: /node_name not found");
  c["nodes"] = json::array();
  EXPECT_EQ(error_of([&] { HubClientCluster::from_json(c); }),
            "HubClientCluster::from_json: /cluster_uuid not found");
  // Now both nodes and cluster_uuid are missing, and nodes is named because it is read first.
  c.erase("nodes");
  EXPECT_EQ(error_of([&] { HubClientCluster::from_json(c); }),
            "HubClientCluster::from_json: /nodes not found");
}

TEST(ClusterRecords, DefaultWebAccess) {
  // A null record means that no web access is set; it gives an empty result and no error.
  EXPECT_FALSE(ClusterDefaultWebAccess::client_from_json(nullptr));
  json w = {{"allow_http", true},       {"http_port", 80},        {"https_port", 443},
            {"http_client_max", 10},    {"https_client_max", 20}, {"default_tgt_is_ssl", true},
            {"default_tgt_port", 8080}, {"ssl_cert", 5}};
  auto r = ClusterDefaultWebAccess::client_from_json(w);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->default_tgt_is_ssl);
  // The certificate was the number 5. An optional text of the wrong type is dropped, and in the
  // printed record a missing optional such as ssl_key appears as null.
  EXPECT_FALSE(r->ssl_cert);
  EXPECT_EQ(r->default_tgt_port, 8080);
  json out = r->to_json();
  EXPECT_TRUE(out["default_tgt_is_ssl"].is_null());
  EXPECT_TRUE(out["ssl_key"].is_null());
  EXPECT_EQ(out["https_client_max"], 20);
  // 70000 is above 65535, the largest 16-bit port. It is refused and not cut down to 4464.
  w["http_port"] = 70000;
  EXPECT_EQ(error_of([&] { ClusterDefaultWebAccess::client_from_json(w); }),
            "ClusterDefaultWebAccess::from_json: /http_port not found");
}

TEST(UnitRecords, UnitWebAccessAndVariables) {
  json u = {{"unit_uuid", "u"}, {"unit_descr", "d"}, {"unit_name", "n"}, {"unit_type", 7},
            {"scale", false},   {"node_cnt", 1},     {"cluster_cnt", 2}};
  auto unit = HubClientUnit::from_json(u);
  // A type number of 7 is read as 0, and the printed record has 0 too, so the original number is
  // not kept.
  EXPECT_EQ(unit.unit_type, 0);
  EXPECT_FALSE(unit.web_access);
  json out = unit.to_json();
  EXPECT_EQ(out["unit_type"], 0);
  EXPECT_TRUE(out["web_access"].is_null());
  EXPECT_TRUE(out["run_as"].is_null());
  // Negative, fractional and text values are refused, in contrast to the whole number 7 above.
  for (json t : {json(-1), json(1.5), json("2")}) {
    u["unit_type"] = t;
    EXPECT_EQ(error_of([&] { HubClientUnit::from_json(u); }),
              "HubClientUnit::from_json: /unit_type not found");
  }
  u["unit_type"] = 3;
  // An explicit null means the same as leaving the key out.
  u["web_access"] = nullptr;
  EXPECT_FALSE(HubClientUnit::from_json(u).web_access);
  u["web_access"] = {{"hostname", "h"},
                     {"node_balancing", true},
                     {"allow_http", false},
                     {"internal_port", 8080},
                     {"ssl_key", "K"}};
  auto wa = HubClientUnit::from_json(u).web_access;
  ASSERT_TRUE(wa);
  // The keys are printed in sorted order, and optional fields without a value are written as null
  // instead of being left out.
  EXPECT_EQ(
      wa->to_json().dump(),
      R"({"allow_http":false,"hostname":"h","hostname_exclude":null,"internal_port":8080,"node_balancing":true,"ssl_cert":null,"ssl_key":"K"})");
  // Web access is optional as a whole, but once given it must have its required fields. The error
  // names the inner record, not the unit.
  u["web_access"].erase("hostname");
  EXPECT_EQ(error_of([&] { HubClientUnit::from_json(u); }),
            "HubWebAccess::from_json: /hostname not found");

  // The null entry is skipped, so one variable comes out of two entries. An object without its
  // value is an error.
  auto vars = HubUnitEnvVariables::list_from_json(
      {json(nullptr), json{{"variable_name", "A"}, {"variable_value", "1"}}});
  EXPECT_EQ(vars, (std::vector<HubUnitEnvVariables>{{"A", "1"}}));
  EXPECT_EQ(error_of([] {
              HubUnitEnvVariables::list_from_json({json{{"variable_name", "A"}}});
            }),
            "HubUnitEnvVariables::from_json: /variable_value not found");
}

// One record for the node and the operator client: the node carries the hub's
// port whole, the client refuses one that does not fit 16 bits.
TEST(UnitRecords, WebAccessPortBeyondSixteenBits) {
  json w = {{"hostname", "h"}, {"node_balancing", false}, {"allow_http", true}};
  // 65535 is the last port that fits 16 bits and 65536 the first that does not. The largest 64-bit
  // value shows that the node's reader loses nothing on the way in or out.
  for (uint64_t port : {uint64_t{65535}, uint64_t{65536}, uint64_t{70000}, UINT64_MAX}) {
    SCOPED_TRACE(port);
    w["internal_port"] = port;
    HubWebAccess node = HubWebAccess::from_json(w);
    EXPECT_EQ(node.internal_port, port);
    EXPECT_EQ(node.to_json()["internal_port"], port);
    if (port <= 65535) {
      // For a port that fits, both readers must give equal records, so they may differ in the
      // range check alone.
      EXPECT_EQ(HubWebAccess::client_from_json(w), node);
    } else {
      EXPECT_EQ(error_of([&] { HubWebAccess::client_from_json(w); }),
                "HubWebAccess::from_json: /internal_port not found");
    }
  }
  w["internal_port"] = -1;
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto read : {+[](const json& v) { HubWebAccess::from_json(v); },
                    +[](const json& v) { HubWebAccess::client_from_json(v); }}) {
    EXPECT_EQ(error_of([&] { read(w); }), "HubWebAccess::from_json: /internal_port not found");
  }
}

TEST(UnitRecords, EnvVariableArgument) {
  // The split is at the first equals sign, so the value may contain more of them.
  EXPECT_EQ(parse_env_variable("A=b=c"), (std::pair<std::string, std::string>{"A", "b=c"}));
  // Spaces are kept on both sides; nothing is trimmed from the key or the value.
  EXPECT_EQ(parse_env_variable(" A = b "), (std::pair<std::string, std::string>{" A ", " b "}));
  // An empty key, an empty value and a missing equals sign all give the same message, which
  // repeats the argument.
  for (const char* bad : {"A=", "=b", "AB", ""}) {
    EXPECT_EQ(error_of([&] { parse_env_variable(bad); }),
              std::string("Invalid variable format '") + bad + "'. Expected KEY=VALUE");
  }
}

TEST(UnitRecords, VersionTags) {
  // Trimming and lower-casing come before the lookup, which is why the error below shows
  // "production" without spaces or its capital.
  EXPECT_EQ(VersionTag::parse("  PROD "), 1);
  EXPECT_EQ(VersionTag::parse("Stage"), 8);
  EXPECT_EQ(error_of([] { VersionTag::parse(" Production "); }), "Unknown version tag: production");

  // Holds the same name twice in different case, and one entry with a negative bit, for the
  // lookups below.
  json defs = {{"version_tags",
                {{{"version_tag_name", "prod"}, {"bit_value", 1}},
                 {{"version_tag_name", "Dev"}, {"bit_value", 2}},
                 {{"version_tag_name", "dev"}, {"bit_value", 16}},
                 {{"version_tag_name", "bad"}, {"bit_value", -1}}}}};
  // PROD gives 1, dev matches the earlier entry "Dev" with 2, and prod gives 1 again. The bits are
  // joined with OR, so the repeat adds nothing and the result is 3. The entry with 16 is not
  // reached.
  EXPECT_EQ(decode_version_tag_mask({"PROD", "dev", "prod"}, defs), 3u);
  EXPECT_EQ(decode_version_tag_mask({}, defs), 0u);
  EXPECT_EQ(error_of([&] { decode_version_tag_mask({"Qa"}, defs); }), "Unknown tag: Qa");
  // A bad bit value matters once its tag is asked for; the calls above succeeded with the same
  // table.
  EXPECT_EQ(error_of([&] { decode_version_tag_mask({"bad"}, defs); }),
            "Invalid bit value for tag: bad");
  // The definitions are checked even when no tag is requested.
  EXPECT_EQ(error_of([] {
              decode_version_tag_mask({}, json{{"version_tags", "x"}});
            }),
            "Invalid tag definitions");

  json reply = {{"_status", "OK"},
                {"version_tags",
                 {{{"version_tag_name", "prod"}},
                  {{"version_tag_name", " \t"}},
                  {{"bit_value", 4}},
                  {{"version_tag_name", 3}}}}};
  // Entries stay if their name is a string with something other than white space. A blank name, a
  // missing one and a number are removed, while the other keys of the reply pass through.
  json kept = retain_named_version_tags(reply);
  EXPECT_EQ(kept["version_tags"], json::array({{{"version_tag_name", "prod"}}}));
  EXPECT_EQ(kept["_status"], "OK");
  // A reply without a tag list comes back unchanged.
  EXPECT_EQ(retain_named_version_tags(json{{"x", 1}}), json({{"x", 1}}));
}

TEST(ProjectRecords, WorkloadReadsPairsWithoutPrinting) {
  // The inner arrays are spelled out because a braced list of pairs that start with a string would
  // become a JSON object.
  json w = {{"workload_uuid", "w"},
            {"workload_name", "n"},
            {"workload_descr", "d"},
            {"units", json::array({json::array({"web", "u1"}), json::array({"db", "u2"})})}};
  // Output is captured around the read alone, so any text printed by the reader fails the next
  // check.
  testing::internal::CaptureStdout();
  auto r = HubClientWorkload::from_json(w);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r.units,
            (std::vector<std::pair<std::string, std::string>>{{"web", "u1"}, {"db", "u2"}}));
  EXPECT_EQ(r.to_json()["units"], w["units"]);
  // One entry that is not a pair of strings spoils the whole list. A missing list is different and
  // reads as empty.
  w["units"].push_back(json::array({"a", "b", "c"}));
  EXPECT_EQ(error_of([&] { HubClientWorkload::from_json(w); }), "Unable to parse /units");
  w["units"] = json::array({json::array({"a", 1})});
  EXPECT_EQ(error_of([&] { HubClientWorkload::from_json(w); }), "Unable to parse /units");
  w.erase("units");
  EXPECT_TRUE(HubClientWorkload::from_json(w).units.empty());
}

TEST(ProjectRecords, ProfileProjectRegistry) {
  json p = {{"profile_name", "p"},
            {"profile_uuid", "pu"},
            {"clusters",
             {{{"cluster_uuid", "c"},
               {"cluster_name", "cn"},
               {"version_tag", 3},
               {"priority", 1},
               {"cluster_scale", 2},
               {"node_scale", 0.5}}}},
            {"workloads", {{{"workload_uuid", "w"}, {"workload_name", "wn"}}}}};
  // The second argument is the prefix for error messages. It is passed down to the nested lists,
  // as the priority error below shows: it starts with CTX although the fault is in a cluster
  // entry.
  auto prof = HubClientProfile::from_json(p, "HubClientProfile::get_all");
  EXPECT_EQ(prof.clusters.at(0).cluster_scale, 2.0);
  json out = prof.to_json();
  // The field is read as version_tag but printed as tag, so the output of this record cannot be
  // fed back as its input.
  EXPECT_EQ(out["clusters"][0]["tag"], 3);
  EXPECT_FALSE(out["clusters"][0].contains("version_tag"));
  EXPECT_TRUE(out["profile_descr"].is_null());
  p["clusters"][0]["priority"] = 1.5;
  EXPECT_EQ(error_of([&] { HubClientProfile::from_json(p, "CTX"); }), "CTX: /priority not found");
  // Emptying the list removes the faulty priority, so that the missing workloads list is the one
  // fault left.
  p["clusters"] = json::array();
  p.erase("workloads");
  EXPECT_EQ(error_of([&] { HubClientProfile::from_json(p, "CTX"); }), "CTX: /workloads not found");

  json proj = {{"project_uuid", "u"},
               {"project_name", "n"},
               {"project_descr", nullptr},
               {"entity_name", "e"},
               {"entity_uuid", "eu"}};
  auto pr = HubClientProject::from_json(proj);
  // The input has no color, and the record fills in this default. A null description is accepted
  // too and stays null when printed.
  EXPECT_EQ(pr.project_color, "#9E9E9E");
  EXPECT_TRUE(pr.to_json()["project_descr"].is_null());
  proj.erase("entity_uuid");
  EXPECT_EQ(error_of([&] { HubClientProject::from_json(proj); }),
            "HubClientProject::from_json: /entity_uuid not found");

  json reg = {{"container_registry_name", "r"},
              {"container_registry_uuid", "u"},
              {"url", "x"},
              {"user", "us"},
              {"passwd", "pw"},
              {"method", "docker"}};
  // Reading and printing must return the same object, with no key renamed, added or lost.
  EXPECT_EQ(HubClientContainerRegistry::from_json(reg).to_json(), reg);
  reg.erase("user");
  EXPECT_EQ(error_of([&] { HubClientContainerRegistry::from_json(reg); }),
            "HubClientContainerRegistry::from_json: /user not found");
}

TEST(ProjectRecords, LenientDeviceAndManagedWorkload) {
  // This reader does not throw for bad fields. The numeric address and the two missing texts
  // become empty strings, and the long input names are printed in short form, such as uuid for
  // managed_device_uuid.
  json d = {{"managed_device_uuid", "u"},
            {"managed_device_name", "n"},
            {"mac_address", 5},
            {"updated_tstamp", 9}};
  auto dev = HubClientManagedDevice::from_json(d);
  EXPECT_EQ(dev.to_json(), json({{"uuid", "u"},
                                 {"name", "n"},
                                 {"managed_device_type", ""},
                                 {"mac_address", ""},
                                 {"cluster_uuid", ""},
                                 {"updated_tstamp", 9}}));
  // A time stamp given as text or as a negative number becomes 0.
  for (json t : {json("9"), json(-9)}) {
    d["updated_tstamp"] = t;
    EXPECT_EQ(HubClientManagedDevice::from_json(d).updated_tstamp, 0u);
  }
  // Even a value that is no object at all gives a record of empty fields instead of an error.
  auto none = HubClientManagedDevice::from_json("text");
  EXPECT_EQ(none.uuid, "");
  EXPECT_EQ(none.updated_tstamp, 0u);
  auto mw = HubClientManagedWorkload::from_json({{"workload_type", "t"}, {"id", 3}, {"name", "n"}});
  EXPECT_EQ(mw.to_json(), json({{"workload_type", "t"}, {"id", ""}, {"name", "n"}, {"uuid", ""}}));
}

TEST(ConfigRecords, LmpConfigAndOverride) {
  // The address is stored with its spaces; trimming serves just the empty check, which the next
  // case fails. 9999 is the highest priority allowed.
  EXPECT_EQ(WorkloadLmpConfig::from_json({{"url", " u "}, {"priority", 9999}}).url, " u ");
  EXPECT_EQ(error_of([] {
              WorkloadLmpConfig::from_json({{"url", "  "}, {"priority", 1}});
            }),
            "WorkloadLmpConfig: url must not be empty");
  EXPECT_EQ(error_of([] {
              WorkloadLmpConfig::from_json({{"url", "u"}, {"priority", 10000}});
            }),
            "WorkloadLmpConfig: priority must be between 0 and 9999");
  // The address is empty and the priority missing. The missing field is reported, so both fields
  // are read before their values are judged.
  EXPECT_EQ(error_of([] {
              WorkloadLmpConfig::from_json({{"url", ""}});
            }),
            "WorkloadLmpConfig::from_json: /priority not found");

  struct Case {
    json value;
    const char* line;
  };
  // The override has three states: null leaves the choice to the project, 0 forces off, and 5 or
  // true forces on. The effective state is given as the text "True" and accepted.
  for (const auto& c : std::vector<Case>{{0, "Force Disabled"},
                                         {5, "Force Enabled"},
                                         {true, "Force Enabled"},
                                         {nullptr, "Use Project Default"}}) {
    auto o = ClusterLmpOverride::from_json({{"cluster_uuid", "c"},
                                            {"lmp_enabled_override", c.value},
                                            {"effective_lmp_enabled", "True"}});
    std::ostringstream out;
    print_lmp_override(o, out);
    EXPECT_EQ(out.str(), std::string("    Override:  ") + c.line + "\n    Effective: Enabled\n");
  }
  // The override does not take text, not even "true", whereas the effective field does.
  EXPECT_EQ(error_of([] {
              ClusterLmpOverride::from_json({{"cluster_uuid", "c"},
                                             {"lmp_enabled_override", "true"},
                                             {"effective_lmp_enabled", 1}});
            }),
            "ClusterLmpOverride: invalid lmp_enabled_override value");
  EXPECT_EQ(error_of([] {
              ClusterLmpOverride::from_json({{"cluster_uuid", "c"}});
            }),
            "ClusterLmpOverride::from_json: missing field 'effective_lmp_enabled'");

  // One stream collects all three prints, so the comparison also fixes their order, indentation
  // and line ends.
  std::ostringstream out;
  print_workload_lmp_config("w1", std::nullopt, out);
  print_workload_lmp_config("w2", WorkloadLmpConfig{"http://x", 7}, out);
  print_enabled_line("LMP", false, out);
  EXPECT_EQ(out.str(),
            "* Workload w1\n    LMP: Not configured\n* Workload w2\n    URL:      http://x\n    "
            "Priority: 7\n"
            "    LMP: Disabled\n");
}

TEST(ConfigRecords, RebootScheduleAndRetention) {
  json s = {{"schedule_mode", 0},
            {"minutes_after_midnight", 90},
            {"anchor", 2},
            {"days_after_anchor", 3}};
  // Mode 0 means active and mode 1, set next, means not active, the reverse of the usual reading
  // of a flag.
  EXPECT_TRUE(HubClusterRebootSchedule::from_json(s).active);
  s["schedule_mode"] = 1;
  auto r = HubClusterRebootSchedule::from_json(s);
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.anchor, HubClusterRebootScheduleAnchor::Weekly);
  // An anchor number without a matching anchor is an error that names the number, and no default
  // is used.
  for (int a : {0, 4}) {
    s["anchor"] = a;
    EXPECT_EQ(error_of([&] { HubClusterRebootSchedule::from_json(s); }),
              "No HubClusterRebootScheduleAnchor found for " + std::to_string(a));
  }
  using A = HubClusterRebootScheduleAnchor;
  EXPECT_EQ(schedule_anchor_name(A::Monthly), "Monthly");
  EXPECT_EQ(schedule_day_label(A::Weekly, 0), "Sunday");
  // In a weekly schedule 0 and 7 both stand for Sunday.
  EXPECT_EQ(schedule_day_label(A::Weekly, 7), "Sunday");
  EXPECT_EQ(schedule_day_label(A::Weekly, 6), "Saturday");
  EXPECT_EQ(schedule_day_label(A::Monthly, 31), "Day 31");
  EXPECT_EQ(schedule_day_label(A::Daily, 3), "");
  EXPECT_EQ(parse_schedule_day(A::Weekly, "sun"), 0u);
  EXPECT_EQ(parse_schedule_day(A::Weekly, "Mon"), 0u);
  EXPECT_EQ(parse_schedule_day(A::Weekly, "monday"), 0u);
  EXPECT_EQ(parse_schedule_day(A::Weekly, "wed"), 3u);
  // For a monthly anchor the day is read as a number and may have a plus sign. A daily anchor
  // needs no day, so the "9" below gives 0.
  EXPECT_EQ(parse_schedule_day(A::Monthly, "+12"), 12u);
  EXPECT_EQ(parse_schedule_day(A::Daily, "9"), 0u);

  // 400 does not fit in 8 bits, so a field that narrow would give a different number here.
  EXPECT_EQ(LogRetentionConfig::from_json({{"delete_logs_after_days", 400}}), 400u);
  json m = {{"phase1_days", 8},
            {"phase2_days", 35},
            {"delete_logs_after_days", 400},
            {"delete_metrics_after_days", 1}};
  EXPECT_EQ(MetricsRetentionConfig::from_json(m).to_json(), m);
  m.erase("phase2_days");
  EXPECT_EQ(error_of([&] { MetricsRetentionConfig::from_json(m); }),
            "MetricsRetentionConfig::from_json: /phase2_days not found");
}

}  // namespace
