// The real quarlohubctl's cluster family against the test hub over HTTPS: checks
// before any call, web access, metrics tables, reboots and storage settings.

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "hubctl_https.hpp"
#include "pem_cases.hpp"

using hubctl_test::HttpsHubTest;
using hubctl_test::sent;
using nlohmann::json;
using testkit::TestHub;
namespace s = testkit::sample;

namespace {

// Runs cluster commands through the fixture's run() and compares exit status and output with text
// spelled out here. What reached the hub is checked through methods(), body() and bodies(), mostly
// against whole bodies built with sent(). Unless a test scripts a reply, the hub answers from
// fixed sample data, so a read after a write need not show what was written. Tests that make
// several runs clear the recorded requests in between, so that a check sees only the calls of the
// run it is about. block_a() and cpu_table() hold the longer expected texts.
class ClusterCommands : public HttpsHubTest {};

// Expected block for cluster A, shared by the list and the lookup by name. n3 has no index, so its
// heading is a bare "Node", and its empty address lines keep their trailing blanks. Several
// addresses are joined with "; ".
std::string block_a() {
  return std::string("* alpha-site\n    UUID: ") + s::kClusterA +
         "\n    Description: Main site\n    Timezone: Europe/Zurich\n    Container images on "
         "shared storage: enabled\n"
         "    Node\n      Node UUID:    " +
         s::kNode3 +
         "\n      Node Name:    n3\n      Frontend IPs: \n      Backend IPs:  \n"
         "    Node 0\n      Node UUID:    " +
         s::kNode1 +
         "\n      Node Name:    n1\n      Frontend IPs: 10.0.0.1; 2001:db8::1\n      Backend IPs:  "
         "192.168.0.1\n"
         "    Node 1\n      Node UUID:    " +
         s::kNode2 +
         "\n      Node Name:    n2\n      Frontend IPs: 10.0.0.2\n      Backend IPs:  "
         "192.168.0.2\n";
}

TEST_F(ClusterCommands, HelpPathsForMissingSubcommands) {
  // The first element spells out its type so that the loop's list type can be deduced; the others
  // are converted to it.
  for (auto args : {std::vector<std::string>{"cluster"},
                    {"cluster", "set-leader-ip"},
                    {"cluster", "set-images-on-shared"}}) {
    auto r = run(args);
    // A missing subcommand prints help on standard output and leaves standard error empty, yet the
    // status is 1.
    EXPECT_EQ(r.status, 1) << args.back();
    // This name is a sibling of the two groups tried here, so finding it shows that the help is
    // that of the whole cluster family.
    EXPECT_NE(r.out.find("get-images-on-shared"), std::string::npos) << args.back();
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(methods().empty());
}

TEST_F(ClusterCommands, ListAndGetByName) {
  auto r = run({"cluster", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Cluster B covers the other branches of the block: no description, shared images disabled and a
  // single node.
  EXPECT_EQ(r.out, block_a() + "* beta-site\n    UUID: " + s::kClusterB +
                       "\n    No description set\n    Timezone: UTC\n    Container images on "
                       "shared storage: disabled\n"
                       "    Node 0\n      Node UUID:    " +
                       s::kNode4 +
                       "\n      Node Name:    n4\n      Frontend IPs: 10.1.0.4\n      Backend IPs: "
                       " 192.168.1.4\n");
  EXPECT_EQ(run({"cluster", "get-by-name", "alpha-site"}).out, block_a());
  EXPECT_EQ(body("w_get_cluster_by_name"), sent({{"cluster_name", "alpha-site"}}, true));
  // Node 0 of the reply is n3, whose missing index is null here and gave the bare "Node" heading
  // above.
  EXPECT_EQ(run({"cluster", "get-by-name", "alpha-site", "-J", "/cluster/nodes/0/node_index"}).out,
            "null\n");
  r = run({"cluster", "get-by-name", "nosuch"});
  EXPECT_EQ(r.err, "Error: Failed request: cluster not found\n");
  // This reply serves both runs below. An empty list becomes a sentence in text mode, but stays an
  // empty array when picked with -J.
  hub_->script("w_get_project_clusters", TestHub::ok({{"clusters", json::array()}}));
  EXPECT_EQ(run({"cluster", "list"}).out, "No clusters found\n");
  EXPECT_EQ(run({"cluster", "list", "-J", "/clusters"}).out, "[]\n");
}

TEST_F(ClusterCommands, CreateChecksInOrderBeforeAnyCall) {
  // The rows fix the order of the checks. "utc" comes with 2 nodes, which is refused as well, yet
  // the time zone error is the one shown. Time zones are matched by case, and a path in place of a
  // name is refused like any unknown zone.
  struct Case {
    // In order: name, node count and time zone, then options.
    std::vector<std::string> args;
    std::string error;  // empty: created
  } cases[] = {
      {{"ab", "3", "UTC"}, "Cluster name must be at least 3 characters long"},
      {{"abc", "2", "utc"},
       "Invalid timezone identifier. Please use IANA timezone format (e.g., UTC, "
       "America/New_York)"},
      {{"abc", "2", "../../etc/passwd"},
       "Invalid timezone identifier. Please use IANA timezone format (e.g., UTC, "
       "America/New_York)"},
      {{"abc", "2", "UTC"}, "Two-node clusters are not supported"},
      {{"abc", "17", "UTC"}, "Clusters with more than 16 nodes are not supported"},
      {{"alpha-site", "3", "UTC"}, "Cluster name already in use"},
      {{"\u00e9a", "0", "UTC"}, ""},
      {{"abc", "1", "America/New_York"}, ""},
      {{"abc", "16", "US/Eastern", "-d", "Lab"}, ""},
  };
  // The accented name among the accepted rows has two characters but three UTF-8 bytes, and passes
  // the minimum of 3. Node counts 0, 1 and 16 pass too; 2 and 17 do not.
  for (const auto& c : cases) {
    hub_->clear_requests();
    std::vector<std::string> args{"cluster", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1) << c.args[0];
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
      EXPECT_TRUE(bodies("w_create_cluster").empty());
      // Only the hub knows whether a name is taken, so this refusal alone may follow a call. The
      // others must come before anything is sent.
      if (c.error != "Cluster name already in use") {
        EXPECT_TRUE(methods().empty()) << c.error;
      }
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cluster \"c1a2b3c4-0000-4000-8000-0000000000ff\" created\n");
    // The name is checked before the cluster is created, and nothing else is called.
    EXPECT_EQ(methods(),
              (std::vector<std::string>{"w_check_cluster_name_if_existing", "w_create_cluster"}));
    EXPECT_EQ(body("w_check_cluster_name_if_existing"), sent({{"cluster_name", c.args[0]}}, true));
    json b = body("w_create_cluster");
    // The count is sent as a number, not as the text given on the command line.
    EXPECT_EQ(b["node_cnt"], std::stoull(c.args[1]));
    EXPECT_EQ(b["cluster_tz"], c.args[2]);
    // Only the row with -d has more than three arguments. Without the option the description is
    // sent as an empty string, not left out.
    EXPECT_EQ(b["cluster_descr"], c.args.size() > 3 ? "Lab" : "");
  }
  auto r = run({"cluster", "create", "abc", "3", "UTC", "-j"});
  // The hub's value is kept as JSON text, so the string itself contains the quotes, as in the
  // plain message above.
  EXPECT_EQ(json::parse(r.out)["cluster_uuid"], "\"c1a2b3c4-0000-4000-8000-0000000000ff\"");
  // A reply without a uuid still counts as created. By the same rule the missing value is shown as
  // null, without quotes.
  hub_->script("w_create_cluster", TestHub::ok());
  EXPECT_EQ(run({"cluster", "create", "abc", "3", "UTC"}).out, "Cluster null created\n");
}

TEST_F(ClusterCommands, UpdateExcludesItselfFromTheNameCheck) {
  auto r = run({"cluster", "update", s::kClusterA, "alpha-2", "New text", "Europe/Zurich"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The cluster's own uuid goes along with the name check, as otherwise an update that keeps the
  // name would be refused as already in use.
  EXPECT_EQ(body("w_check_cluster_name_if_existing"),
            sent({{"cluster_name", "alpha-2"}, {"exclude_cluster_uuid", s::kClusterA}}, true));
  EXPECT_EQ(body("w_update_cluster"), sent({{"cluster_uuid", s::kClusterA},
                                            {"cluster_name", "alpha-2"},
                                            {"cluster_descr", "New text"},
                                            {"cluster_tz", "Europe/Zurich"}},
                                           true));
  // The minimum name length of creation holds for updates too.
  EXPECT_EQ(run({"cluster", "update", s::kClusterA, "x", "c", "UTC"}).err,
            "Error: Cluster name must be at least 3 characters long\n");
  // Update succeeds silently, while decommission prints a confirmation.
  EXPECT_EQ(run({"cluster", "decommission", s::kClusterA}).out,
            std::string("Cluster ") + s::kClusterA + " decommissioned\n");
  // In JSON mode activate reports the resulting state along with the uuid.
  EXPECT_EQ(json::parse(run({"cluster", "activate", s::kClusterA, "-j"}).out),
            json({{"cluster_uuid", s::kClusterA}, {"cluster_state", "active"}}));
}

TEST_F(ClusterCommands, NotesPrintTextInEveryMode) {
  // Six values follow the uuid by position alone: address, notes, contact, site id, phone number,
  // access policy. The body below shows which field each one fills, so swapping two of them would
  // be noticed.
  std::vector<std::string> args{"cluster", "set-note", s::kClusterA, "1 Main St", "Gate",
                                "Ada",     "S-1",      "555",        "badge",     "-j"};
  // -j is given, but the confirmation is the same plain text.
  EXPECT_EQ(run(args).out,
            std::string("Cluster note for ") + s::kClusterA + " updated successfully\n");
  EXPECT_EQ(body("w_set_cluster_note"), sent({{"cluster_uuid", s::kClusterA},
                                              {"cluster_address", "1 Main St"},
                                              {"additional_notes", "Gate"},
                                              {"site_contact", "Ada"},
                                              {"site_id", "S-1"},
                                              {"site_phone_number", "555"},
                                              {"access_policy", "badge"}},
                                             true));
  // "Gate code 42" is the hub's sample note and not the "Gate" written above. The output is plain
  // text here too, in spite of -j.
  EXPECT_EQ(run({"cluster", "get-note", s::kClusterA, "-j"}).out,
            std::string("\n* Cluster ") + s::kClusterA +
                "\n    Cluster Address: 1 Main St\n    Additional Notes: Gate code 42\n    Site "
                "Contact: Ada\n"
                "    Access Policy: badge\n");
  // For cluster B the heading stands alone, with no empty field lines below it.
  EXPECT_EQ(run({"cluster", "get-note", s::kClusterB}).out,
            std::string("\n* Cluster ") + s::kClusterB + "\n");
}

TEST_F(ClusterCommands, GetWebAccessNeverShowsKeyMaterial) {
  auto r = run({"cluster", "get-web-access", s::kClusterA});
  // The last line is true only when certificate and key are both there. The sample has a
  // certificate but no key, as the JSON below shows, so it reads false.
  EXPECT_EQ(r.out,
            std::string("Cluster UUID: ") + s::kClusterA +
                "\nAllow HTTP: true\nHTTP Port: 80\nHTTPS Port: 443\nHTTP Client Max: 100\n"
                "HTTPS Client Max: 200\nDefault Target IP: 10.0.0.50\nDefault Target Port: 8080\n"
                "Default Target Is SSL: true\nHas own SSL certs: false\n");
  r = run({"cluster", "get-web-access", s::kClusterA, "-j"});
  // The sample's certificate text must not leak into JSON output, which carries only two flags
  // saying whether each part is present.
  EXPECT_EQ(r.out.find("secret-cert"), std::string::npos);
  // default_tgt_is_ssl stays the number 1 here, while the text form above shows it as true.
  EXPECT_EQ(json::parse(r.out), json({{"cluster_uuid", s::kClusterA},
                                      {"web_access",
                                       {{"allow_http", true},
                                        {"http_port", 80},
                                        {"https_port", 443},
                                        {"http_client_max", 100},
                                        {"https_client_max", 200},
                                        {"has_ssl_cert", true},
                                        {"has_ssl_key", false},
                                        {"default_tgt_ip", "10.0.0.50"},
                                        {"default_tgt_port", 8080},
                                        {"default_tgt_is_ssl", 1}}}}));
  // A cluster with no configuration is a normal answer: a sentence in text mode, null in JSON, and
  // no error.
  EXPECT_EQ(run({"cluster", "get-web-access", s::kClusterB}).out,
            std::string("No web access configuration found for cluster ") + s::kClusterB + "\n");
  EXPECT_EQ(
      run({"cluster", "get-web-access", s::kClusterB, "-j"}).out,
      std::string("{\n  \"cluster_uuid\": \"") + s::kClusterB + "\",\n  \"web_access\": null\n}\n");
  // A node's uuid stands in for a cluster here to get a reply without the field. A missing field
  // is an error, unlike a null one.
  EXPECT_EQ(run({"cluster", "get-web-access", s::kNode1}).err,
            "Error: Missing default_web_access in response\n");
}

TEST_F(ClusterCommands, SetWebAccessChecksEverythingBeforeSending) {
  // Supplies a matching certificate and key, plus a list of bad arguments, each with the error it
  // must cause.
  auto pem = hubctl_test::make_pem_files(home_.dir());
  std::vector<std::string> base{
      "cluster", "set-web-access", s::kClusterA, "true", "80", "443", "100", "200"};
  // The base command line is complete without the options, so each failure comes from the
  // arguments added here.
  for (const auto& c : pem.bad) {
    auto args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << c.error;
    // Only the start of the message is compared, leaving room for detail after it.
    EXPECT_EQ(r.err.rfind("Error: " + c.error, 0), 0u) << r.err;
    // An error about a key file must not quote the key.
    EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
  }
  std::string fifo = home_.dir() + "/fifo", cert = pem.cert, keyf = pem.key;
  // Equal ports are refused before any file is looked at; so are ports beyond 16 bits.
  auto r = run({"cluster", "set-web-access", s::kClusterA, "true", "8080", "8080", "1", "1",
                "--ssl-cert", fifo, "--ssl-key", fifo});
  EXPECT_EQ(r.err, "Error: HTTP port (8080) and HTTPS port (8080) must not be the same\n");
  r = run({"cluster", "set-web-access", s::kClusterA, "true", "70000", "4464", "1", "1"});
  EXPECT_EQ(r.err, "Error: http_port must be between 0 and 65535 (got 70000)\n");
  // Covers every run so far, the bad files included: none of them may have reached the hub.
  EXPECT_TRUE(methods().empty());

  r = run({"cluster", "set-web-access", s::kClusterA, "false", "80", "443", "100", "200",
           "--default-tgt-ip", " 10.0.0.5 ", "--default-tgt-port", "8443", "--default-tgt-is-ssl",
           "true", "--ssl-cert", cert, "--ssl-key", keyf, "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\n  \"cluster_uuid\": \"") + s::kClusterA + "\"\n}\n");
  json b = body("w_set_cluster_default_web_access");
  // Unlike the read commands, this one has to send the key's full text.
  EXPECT_EQ(b["ssl_key"], pem.key_pem);
  // The address was given with blanks around it and must be sent without them.
  EXPECT_EQ(b["default_tgt_ip"], "10.0.0.5");
  // "true" on the command line becomes the number 1 for this field, while allow_http is sent as a
  // boolean.
  EXPECT_EQ(b["default_tgt_is_ssl"], 1);
  EXPECT_EQ(b["default_tgt_port"], 8443);
  EXPECT_EQ(b["_project_uuid"], s::kProject);
  // Forget the run with all options, so that the body below comes from the run without them.
  hub_->clear_requests();
  EXPECT_EQ(run({"cluster", "set-web-access", s::kClusterA, "true", "80", "443", "100", "200"}).out,
            "");
  // Options not given are sent as explicit nulls rather than left out of the body.
  EXPECT_EQ(body("w_set_cluster_default_web_access"), sent({{"cluster_uuid", s::kClusterA},
                                                            {"allow_http", true},
                                                            {"http_port", 80},
                                                            {"https_port", 443},
                                                            {"http_client_max", 100},
                                                            {"https_client_max", 200},
                                                            {"ssl_cert", nullptr},
                                                            {"ssl_key", nullptr},
                                                            {"default_tgt_ip", nullptr},
                                                            {"default_tgt_port", nullptr},
                                                            {"default_tgt_is_ssl", nullptr}},
                                                           true));
}

// Expected table for cluster A. n3 has no reading, so it shows N/A and is left out of the average:
// (12.3 + 70.0) / 2 = 41.15, shown as 41.2%. Counting n3 as zero over three nodes would give
// 27.4%.
std::string cpu_table() {
  return std::string(
             "\nCluster: alpha-site | Metric: CPU Usage | Range: 5m (default; no --range "
             "provided)\n\n") +
         "┌───────────┬──────────────────────────────────────┬────────────┬─────────┐\n"
         "│ Node Name │ Node UUID                            │ CPU Load % │ Status  │\n"
         "├───────────┼──────────────────────────────────────┼────────────┼─────────┤\n"
         "│ n3        │ " +
         s::kNode3 +
         " │ N/A        │ N/A     │\n"
         "├───────────┼──────────────────────────────────────┼────────────┼─────────┤\n"
         "│ n1        │ " +
         s::kNode1 +
         " │ 12.3%      │ NORMAL  │\n"
         "├───────────┼──────────────────────────────────────┼────────────┼─────────┤\n"
         "│ n2        │ " +
         s::kNode2 +
         " │ 70.0%      │ MEDIUM  │\n"
         "├───────────┼──────────────────────────────────────┼────────────┼─────────┤\n"
         "│ AVERAGE   │ -                                    │ 41.2%      │ SUMMARY │\n"
         "└───────────┴──────────────────────────────────────┴────────────┴─────────┘\n\n";
}

TEST_F(ClusterCommands, MetricsTables) {
  // -j changes nothing here: the table is printed as it is without it.
  auto r = run({"cluster", "metrics", "-c", s::kClusterA, "-m", "cpu", "-j"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, cpu_table());
  // Nodes are asked for in the order of the cluster's own list, n3 first, and the default range is
  // sent as "5m".
  EXPECT_EQ(body("w_get_cluster_node_cpu_metrics"),
            sent({{"node_uuids", {s::kNode3, s::kNode1, s::kNode2}}, {"time_range", "5m"}}, true));

  // All three metrics: the heading comes first, load is read from the memory figures.
  hub_->clear_requests();
  // Without -m all three metrics are shown, and -n narrows them to one node. A range that was
  // given appears in the heading without the note about the default.
  r = run({"cluster", "metrics", "-c", s::kClusterA, "--range", "1w", "-n", s::kNode1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind(
          "\nCluster: alpha-site | Metric: CPU Usage, Memory Usage, Load Average | Range: 1w\n\n"
          "Metric: CPU Usage\n\n",
          0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("Metric: Memory Usage\n"), std::string::npos);
  // Matched from the first value on, so the check does not depend on how wide the name columns
  // are.
  EXPECT_NE(r.out.find(" │ 75.0%       │ 1.50 KB  │ 0 B       │ CRITICAL │"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" │ 0.70    │ 0.50    │ 0.25     │ MEDIUM  │"), std::string::npos) << r.out;
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"w_get_project_clusters", "w_get_cluster_node_cpu_metrics",
                                      "w_get_cluster_node_memory_metrics",
                                      "w_get_cluster_node_memory_metrics"}));
  // The second request is the one made for the load table. It must keep the node filter as well.
  EXPECT_EQ(bodies("w_get_cluster_node_memory_metrics")[1]["node_uuids"], json({s::kNode1}));
  // Output that does not go to a terminal must hold no escape sequences.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // Metric names are taken in any case, while an unknown one is a usage error with status 2.
  EXPECT_EQ(run({"cluster", "metrics", "-c", s::kClusterA, "-m", "LOAD"}).status, 0);
  EXPECT_EQ(run({"cluster", "metrics", "-c", s::kClusterA, "-m", "disk"}).status, 2);
  hub_->clear_requests();
  // Node 4 belongs to cluster B, so filtering cluster A by it leaves nothing. The program stops
  // after reading the cluster list and asks for no metrics.
  r = run({"cluster", "metrics", "-c", s::kClusterA, "-n", s::kNode4});
  EXPECT_EQ(r.out, "No nodes found\n");
  EXPECT_EQ(methods(), std::vector<std::string>{"w_get_project_clusters"});
  // The uuid of a node matches no cluster in the list.
  EXPECT_EQ(run({"cluster", "metrics", "-c", s::kNode4}).err, "Error: Cluster not found\n");

  // A failing first metric leaves the heading printed.
  hub_->script("w_get_cluster_node_cpu_metrics",
               TestHub::reply_json({{"_status", "ERR"}, {"error", "busy"}}));
  r = run({"cluster", "metrics", "-c", s::kClusterA});
  EXPECT_EQ(r.status, 1);
  // The heading is written before the first metric is asked for, so it is already out when that
  // call fails. No blank line or table follows it.
  EXPECT_EQ(r.out,
            "\nCluster: alpha-site | Metric: CPU Usage, Memory Usage, Load Average | Range: 5m "
            "(default; no --range provided)\n");
  EXPECT_EQ(r.err, "Error: Failed request: busy\n");
}

TEST_F(ClusterCommands, MetricsStylesOnlyOnATerminal) {
  // The second argument runs the program on a terminal, where styles are switched on.
  auto r = run({"cluster", "metrics", "-c", s::kClusterA, "-m", "cpu"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\x1b[1mCluster: alpha-site | Metric: CPU Usage"), std::string::npos)
      << r.out;
  // The escape codes are bold green for NORMAL and bold yellow for MEDIUM; the heading and the
  // column names are only bold.
  EXPECT_NE(r.out.find("\x1b[1;32mNORMAL\x1b[0m"), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[1;33mMEDIUM\x1b[0m"), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[1mNode Name\x1b[0m"), std::string::npos);
}

TEST_F(ClusterCommands, RebootSchedules) {
  EXPECT_EQ(
      run({"cluster", "get-reboot-schedule", s::kClusterA}).out,
      std::string("\n* Cluster ") + s::kClusterA +
          "\n    Time:   12:30 PM\n    When:   Weekly\n    Day:    Wednesday\n    Active: true\n");
  // JSON output keeps the stored numbers and turns only the anchor into a word.
  EXPECT_EQ(json::parse(run({"cluster", "get-reboot-schedule", s::kClusterA, "-j"}).out),
            json({{"cluster_uuid", s::kClusterA},
                  {"active", true},
                  {"minutes_after_midnight", 750},
                  {"anchor", "Weekly"},
                  {"days_after_anchor", 3}}));
  // The hub answers this uuid with a monthly, inactive schedule, which covers the other wording.
  EXPECT_EQ(
      run({"cluster", "get-reboot-schedule", s::kNode1}).out,
      std::string("\n* Cluster ") + s::kNode1 +
          "\n    Time:   1:00 AM\n    When:   Monthly\n    Day:    Day 1\n    Active: false\n");
  // Cluster B's anchor is 4, while the program knows 1 to 3 for daily, weekly and monthly. It
  // reports the number instead of showing a wrong schedule.
  EXPECT_EQ(run({"cluster", "get-reboot-schedule", s::kClusterB}).err,
            "Error: No HubClusterRebootScheduleAnchor found for 4\n");

  // Time and options as typed, and the three numbers they must turn into.
  struct Case {
    std::vector<std::string> args;
    // The anchor is 1 for daily, 2 for weekly and 3 for monthly. The mode is 2 for an active
    // schedule, which is the default, and 1 with --active false. A daily schedule sends day 0.
    int anchor, day, mode;
  } cases[] = {{{"120", "--daily"}, 1, 0, 2},
               {{"5", "--weekly", "SATURDAY"}, 2, 6, 2},
               {{"5", "--weekly", "sunday"}, 2, 0, 2},
               {{"+5", "--monthly", "15", "--active", "false"}, 3, 15, 1},
               {{"1439", "--monthly", "0"}, 3, 0, 2}};
  // Weekday names are taken in any case, with Sunday as 0 and Saturday as 6. A leading plus sign
  // is allowed, and 1439 is the last minute of a day: 24 * 60 - 1.
  for (const auto& c : cases) {
    hub_->clear_requests();
    std::vector<std::string> args{"cluster", "set-reboot-schedule", s::kClusterA};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    json b = body("w_set_cluster_reboot_schedule");
    EXPECT_EQ(b["anchor"], c.anchor) << c.args[1];
    EXPECT_EQ(b["days_after_anchor"], c.day) << c.args[1];
    EXPECT_EQ(b["schedule_mode"], c.mode) << c.args[1];
    // stoi reads "+5" as 5 too, so the expected time can come straight from the argument.
    EXPECT_EQ(b["minutes_after_midnight"], std::stoi(c.args[0]));
  }
  hub_->clear_requests();
  // One fault in each row: no period at all, two periods at once, a time one minute past the end
  // of the day, an unknown weekday, and a value other than true or false for --active.
  for (auto bad : {std::vector<std::string>{"90"},
                   {"90", "--daily", "--weekly", "mon"},
                   {"1440", "--daily"},
                   {"90", "--weekly", "tu"},
                   {"90", "--daily", "--active", "no"}}) {
    std::vector<std::string> args{"cluster", "set-reboot-schedule", s::kClusterA};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(run(args).status, 2) << bad.back();
  }
  // Each of these is refused while the arguments are read, so the hub is never asked.
  EXPECT_TRUE(methods().empty());

  // Switching keeps the stored time and day and writes the mode, also when unchanged.
  EXPECT_EQ(run({"cluster", "enable-reboot-schedule", s::kClusterA}).out, "");
  // These are the values read back above, 750 minutes and day 3, with "Weekly" turned back into 2.
  // The schedule was active already, and mode 2 is still written.
  EXPECT_EQ(body("w_set_cluster_reboot_schedule"), sent({{"cluster_uuid", s::kClusterA},
                                                         {"minutes_after_midnight", 750},
                                                         {"anchor", 2},
                                                         {"days_after_anchor", 3},
                                                         {"schedule_mode", 2}},
                                                        true));
  hub_->clear_requests();
  // The stored schedule has to be read first, and cluster B's anchor 4 cannot be understood. The
  // command fails there and must write nothing.
  EXPECT_EQ(run({"cluster", "disable-reboot-schedule", s::kClusterB}).status, 1);
  EXPECT_TRUE(bodies("w_set_cluster_reboot_schedule").empty());
}

TEST_F(ClusterCommands, LeaderIp) {
  auto r =
      run({"cluster", "set-leader-ip", "assign", s::kClusterA, "--cluster-ip", "10.0.0.100", "-j"});
  // The progress line comes before the JSON even with -j, so the output as a whole is not one JSON
  // document.
  EXPECT_EQ(r.out, std::string("Assigning cluster IP 10.0.0.100 to cluster ") + s::kClusterA +
                       "\n{\n  \"_status\": \"OK\",\n  \"cluster_ip\": \"10.0.0.100\"\n}\n");
  EXPECT_EQ(
      run({"cluster", "set-leader-ip", "assign", s::kClusterA, "--cluster-ip", "10.0.0.100"}).out,
      std::string("Assigning cluster IP 10.0.0.100 to cluster ") + s::kClusterA + "\nCluster " +
          s::kClusterA + ": cluster IP set to 10.0.0.100\n");
  hub_->clear_requests();
  r = run({"cluster", "set-leader-ip", "clear", s::kClusterA});
  EXPECT_EQ(r.out, std::string("Clearing cluster IP for cluster ") + s::kClusterA + "\nCluster " +
                       s::kClusterA + ": cluster IP cleared\n");
  // Clearing uses the same call as assigning, with null for the address.
  EXPECT_EQ(body("w_set_cluster_cluster_ip_cfg"),
            sent({{"cluster_uuid", s::kClusterA}, {"cluster_ip", nullptr}}, true));
  hub_->clear_requests();
  // The address is sent in its canonical form: lower case, with the run of zero groups shortened
  // to "::".
  run({"cluster", "set-leader-ip", "assign", s::kClusterA, "--cluster-ip", "FD00:0:0::1"});
  EXPECT_EQ(body("w_set_cluster_cluster_ip_cfg")["cluster_ip"], "fd00::1");
  // The address in the reply is checked too. An empty string or one with a leading blank is
  // refused, and the error shows it exactly as received.
  for (json bad : {json(""), json(" 10.0.0.1")}) {
    hub_->script("w_set_cluster_cluster_ip_cfg", TestHub::ok({{"cluster_ip", bad}}));
    r = run({"cluster", "set-leader-ip", "clear", s::kClusterA});
    EXPECT_EQ(r.err, std::string("Error: Server returned invalid cluster_ip for cluster ") +
                         s::kClusterA + ": " + bad.get<std::string>() + "\n");
  }
  // An address that is not a string at all must not be reported as cleared.
  hub_->script("w_set_cluster_cluster_ip_cfg", TestHub::ok({{"cluster_ip", 7}}));
  EXPECT_NE(run({"cluster", "set-leader-ip", "clear", s::kClusterA}).out.find("cluster IP cleared"),
            std::string::npos);
}

TEST_F(ClusterCommands, SharedStorageSettingsKeepTheTokenOnWrappedErrors) {
  // The shared image commands print plain text whether or not -j is given.
  EXPECT_EQ(
      run({"cluster", "set-images-on-shared", "disable", s::kClusterA, "-j"}).out,
      std::string("Container images on shared storage for ") + s::kClusterA + " set to disabled\n");
  EXPECT_EQ(body("w_set_images_on_shared"),
            sent({{"cluster_uuid", s::kClusterA}, {"images_on_shared", false}}, true));
  EXPECT_EQ(run({"cluster", "get-images-on-shared", s::kClusterA, "-j"}).out,
            std::string("\n* Cluster ") + s::kClusterA +
                "\n    Container images on shared storage: enabled\n");
  // The hub's reply to this uuid lacks the setting. The error gives the path that was looked up,
  // so a missing value is not taken for disabled.
  EXPECT_EQ(run({"cluster", "get-images-on-shared", s::kNode1}).err,
            "Error: get_images_on_shared: /container_cfg/images_on_shared not found\n");

  EXPECT_EQ(run({"cluster", "get-quarlofs-config", s::kClusterA}).out,
            std::string("\n* Cluster ") + s::kClusterA +
                "\n    QuarloFS enabled: true\n    Storage enabled nodes: 4\n");
  EXPECT_EQ(run({"cluster", "get-quarlofs-config", s::kNode1}).out,
            std::string("\n* Cluster ") + s::kNode1 +
                "\n    QuarloFS enabled: false\n    Storage enabled nodes: 0\n");
  // JSON output has no node count for this uuid, where the text form above shows 0.
  EXPECT_EQ(run({"cluster", "get-quarlofs-config", s::kNode1, "-j"}).out,
            "{\n  \"_status\": \"OK\",\n  \"quarlofs_config\": false\n}\n");

  hub_->clear_requests();
  // Without --active the command means enable, which needs at least 4 nodes with storage. It
  // therefore reads the configuration first, finds 3 for cluster B and stops before writing.
  auto r = run({"cluster", "set-quarlofs-config", s::kClusterB});
  EXPECT_EQ(r.err,
            "Error: Cannot enable QuarloFS: cluster requires at least 4 nodes with storage enabled "
            "(found 3)\n");
  EXPECT_EQ(methods(), std::vector<std::string>{"w_get_quarlofs_config"});
  // Cluster A has exactly the 4 nodes needed, so the limit itself is accepted.
  EXPECT_EQ(run({"cluster", "set-quarlofs-config", s::kClusterA}).out,
            std::string("QuarloFS config for ") + s::kClusterA + " set to true\n");
  hub_->clear_requests();
  // Switching off needs no minimum, so the node count is not read and the set call is the only
  // one.
  EXPECT_EQ(
      json::parse(run({"cluster", "set-quarlofs-config", s::kClusterB, "-a", "false", "-j"}).out),
      json({{"cluster_uuid", s::kClusterB}, {"quarlofs_config", false}}));
  EXPECT_EQ(methods(), std::vector<std::string>{"w_set_quarlofs_config"});

  // _cleartoken makes other commands drop the saved token. These two put their own text in front
  // of the error instead, and the saved login must survive it.
  json refused = {{"_status", "ERR"}, {"_cleartoken", true}};
  hub_->script("w_set_images_on_shared", TestHub::reply_json(refused));
  hub_->script("w_set_quarlofs_config", TestHub::reply_json(refused));
  EXPECT_EQ(run({"cluster", "set-images-on-shared", "enable", s::kClusterA}).err,
            "Error: Failed to set images on shared: Failed request: Token rejected\n");
  EXPECT_EQ(run({"cluster", "set-quarlofs-config", s::kClusterB, "--active", "false"}).err,
            "Error: Failed to set QuarloFS config: Failed request: Token rejected\n");
  // Checked after both refusals, so neither of them may have touched the auth file.
  EXPECT_EQ(home_.auth_json()["auth"][0]["token"], "tok-secret");
}

TEST_F(ClusterCommands, LmpOverride) {
  // A null override means that the project's setting applies. The effective state is shown on a
  // line of its own, as the override alone does not tell it.
  EXPECT_EQ(run({"cluster", "get-lmp-override", s::kClusterA}).out,
            std::string("\n* Cluster ") + s::kClusterA +
                "\n    Override:  Use Project Default\n    Effective: Enabled\n");
  EXPECT_EQ(json::parse(run({"cluster", "get-lmp-override", s::kClusterA, "-j"}).out),
            json({{"cluster_uuid", s::kClusterA},
                  {"lmp_enabled_override", nullptr},
                  {"effective_lmp_enabled", true}}));
  // Modes are taken in any case and become true, false or null. Null is sent explicitly, since it
  // is what removes an override.
  for (auto [mode, sent_value] :
       {std::pair{"Enable", json(true)}, {"disable", json(false)}, {"DEFAULT", json(nullptr)}}) {
    hub_->clear_requests();
    auto r = run({"cluster", "set-lmp-override", s::kClusterA, "--mode", mode});
    EXPECT_EQ(r.status, 0) << r.err;
    // The reply decides what is shown.
    EXPECT_NE(r.out.find("    Override:  Force Enabled\n"), std::string::npos);
    // The request has to follow the mode given, even though the output above is the same in all
    // three runs.
    EXPECT_EQ(body("w_set_cluster_lmp_override")["lmp_enabled_override"], sent_value);
  }
  // Only the three mode words are accepted; anything like "on" is a usage error.
  EXPECT_EQ(run({"cluster", "set-lmp-override", s::kClusterA, "--mode", "on"}).status, 2);
}

}  // namespace
