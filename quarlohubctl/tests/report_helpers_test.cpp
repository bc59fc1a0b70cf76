// The families' report and reading helpers: the metrics tables, the node hardware
// report, the unit texts and rules, and the cluster's times, zones and addresses.

#include <sstream>

#include <gtest/gtest.h>

#include "family_util.hpp"
#include "quarlohubctl/cluster_commands.hpp"
#include "quarlohubctl/metrics_report.hpp"
#include "quarlohubctl/node_commands.hpp"
#include "quarlohubctl/unit_commands.hpp"
#include "vavizeduzi/error.hpp"

using nlohmann::json;
using namespace quarlohubctl;

namespace {

// Runs f and turns its outcome into a string, so one table can hold failures and successes, with
// "ok" for no error. An exception of another type passes through and fails the test.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "ok";
}

// The unit is chosen before rounding, so 1023.9 stays in bytes and prints as "1024 B". The
// decimals shrink as the number grows: 1.50, 10.0, 512. TB is the last unit: 3 * 2^50 bytes is
// 3072 TB, with no larger step.
TEST(MetricsReport, ByteSizes) {
  struct Case {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {0.5, "0.50 B"},
               {512, "512 B"},
               {1023.9, "1024 B"},
               {1024, "1.00 KB"},
               {1536, "1.50 KB"},
               {10.0 * 1024 * 1024, "10.0 MB"},
               {5.0 * 1099511627776.0, "5.00 TB"},
               {1125899906842624.0, "1024 TB"},
               {3.0 * 1125899906842624.0, "3072 TB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(describe_default_range("5m", true), "5m (default; no --range provided)");
  EXPECT_EQ(describe_default_range("1w", false), "1w");
}

// The replies below refer to these nodes by u1, u2 and u3. The ten letters of "node-three" set the
// width of the name column, so a rename changes the expected tables.
std::vector<vavizeduzi::HubClientNode> nodes() {
  std::vector<vavizeduzi::HubClientNode> out(3);
  out[0].node_name = "n1";
  out[0].node_uuid = "u1";
  out[1].node_name = "n2";
  out[1].node_uuid = "u2";
  out[2].node_name = "node-three";
  out[2].node_uuid = "u3";
  return out;
}

// Fixes the cluster name and range, so a test varies just the reply, the metric and the two flags.
std::string report(const json& reply, const std::string& metric, bool heading = false,
                   bool styled = false) {
  std::ostringstream out;
  print_cluster_metrics_table(out, "site", nodes(), reply, "5m", metric, heading, styled);
  return out.str();
}

// A row shows the last point of its series: n1 has 0.70, not 3.0. When a node is listed twice the
// first entry counts, so n2 keeps 0.71. A value that is text or absent prints as 0.00, but an
// empty series gives N/A and stays out of the average: (0.70 + 0.71) / 2 = 0.705, shown as 0.70.
// Dividing by three nodes would give 0.47. The upper-case metric name is accepted too.
TEST(MetricsReport, LoadTableWithThresholdsMissingNodeAndAverage) {
  json reply = {
      {"metrics",
       {{{"node_uuid", "u1"}, {"series", {{{"load_1", 3.0}}, {{"load_1", 0.7}, {"load_5", 0.5}}}}},
        {{"node_uuid", "u2"}, {"series", {{{"load_1", 0.71}, {"load_5", "x"}, {"load_15", 2}}}}},
        {{"node_uuid", "u2"}, {"series", {{{"load_1", 0.0}}}}},
        {{"node_uuid", "u3"}, {"series", json::array()}}}}};
  EXPECT_EQ(report(reply, "LOAD", true),
            "\nCluster: site | Metric: Load Average | Range: 5m\n\n"
            "┌────────────┬───────────┬─────────┬─────────┬──────────┬──────────┐\n"
            "│ Node Name  │ Node UUID │ Load 1m │ Load 5m │ Load 15m │ Status   │\n"
            "├────────────┼───────────┼─────────┼─────────┼──────────┼──────────┤\n"
            "│ n1         │ u1        │ 0.70    │ 0.50    │ 0.00     │ MEDIUM   │\n"
            "├────────────┼───────────┼─────────┼─────────┼──────────┼──────────┤\n"
            "│ n2         │ u2        │ 0.71    │ 0.00    │ 2.00     │ CRITICAL │\n"
            "├────────────┼───────────┼─────────┼─────────┼──────────┼──────────┤\n"
            "│ node-three │ u3        │ N/A     │ N/A     │ N/A      │ N/A      │\n"
            "├────────────┼───────────┼─────────┼─────────┼──────────┼──────────┤\n"
            "│ AVERAGE    │ -         │ 0.70    │ -       │ -        │ SUMMARY  │\n"
            "└────────────┴───────────┴─────────┴─────────┴──────────┴──────────┘\n\n");
}

// Usage is 100 minus the free share, so 49.5 free gives 50.5%. n2 has no entry and is not
// averaged, which leaves two nodes: (50.5 + 0) / 2 = 25.25, shown as 25.2, and swap is 1 GB / 2 =
// 512 MB.
TEST(MetricsReport, MemoryAndCpuRows) {
  json mem = {{"metrics",
               {{{"node_uuid", "u1"},
                 {"series", {{{"mem_free_pct", 49.5}, {"mem_fs_cache", 1536}, {"swap_used", 0}}}}},
                {{"node_uuid", "u3"},
                 {"series", {{{"mem_fs_cache", 10485760}, {"swap_used", 1073741824}}}}}}}};
  std::string out = report(mem, "memory");
  // The 26 are bytes, not characters: 23 for the title and its line breaks, and 3 for the UTF-8
  // box corner. Without the heading flag the title names neither cluster nor range.
  EXPECT_EQ(out.substr(0, 26), "\nMetric: Memory Usage\n\n┌");
  EXPECT_NE(out.find("│ n1         │ u1        │ 50.5%       │ 1.50 KB  │ 0 B       │ MEDIUM  │"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("│ n2         │ u2        │ N/A         │ N/A      │ N/A       │ N/A     │"),
            std::string::npos)
      << out;
  // No mem_free_pct: nothing used.
  EXPECT_NE(out.find("│ node-three │ u3        │ 0.0%        │ 10.0 MB  │ 1.00 GB   │ NORMAL  │"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("│ AVERAGE    │ -         │ 25.2%       │ 5.00 MB  │ 512 MB    │ SUMMARY │"),
            std::string::npos)
      << out;

  // The entry whose node_uuid is a number is skipped without an error, and an unknown metric name
  // gets the CPU table.
  json cpu = {
      {"metrics", {{{"node_uuid", "u2"}, {"series", {{{"cpu_load", 50}}}}}, {{"node_uuid", 7}}}}};
  out = report(cpu, "anything");
  EXPECT_NE(out.find("CPU Load %"), std::string::npos);
  EXPECT_NE(out.find("│ n2         │ u2        │ 50.0%      │ NORMAL  │"), std::string::npos)
      << out;
  // Without any metrics every cell is N/A and there is no average row.
  out = report(json::object(), "cpu");
  EXPECT_EQ(out.find("AVERAGE"), std::string::npos);
  // With styling off the output must hold no escape character.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Title is bold and underlined, CRITICAL bold red, SUMMARY bold. The reset code follows the word
// directly, so the padding of a cell lies outside the styling.
TEST(MetricsReport, StylesOnlyWhenAsked) {
  json cpu = {{"metrics", {{{"node_uuid", "u1"}, {"series", {{{"cpu_load", 90}}}}}}}};
  std::string out = report(cpu, "cpu", false, true);
  EXPECT_NE(out.find("\x1b[1;4mMetric: CPU Usage\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;31mCRITICAL\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1mSUMMARY\x1b[0m"), std::string::npos);
}

// A count of the wrong type ("8" as text) or below zero (-2) prints as 0, and an empty disk list
// adds no section. There is no timestamp here, so the "Last Updated" line is missing as well.
TEST(NodeSpecs, EmptyObjectPrintsDefaults) {
  std::ostringstream out;
  print_node_specs(out,
                   {{"cpu_cores", "8"}, {"cpu_threads", -2}, {"disks_summary", json::array()}});
  EXPECT_EQ(
      out.str(),
      "Node Hardware Specifications\n\nSystem Information:\n  Serial Number:  \n  Manufacturer:   "
      "\n"
      "  Product Name:   \n\nCPU:\n  Vendor:         \n  Model:          \n  Cores:          0\n"
      "  Threads:        0\n  Max MHz:        0\n\nMemory:\n  Total RAM:      0.00 GB\n"
      "  Total Swap:     0.00 GB\n\nOperating System:\n  OS Name:        \n  OS Version:     \n\n");
  // A timestamp of 0 is a real time and prints as the epoch; it must not be taken for an absent
  // one. The network entry shows the placeholder for each missing text.
  std::ostringstream stamp;
  print_node_specs(stamp, {{"updated_tstamp", 0}, {"networks_summary", {{{"is_wireless", 1}}}}});
  EXPECT_NE(stamp.str().find(
                "  Unknown - MAC: N/A - State: unknown\n\nLast Updated: 1970-01-01 00:00:00\n"),
            std::string::npos)
      << stamp.str();
}

// An entry needs a non-negative integer replica and an integer port. That drops the one without a
// port, replica -1, replica "2", the port written 30000.0 and the bare 7, leaving two of seven.
TEST(UnitHelpers, PortRuleTexts) {
  json a = json::parse(
      R"([{"replica":0,"external_port":30000},{"replica":1},{"replica":-1,"external_port":1},
          {"replica":"2","external_port":3},{"replica":2,"external_port":30000.0},{"replica":1,"external_port":30001},7])");
  EXPECT_EQ(format_port_assignments(a), (std::vector<std::string>{"r0:30000", "r1:30001"}));
  // The same strictness holds for replica numbers: text, negatives, fractions and null are passed
  // over, and the order of the rest is kept.
  EXPECT_EQ(format_invalid_replicas(json::parse(R"([3,"x",5,-1,2.5,null])")),
            (std::vector<std::string>{"3", "5"}));
  EXPECT_TRUE(format_invalid_replicas(json::array()).empty());
}

// The certificate text must not appear in the output, just whether a certificate and a key exist.
// The initializer is positional: the two booleans are node_balancing and then allow_http, so
// swapping those fields would still compile. nlohmann::json sorts its keys, which makes the dump
// comparable as one string.
TEST(UnitHelpers, ListEntryHidesKeyMaterialAndOrdersKeys) {
  vavizeduzi::HubClientUnit u;
  u.unit_uuid = "u";
  u.unit_type = 0;
  u.web_access =
      vavizeduzi::HubWebAccess{"h", std::nullopt, "CERT-TEXT", std::nullopt, true, false, 80};
  json j = unit_list_entry_json(u);
  EXPECT_EQ(
      j.dump(),
      "{\"cluster_cnt\":0,\"node_cnt\":0,\"run_as\":null,\"scale\":false,\"unit_descr\":\"\","
      "\"unit_name\":\"\","
      "\"unit_type\":\"Unknown\",\"unit_uuid\":\"u\",\"web_access\":{\"allow_http\":false,\"has_"
      "ssl_cert\":true,"
      "\"has_ssl_key\":false,\"hostname\":\"h\",\"hostname_exclude\":null,\"internal_port\":80,"
      "\"node_balancing\":true}}");
  // Only the first element spells out std::pair; the others are converted to its type. A number
  // outside 1 to 3 is shown as Unknown.
  for (auto [t, name] :
       {std::pair{1, "Unix Process"}, {2, "Container"}, {3, "Virtual Machine"}, {7, "Unknown"}}) {
    EXPECT_EQ(unit_type_display_name(t), name);
  }
}

TEST(UnitHelpers, ArgumentReadingRules) {
  // The split is at the first '=', so a value may contain more of them. Key and value may be
  // empty, and spaces on either side are kept.
  struct Env {
    const char* text;
    const char* key;
    const char* value;
  } envs[] = {{"A=b=c", "A", "b=c"}, {"=x", "", "x"}, {"A=", "A", ""}, {"A =  b", "A ", "  b"}};
  for (const auto& e : envs) {
    EXPECT_EQ(parse_env_assignment(e.text), (std::pair<std::string, std::string>{e.key, e.value}));
  }
  EXPECT_EQ(error_of([] { parse_env_assignment("A"); }),
            "Invalid set-env format. Expected KEY=VALUE");

  // No version given stays no version rather than becoming 0. A leading plus is allowed, and
  // 18446744073709551615 is 2^64 - 1, the largest value that fits.
  EXPECT_EQ(get_unit_version(std::nullopt), std::nullopt);
  EXPECT_EQ(get_unit_version("+7"), 7u);
  EXPECT_EQ(get_unit_version("18446744073709551615"), UINT64_MAX);
  // Empty text and overflow have messages of their own; a lone sign, a minus, a fraction or a
  // trailing space counts as an invalid digit. The last number is one past the maximum.
  for (auto [text, msg] : {std::pair{"", "cannot parse integer from empty string"},
                           {"+", "invalid digit found in string"},
                           {"-", "invalid digit found in string"},
                           {"-1", "invalid digit found in string"},
                           {"1.5", "invalid digit found in string"},
                           {"12 ", "invalid digit found in string"},
                           {"18446744073709551616", "number too large to fit in target type"}}) {
    EXPECT_EQ(error_of([&] { get_unit_version(std::string(text)); }), msg) << text;
  }

  // This is a plain suffix test that respects case: ".qcow2" passes without a file name, while
  // "qcow2" fails for lack of the dot.
  for (auto [p, ok] : {std::pair{".qcow2", true},
                       {"disk.qcow2", true},
                       {"disk.qcow2.zst", true},
                       {"disk.QCOW2", false},
                       {"disk.qcow2.gz", false},
                       {"qcow2", false}}) {
    EXPECT_EQ(is_vm_image_path(p), ok) << p;
  }
  // The underscore belongs to the prefix, nothing need follow it, and case matters.
  for (auto [n, prot] :
       {std::pair{"QUARLO_X", true}, {"QUARLO_", true}, {"quarlo_x", false}, {"QUARLO", false}}) {
    EXPECT_EQ(is_protected_env_name(n), prot) << n;
  }
  // The suffix is tested on the path, so the query and fragment after disk.qcow2 do no harm, but a
  // trailing slash does. The scheme may be in upper case, the suffix may not. "disk.qcow2" has the
  // right ending and still fails, because it does not parse as a URL.
  for (auto [url, msg] :
       {std::pair{"https://images.lan/vm/disk.qcow2?sig=1#x", "ok"},
        {"http://10.0.0.1:8080/disk.qcow2.zst", "ok"},
        {"HTTP://images.lan/disk.qcow2", "ok"},
        {"disk.qcow2", "vm_image must be a valid URL"},
        {"https://images.lan/disk.QCOW2", "vm_image must end with .qcow2 or .qcow2.zst"},
        {"https://images.lan/disk.qcow2/", "vm_image must end with .qcow2 or .qcow2.zst"},
        {"file:///var/lib/disk.qcow2", "vm_image must be an http or https URL"},
        {"ftp://images.lan/disk.qcow2", "vm_image must be an http or https URL"}}) {
    EXPECT_EQ(error_of([&] { check_vm_image_url(url); }), msg) << url;
  }
}

TEST(ClusterHelpers, ScheduleTimesZonesAndAddresses) {
  // The input is minutes since midnight. Hour 0 and hour 12 both print as 12, and the half of the
  // day changes at 720. Values past one day do not wrap: 1500 is hour 25, and 25 - 12 gives "13:00
  // PM".
  for (auto [m, text] : {std::pair{0, "12:00 AM"},
                         {59, "12:59 AM"},
                         {60, "1:00 AM"},
                         {719, "11:59 AM"},
                         {720, "12:00 PM"},
                         {779, "12:59 PM"},
                         {780, "1:00 PM"},
                         {1439, "11:59 PM"},
                         {1500, "13:00 PM"}}) {
    EXPECT_EQ(schedule_time_text(m), text) << m;
  }
  // Names must match in case, and older aliases such as US/Eastern count. A path or the name of a
  // data file such as zone.tab is not a zone, so finding a file by that name would not be a
  // sufficient test.
  for (auto [tz, ok] : {std::pair{"UTC", true},
                        {"America/New_York", true},
                        {"US/Eastern", true},
                        {"Europe/Zurich", true},
                        {"utc", false},
                        {"America/new_york", false},
                        {"../../../etc/passwd", false},
                        {"", false},
                        {"zone.tab", false}}) {
    EXPECT_EQ(is_iana_time_zone(tz), ok) << tz;
  }
  // The result is the canonical text, not the input: lower case, with the longest run of zero
  // groups shortened. In the last address that is the run of four, so the single zero before the 1
  // stays. An IPv4-mapped address keeps its dotted tail.
  for (auto [in, out] : {std::pair{"10.0.0.1", "10.0.0.1"},
                         {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
                         {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
                         {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"}}) {
    EXPECT_EQ(family::parse_ip_address(in), out);
  }
  // The rejected forms are an octet above 255, three octets, a leading zero, a leading space and a
  // host name.
  for (const char* bad : {"300.1.1.1", "10.0.0", "010.0.0.1", " 10.0.0.1", "host"}) {
    EXPECT_EQ(error_of([&] { family::parse_ip_address(bad); }), "invalid IP address syntax") << bad;
  }
}

}  // namespace
