// The metric policy and profile commands run for real against the test hub.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlohubctl/term_style.hpp"

#include "admin_fixture.hpp"

namespace {

using namespace admin_test;

// Expected text of `policy get` for the sample project when stdout is no terminal, so it holds no
// escapes. Adjacent literals are joined by the compiler, which is why each table row is split over
// two of them. Its figures matter beyond this table: the colour test below looks for 85, 100, 84,
// 70 and 69 in the same output.
const std::string kPolicyTable =
    "┌─────────┬───────────┬────────────┬────────────────────────┬─────────────────────────┬───────"
    "─────────────────┬─────────────────────────┐\n"
    "│ Metric  │ Warning % │ Critical % │ Warning Duration (sec) │ Critical Duration (sec) │ "
    "Warning Recovery (sec) │ Critical Recovery (sec) │\n"
    "├─────────┼───────────┼────────────┼────────────────────────┼─────────────────────────┼───────"
    "─────────────────┼─────────────────────────┤\n"
    "│ CPU     │ 60        │ 85         │ 30                     │ 90                      │ 120   "
    "                 │ 600                     │\n"
    "├─────────┼───────────┼────────────┼────────────────────────┼─────────────────────────┼───────"
    "─────────────────┼─────────────────────────┤\n"
    "│ Memory  │ 70        │ 100        │ 60                     │ 60                      │ 60    "
    "                 │ 300                     │\n"
    "├─────────┼───────────┼────────────┼────────────────────────┼─────────────────────────┼───────"
    "─────────────────┼─────────────────────────┤\n"
    "│ Disk    │ 69        │ 84         │ 60                     │ 60                      │ 60    "
    "                 │ 300                     │\n"
    "├─────────┼───────────┼────────────┼────────────────────────┼─────────────────────────┼───────"
    "─────────────────┼─────────────────────────┤\n"
    "│ Network │ 1         │ 60         │ 45                     │ 46                      │ 47    "
    "                 │ 48                      │\n"
    "└─────────┴───────────┴────────────┴────────────────────────┴─────────────────────────┴───────"
    "─────────────────┴─────────────────────────┘\n";

// Successes, parser errors and refusals go into one list for check(), which compares exit status,
// output and the exact sequence of hub calls. An empty call list therefore proves that nothing was
// sent.
TEST_F(Admin, Policy) {
  // The set and reset cases that name this project show that the UUID sent comes from the
  // argument, since the stored login is for P.
  const std::string other = sp::kOtherProject;
  // `policy get` must ask for the project list first and the policy second, because check()
  // compares calls by position. Both bodies carry P as spelled in the sample, so an upper-case
  // argument has to be normalised before it is sent.
  const Call projects{"w_get_projects", body(json::object())};
  const Call policy{"w_get_project_metric_policy", body(json::object())};
  // A reset has no hub method of its own: it is an ordinary set that carries all six values for
  // each of the four metrics, 24 keys in one call.
  json defaults = json::object();
  for (const char* m : {"cpu", "mem", "disk", "net"}) {
    std::string p = m;
    defaults[p + "_warning_pct"] = 60;
    defaults[p + "_critical_pct"] = 80;
    defaults[p + "_warning_duration_sec"] = 60;
    defaults[p + "_critical_duration_sec"] = 60;
    defaults[p + "_warning_recovery_sec"] = 60;
    defaults[p + "_critical_recovery_sec"] = 300;
  }
  // A set sends just the options given and never fetches the stored policy, so values are not
  // compared with it: a CPU warning of 100 is accepted for P although its stored critical is 85.
  // Durations have no order between them either, as 600 for warning and 30 for critical pass. The
  // last case, -1, stops in the parser with status 2, where check() wants some error text but
  // ignores its wording.
  std::vector<Case> cases = {
      {{"policy", "get", upper(P)},
       0,
       "\nMetrics Policy\n  Project UUID: " + P + "\n  Project Name: Sample\n\n" + kPolicyTable +
           "\n",
       "",
       {projects, policy}},
      {{"policy", "get", P, "-J", ".cpu_critical_pct"}, 0, "85\n", "", {projects, policy}},
      {{"policy", "set", upper(other), "--mem-warning", "65", "--disk-critical-dur", "120",
        "--cpu-warning-dur", "600", "--cpu-critical-dur", "30", "--cpu-critical", "50"},
       0,
       "Metrics policy updated successfully\n",
       "",
       {{"w_set_project_metric_policy", body({{"mem_warning_pct", 65},
                                              {"disk_critical_duration_sec", 120},
                                              {"cpu_warning_duration_sec", 600},
                                              {"cpu_critical_duration_sec", 30},
                                              {"cpu_critical_pct", 50}},
                                             other)}}},
      {{"policy", "set", P, "--cpu-warning", "100", "-J", "."},
       0,
       "{\"_status\":\"OK\",\"updated\":true}\n",
       "",
       {{"w_set_project_metric_policy", body({{"cpu_warning_pct", 100}})}}},
      {{"policy", "reset", other},
       0,
       "✓ Metrics policy reset to defaults\n",
       "",
       {{"w_set_project_metric_policy", body(defaults, other)}}},
      {{"policy", "set", P, "--cpu-warning", "-1"}, 2, "", "", {}},
  };
  // `opts` follows `policy set P`; `error` leaves out the "Error: " prefix and the newline, which
  // the loop below adds.
  struct Refusal {
    std::vector<std::string> opts;
    std::string error;
  };
  // Several entries break two rules at once to pin which one is reported. Percentage ranges come
  // before the warning/critical comparison: with CPU 90/80 and memory critical 101, the 101 is
  // named. CPU comes before network whatever the order of the options. The percentage comparison
  // in turn comes before the minimum for durations, so memory 90/10 wins over a disk duration of
  // 0. Equal values, such as 80/80 or 300/300, are refused too.
  const std::vector<Refusal> refusals = {
      {{}, "No policy values provided to update. Use --help to see available options."},
      {{"--cpu-warning", "0"}, "cpu_warning must be at least 1"},
      {{"--cpu-warning", "101"}, "cpu_warning cannot exceed 100"},
      {{"--cpu-warning", "90", "--cpu-critical", "80", "--mem-critical", "101"},
       "mem_critical cannot exceed 100"},
      {{"--net-critical", "0", "--cpu-critical", "500"}, "cpu_critical cannot exceed 100"},
      {{"--cpu-warning", "80", "--cpu-critical", "80"},
       "CPU critical must be greater than CPU warning"},
      {{"--disk-warning-dur", "0", "--mem-warning", "90", "--mem-critical", "10"},
       "Memory critical must be greater than Memory warning"},
      {{"--net-warning-rec-sec", "300", "--net-critical-rec-sec", "300"},
       "Network critical recovery must be greater than Network warning recovery"},
      {{"--disk-warning-dur", "0"}, "disk_warning_dur must be at least 1"},
  };
  // Each refusal must end with status 1 and no hub call, which shows that the values are checked
  // before anything is sent.
  for (const auto& f : refusals) {
    std::vector<std::string> args{"policy", "set", P};
    args.insert(args.end(), f.opts.begin(), f.opts.end());
    cases.push_back({args, 1, "", "Error: " + f.error + "\n", {}});
  }
  // This has to run before the project list is scripted anew below, because the `get` cases expect
  // the name "Sample".
  check(cases);

  // A project the list lacks, and a list that is no array, give "Unknown".
  hub_->script("w_get_projects", TestHub::ok({{"projects", {{"a", 1}}}}));
  // The scripted `projects` is the object {"a":1}, not an array. The command must still print the
  // policy, with only the name replaced.
  auto r = run({"policy", "get", P});
  EXPECT_NE(r.out.find("  Project Name: Unknown\n"), std::string::npos) << r.out;
}

// The sample figures sit on the edges of the colour bands: 84 is still yellow and 85 is red, while
// 70 is yellow and 69 is not. The colour follows the number, not the column, as yellow is expected
// for a warning (70) and for a critical value (84).
TEST_F(Admin, PolicyColoursOnlyOnATerminal) {
  // Plain http to the loopback hub: the pseudo-terminal runs the program directly.
  home_.write_auth({{"auth", {entry(P, true, "tok", hub_->http_url())}}});
  // The fixture's run() would overwrite the wrapper with its mount-namespace one, so this test
  // calls home_.run() itself and must set the time zone by hand.
  RunOptions o;
  o.env.push_back("TZ=UTC");
  // script(1) takes the command as one text.
  o.wrapper = {"sh", "-c", "exec script -qec \"$0 $*\" /dev/null"};
  // The program and its arguments follow the wrapper, so sh sees the program as $0 and the rest as
  // $*. Joining them with spaces loses quoting, which is harmless only while no argument holds
  // spaces or shell characters. The -e flag makes script return the program's own exit status,
  // which the next assertion depends on.
  auto r = home_.run({"policy", "get", P}, o);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  using quarlohubctl::term_style::paint;
  namespace ts = quarlohubctl::term_style;
  // The expected text is the bare number passed through the program's own paint(), so column
  // padding has to stay outside the coloured part.
  for (const char* red : {"85", "100"})
    EXPECT_NE(r.out.find(paint(red, ts::colored(ts::Color::Red), true)), std::string::npos) << red;
  for (const char* yellow : {"70", "84"}) {
    EXPECT_NE(r.out.find(paint(yellow, ts::colored(ts::Color::Yellow), true)), std::string::npos)
        << yellow;
  }
  EXPECT_NE(r.out.find(paint("Metrics Policy", ts::kBoldUnderline, true)), std::string::npos);
  EXPECT_NE(r.out.find(paint("Metric", ts::kBold, true)), std::string::npos);
  EXPECT_EQ(r.out.find(paint("69", ts::colored(ts::Color::Yellow), true)), std::string::npos);
  // Without a terminal: the golden table, no escapes.
  EXPECT_EQ(run({"policy", "get", P}).out.find('\x1b'), std::string::npos);
}

TEST_F(Admin, Profile) {
  // `pc` is already assigned to the profile in the sample and `newc` is not, which separates the
  // refused assignment from the accepted ones.
  const std::string prof = sp::kProfile, pc = sp::kProfileCluster,
                    newc = "c4c4c4c4-0000-4000-8000-00000000000d";
  // An empty brace gives a null JSON value, which body() turns into an object when it adds the
  // first key.
  const Call get_all{"w_get_profiles", body({})};
  const Call details{"w_get_profile_details", body({{"profile_uuid", prof}})};
  // The hub takes the per-cluster values as parallel arrays, here with one element each, while the
  // profile UUID stays a plain string. Whole scales such as 1 still match a sent 1.0, since the
  // JSON library compares numbers by value.
  auto assign_body = [&](double cs, double ns, uint64_t prio, uint64_t tag) {
    return body({{"cluster_scales", {cs}},
                 {"cluster_uuids", {newc}},
                 {"node_scales", {ns}},
                 {"priorities", {prio}},
                 {"profile_uuid", prof},
                 {"version_tags", {tag}}});
  };
  // Assign fetches the profiles before it judges the request, so even a bad tag, priority or scale
  // costs one call, and the assignment follows only if all checks pass. Tags are trimmed and
  // ignore case: " Stage " is sent as 8. Infinity and NaN fail with the same message as a scale
  // that is too small. In create, a blank description is sent as "" but an omitted one as null.
  // Scales in the text list avoid exponents, hence 0.0000001.
  check({
      {{"profile", "list"},
       0,
       "* web\n    UUID:   " + prof +
           "\n    Descr:  front ends\n    Clusters: \n        #1: east, uuid=" + pc +
           ", tag=1, priority=10, cluster_scale=1, node_scale=0.5\n        #2: zeta, uuid=" +
           sp::kClusterZeta +
           ", tag=8, priority=2, cluster_scale=2.25, node_scale=0.0000001\n    Workloads: \n       "
           " Not assigned to "
           "any workloads\n* batch\n    UUID:   e0e0e0e0-0000-4000-8000-000000000002\n    Descr:  "
           "<no description>\n"
           "    Clusters: \n        Not assigned to any clusters\n",
       "",
       {get_all}},
      {{"profile", "list", "-J", "/profiles/1"},
       0,
       "{\"clusters\":[],\"profile_descr\":null,\"profile_name\":\"batch\",\"profile_uuid\":"
       "\"e0e0e0e0-0000-4000-8000-"
       "000000000002\",\"workloads\":[{\"workload_name\":\"nightly\",\"workload_uuid\":\"w-1\"}]}"
       "\n",
       "",
       {get_all}},
      {{"profile", "details", "{" + upper(prof) + "}"},
       0,
       "Details for " + prof + "\n* Name: web\n* Comment: front ends\n",
       "",
       {details}},
      {{"profile", "details", prof, "-J", "/profile/clusters/0/tag"}, 0, "1\n", "", {details}},
      {{"profile", "create", " n ", "-m", "  "},
       0,
       "Created profile \"e0e0e0e0-0000-4000-8000-000000000003\"\n",
       "",
       {{"w_create_profile", body({{"profile_descr", ""}, {"profile_name", "n"}})}}},
      {{"profile", "create", "n", "-j"},
       0,
       "{\n  \"profile_uuid\": \"\\\"e0e0e0e0-0000-4000-8000-000000000003\\\"\"\n}\n",
       "",
       {{"w_create_profile", body({{"profile_descr", nullptr}, {"profile_name", "n"}})}}},
      {{"profile", "assign", prof, pc, "prod", "1"},
       1,
       "",
       "Error: Profile already assigned to cluster.\n",
       {get_all}},
      {{"profile", "assign", prof, newc, " Stage ", "5", "-c", "0.1", "-n", "2"},
       0,
       "",
       "",
       {get_all, {"w_assign_profile_to_cluster", assign_body(0.1, 2, 5, 8)}}},
      {{"profile", "assign", prof, newc, "dev", "7", "-j"},
       0,
       "{\n  \"assigned\": true,\n  \"cluster_scale\": 1.0,\n  \"cluster_uuid\": \"" + newc +
           "\",\n  \"node_scale\": 1.0,\n  \"priority\": 7,\n  \"profile_uuid\": \"" + prof +
           "\",\n  \"tag\": 2\n}\n",
       "",
       {get_all, {"w_assign_profile_to_cluster", assign_body(1, 1, 7, 2)}}},
      {{"profile", "assign", prof, newc, "beta", "1"},
       1,
       "",
       "Error: Unknown version tag: beta\n",
       {get_all}},
      {{"profile", "assign", prof, newc, "prod", "0"},
       1,
       "",
       "Error: Priority must be at least 1\n",
       {get_all}},
      {{"profile", "assign", prof, newc, "prod", "1", "-c", "0.09"},
       1,
       "",
       "Error: Cluster scale must be at least 0.1\n",
       {get_all}},
      {{"profile", "assign", prof, newc, "prod", "1", "-c", "inf"},
       1,
       "",
       "Error: Cluster scale must be at least 0.1\n",
       {get_all}},
      {{"profile", "assign", prof, newc, "prod", "1", "-n", "nan"},
       1,
       "",
       "Error: Node scale must be at least 0.1\n",
       {get_all}},
      {{"profile", "assign", prof, newc, "prod", "-1"}, 2, "", "", {}},
      {{"profile", "unassign", prof, upper(newc)},
       0,
       "",
       "",
       {{"w_unassign_profile_from_cluster",
         body({{"cluster_uuids", {newc}}, {"profile_uuid", prof}})}}},
  });
  // A successful reply without a profile UUID still counts as success and prints null. The new
  // reply replaces the one that the create cases above depend on, so it comes after them.
  hub_->script("w_create_profile", TestHub::ok());
  check({{{"profile", "create", "n"},
          0,
          "Created profile null\n",
          "",
          {{"w_create_profile", body({{"profile_descr", nullptr}, {"profile_name", "n"}})}}}});
}

TEST_F(Admin, ProfileDetailsFailures) {
  const Call details{"w_get_profile_details", body({{"profile_uuid", sp::kProfile}})};
  struct Failure {
    json reply;
    std::string err;
  };
  // An error object, a body that is not JSON and a successful reply without a `profile` member all
  // give the same message. Only the HTTP failure is reported as a connection problem, with its
  // status.
  const std::vector<Failure> failures = {
      {TestHub::reply_json({{"error", "no such profile"}}), "Error: Profile Not Found\n"},
      {TestHub::reply_raw("<html>"), "Error: Profile Not Found\n"},
      {TestHub::ok({{"profile_name", "x"}}), "Error: Profile Not Found\n"},
      {TestHub::reply_status(502), "Error: Could not connect to hub: 502 Bad Gateway\n"},
  };
  // Every reply is scripted just before its own check() call, so each case sees only its own
  // answer and exactly one request.
  for (const auto& f : failures) {
    hub_->script("w_get_profile_details", f.reply);
    check({{{"profile", "details", sp::kProfile}, 1, "", f.err, {details}}});
  }
  // A rejected token is reported as such, and cleared.
  hub_->script("w_get_profile_details", TestHub::reply_json({{"_cleartoken", true}}));
  // run() is used instead of check() because only part of the message is compared.
  auto r = run({"profile", "details", sp::kProfile});
  EXPECT_NE(r.err.find("is no longer valid. The local token was cleared."), std::string::npos)
      << r.err;
  // Only the token is removed: the login's entry itself must remain in the file, or index 0 would
  // have nothing to refer to.
  EXPECT_FALSE(home_.auth_json()["auth"][0].contains("token"));
}

}  // namespace
