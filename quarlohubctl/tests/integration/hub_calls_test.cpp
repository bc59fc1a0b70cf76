// The typed hub calls against the test hub: request bodies, the method chosen,
// replies read and refused, and a rejected token cleared.

#include <gtest/gtest.h>

#include "hubctl_run.hpp"
#include "quarlohubctl/hub_calls.hpp"
#include "quarlohubctl/run_cli.hpp"
#include "testkit/test_hub.hpp"

using hubctl_test::entry;
using hubctl_test::Home;
using nlohmann::json;
using testkit::TestHub;
using namespace quarlohubctl;

namespace {

// Calls the typed hub functions in this process against one TestHub shared by the suite. A test
// scripts a reply for a hub method, makes the call, then checks the parsed result or the request
// body that the hub recorded. Refusals go through error_of, which turns a thrown vavizeduzi::Error
// into its text and gives an empty string when nothing is thrown; other exceptions escape and fail
// the test. Scripted replies outlive clear_requests(), so a test sets its own reply before relying
// on a method.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "";
}

// Builds a cluster record complete enough for the typed reader; only the name and UUID vary, since
// sorting and lookup are what the tests look at.
json cluster(std::string name, std::string uuid) {
  return {{"cluster_name", name}, {"cluster_descr", ""},       {"cluster_uuid", uuid},
          {"cluster_tz", "UTC"},  {"images_on_shared", false}, {"nodes", json::array()}};
}

class HubCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() { delete hub_; }
  // The hub outlives each test, so its recorded requests are dropped here; otherwise the indexes
  // given to body() would count calls made by earlier tests.
  void SetUp() override {
    hub_->clear_requests();
    client_.hub_url = hub_->http_url();
    client_.proj_uuid = "p1";
    client_.token = "tok";
  }
  // Index i counts the calls of this one method, oldest first. at() throws when there were fewer
  // calls, so a request that was never sent fails the test.
  json body(const std::string& method, size_t i = 0) const {
    return hub_->requests(method).at(i)["body"];
  }
  static TestHub* hub_;
  HubClient client_;
  Proj proj_ = "p1";
};
TestHub* HubCalls::hub_ = nullptr;

TEST_F(HubCalls, RequestBodies) {
  hub_->script("w_set_workload_lmp_config", TestHub::ok());
  hub_client_lmp::set_workload_lmp_config(client_, proj_, "w1", std::nullopt);
  // The project comes from the argument and not from client_.proj_uuid: that is still "p1" here,
  // yet the body expected below has no _project_uuid.
  hub_client_lmp::set_workload_lmp_config(client_, std::nullopt, "w1",
                                          vavizeduzi::WorkloadLmpConfig{"http://x", 5});
  // Whole bodies are compared, so an extra member would fail too. A missing config is sent as an
  // explicit null rather than left out.
  EXPECT_EQ(body("w_set_workload_lmp_config", 0), json({{"_token", "tok"},
                                                        {"_project_uuid", "p1"},
                                                        {"workload_uuid", "w1"},
                                                        {"config", nullptr}}));
  EXPECT_EQ(body("w_set_workload_lmp_config", 1),
            json({{"_token", "tok"},
                  {"workload_uuid", "w1"},
                  {"config", {{"priority", 5}, {"url", "http://x"}}}}));

  hub_->script("w_check_cluster_name_if_existing", TestHub::ok({{"exists", false}}));
  EXPECT_EQ(hub_client_cluster::check_cluster_name(client_, proj_, "c", std::nullopt)["exists"],
            false);
  hub_client_cluster::check_cluster_name(client_, proj_, "c", "x1");
  // Here an absent optional leaves the member out altogether, unlike the null config above.
  EXPECT_FALSE(body("w_check_cluster_name_if_existing", 0).contains("exclude_cluster_uuid"));
  EXPECT_EQ(body("w_check_cluster_name_if_existing", 1)["exclude_cluster_uuid"], "x1");

  hub_->script("w_set_cluster_reboot_schedule", TestHub::ok());
  // Active, 90 minutes after midnight (01:30), 12 days after the monthly anchor.
  vavizeduzi::HubClusterRebootSchedule s{true, 90,
                                         vavizeduzi::HubClusterRebootScheduleAnchor::Monthly, 12};
  hub_client_cluster::set_reboot_schedule(client_, proj_, "c1", s);
  s.active = false;
  hub_client_cluster::set_reboot_schedule(client_, proj_, "c1", s);
  json b = body("w_set_cluster_reboot_schedule");
  // The active flag travels as a number: true becomes mode 2 and false becomes mode 1, checked on
  // the second request. Monthly becomes anchor 3.
  EXPECT_EQ(b["schedule_mode"], 2);
  EXPECT_EQ(b["anchor"], 3);
  EXPECT_EQ(b["days_after_anchor"], 12);
  EXPECT_EQ(b["minutes_after_midnight"], 90);
  EXPECT_EQ(body("w_set_cluster_reboot_schedule", 1)["schedule_mode"], 1);

  hub_->script("w_set_node_ips", TestHub::ok());
  // Addresses keep the caller's order, and an empty list is sent as an empty array instead of
  // being dropped.
  hub_client_node::set_node_ips(client_, proj_, "n1", {"10.0.0.2", "10.0.0.1"}, {});
  EXPECT_EQ(body("w_set_node_ips")["frontend_ips"], json({"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(body("w_set_node_ips")["backend_ips"], json::array());
}

TEST_F(HubCalls, MetricsChooseTheMethod) {
  hub_->script("w_get_cluster_node_memory_metrics", TestHub::ok({{"metrics", json::array()}}));
  hub_->script("w_get_cluster_node_cpu_metrics", TestHub::ok());
  // The metric name is matched without regard to case, and "Load" is served by the memory method.
  // The CPU reply scripted above has no metrics array, and the call still accepts it.
  hub_client_cluster::get_node_metrics(client_, proj_, {"n2", "n1"}, "Load", std::nullopt);
  hub_client_cluster::get_node_metrics(client_, proj_, {"n1"}, "CPU", "1d");
  EXPECT_EQ(body("w_get_cluster_node_memory_metrics")["node_uuids"], json({"n2", "n1"}));
  EXPECT_FALSE(body("w_get_cluster_node_memory_metrics").contains("time_range"));
  EXPECT_EQ(body("w_get_cluster_node_cpu_metrics")["time_range"], "1d");
  // Starts from an empty record, so the last check proves that an unsupported metric is refused
  // before anything is sent.
  hub_->clear_requests();
  EXPECT_EQ(error_of([&] {
              hub_client_cluster::get_node_metrics(client_, proj_, {"n1"}, "disk", std::nullopt);
            }),
            "Unsupported metric type: disk. Supported types: memory, cpu, load");
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(HubCalls, VersionTagsAndFrozenVersions) {
  hub_->script("w_get_version_tags",
               TestHub::ok({{"version_tags",
                             {{{"version_tag_name", "Prod"}, {"bit_value", 1}},
                              {{"version_tag_name", " "}, {"bit_value", 2}},
                              {{"version_tag_name", "neg"}, {"bit_value", -1}},
                              {{"version_tag_name", "dev"}, {"bit_value", 2}}}}}));
  // Four tags are scripted and three come back, so the reply is filtered rather than passed
  // through.
  EXPECT_EQ(hub_client_tag::get_version_tags(client_)["version_tags"].size(), 3u);
  // The blank-named tag has the same bit and comes earlier, which does not disturb a lookup by
  // name.
  EXPECT_EQ(hub_client_tag::get_version_tag_bit(client_, "dev"), 2u);
  // Tag names are case-sensitive: the hub has "Prod", not "prod".
  EXPECT_EQ(error_of([&] { hub_client_tag::get_version_tag_bit(client_, "prod"); }),
            "Version tag not found: prod");
  // A negative bit value is reported as a missing tag instead of being converted to a huge
  // unsigned number.
  EXPECT_EQ(error_of([&] { hub_client_tag::get_version_tag_bit(client_, "neg"); }),
            "Version tag not found: neg");
  // Never sent with a project.
  EXPECT_FALSE(body("w_get_version_tags").contains("_project_uuid"));

  struct Case {
    json reply;
    bool frozen;
  };
  // Only the first version decides: true then false is frozen, false then true is not. A missing
  // or empty array means not frozen, and the string "true" does not count as the boolean.
  for (const auto& c : std::vector<Case>{
           {json::object(), false},
           {{{"versions", json::array()}}, false},
           {{{"versions", {{{"frozen", "true"}}}}}, false},
           {{{"versions", {{{"frozen", true}}, {{"frozen", false}}}}}, true},
           {{{"versions", {{{"frozen", false}}, {{"frozen", true}}}}}, false},
       }) {
    // Scripting a method again replaces its earlier reply, so each pass sees only its own case.
    hub_->script("w_list_unit_versions", TestHub::ok(c.reply));
    EXPECT_EQ(hub_client_unit::is_current_version_frozen(client_, "u1"), c.frozen) << c.reply;
  }
  EXPECT_EQ(body("w_list_unit_versions"), json({{"_token", "tok"}, {"unit_uuid", "u1"}}));
}

TEST_F(HubCalls, ListsAndTheirMissingArrays) {
  hub_->script("w_get_project_clusters",
               TestHub::ok({{"clusters",
                             {cluster("b", "cb"), cluster("a", "ca1"), cluster("ab", "cab"),
                              cluster("a", "ca2")}}}));
  // The hub sends b, a, ab, a; sorting by name gives a, a, ab, b, hence ca1 ca2 cab cb.
  std::string order;
  for (const auto& c : hub_client_cluster::get_project_clusters(client_, proj_))
    order += c.cluster_uuid + " ";
  EXPECT_EQ(order, "ca1 ca2 cab cb ");
  EXPECT_EQ(body("w_get_project_clusters"), json({{"_token", "tok"}, {"_project_uuid", "p1"}}));

  // A device present in two clusters is found in the one whose name sorts first,
  // and later clusters are not asked.
  hub_->script(
      "w_get_devices_by_cluster",
      json::array(
          {TestHub::ok({{"devices", {{{"managed_device_uuid", "d0"}}}}}),
           TestHub::ok({{"devices", {{{"managed_device_uuid", "d1"}, {"cluster_uuid", "ca2"}}}}}),
           TestHub::ok(
               {{"devices", {{{"managed_device_uuid", "d1"}, {"cluster_uuid", "cab"}}}}})}));
  // Drops only the recorded requests. The cluster list scripted above is still needed, because the
  // device search fetches it to learn which clusters to ask.
  hub_->clear_requests();
  EXPECT_EQ(hub_client_managed_device::find_device_by_uuid(client_, proj_, "d1").cluster_uuid,
            "ca2");
  // An array of replies is used up one per call: ca1 answers with d0, ca2 answers with d1, and the
  // search stops before the reply for cab.
  EXPECT_EQ(hub_->requests("w_get_devices_by_cluster").size(), 2u);
  EXPECT_EQ(body("w_get_devices_by_cluster", 1)["cluster_uuid"], "ca2");

  // Empty lists are valid replies, so the search goes through the clusters and ends in its own
  // not-found error. A reply without the array, scripted next, is an error in itself.
  hub_->script("w_get_devices_by_cluster", TestHub::ok({{"devices", json::array()}}));
  EXPECT_EQ(error_of([&] { hub_client_managed_device::find_device_by_uuid(client_, proj_, "zz"); }),
            "Managed device not found: zz");
  hub_->script("w_get_devices_by_cluster", TestHub::ok());
  EXPECT_EQ(
      error_of([&] { hub_client_managed_device::get_devices_by_cluster(client_, proj_, "c"); }),
      "Invalid response: missing devices array");
  // An array member of the wrong type is reported just like a missing one.
  hub_->script("w_get_managed_workloads", TestHub::ok({{"managed_workloads", "x"}}));
  EXPECT_EQ(error_of([&] { hub_client_managed_workload::get_managed_workloads(client_, proj_); }),
            "Invalid response: missing managed_workloads array");
  hub_->script("w_get_project_clusters", TestHub::ok());
  EXPECT_EQ(error_of([&] { hub_client_cluster::get_project_clusters(client_, proj_); }),
            "Invalid response: missing clusters array");
  hub_->script("w_get_profiles", TestHub::ok());
  EXPECT_EQ(error_of([&] { hub_client_profile::get_all(client_, proj_); }),
            "Invalid response: missing profiles array");
  // When a record inside the array is incomplete, the error names the reading function and the
  // JSON pointer of the absent member.
  hub_->script("w_get_profiles", TestHub::ok({{"profiles", {{{"profile_name", "p"}}}}}));
  EXPECT_EQ(error_of([&] { hub_client_profile::get_all(client_, proj_); }),
            "HubClientProfile::get_all: /profile_uuid not found");
  EXPECT_EQ(hub_client_managed_device::device_not_found_error("n", "c").text(),
            "Managed device not found with name: n in cluster: c");
}

TEST_F(HubCalls, RecordRepliesAndReaderErrors) {
  hub_->script("w_get_cluster_reboot_schedule", TestHub::ok({{"schedule_mode", 1},
                                                             {"minutes_after_midnight", 5},
                                                             {"anchor", 2},
                                                             {"days_after_anchor", 3}}));
  // Mode 1 reads back as inactive, mirroring the request side, and the remaining fields are still
  // filled in.
  auto s = hub_client_cluster::get_reboot_schedule(client_, proj_, "c1");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.days_after_anchor, 3u);
  hub_->script("w_get_cluster_reboot_schedule", TestHub::ok({{"schedule_mode", 1}}));
  // A single record is reported under its type name, where the profile list used the function
  // name.
  EXPECT_EQ(error_of([&] { hub_client_cluster::get_reboot_schedule(client_, proj_, "c1"); }),
            "HubClusterRebootSchedule: /minutes_after_midnight not found");

  hub_->script("w_get_entity_metrics_logs_retention_config",
               TestHub::ok({{"phase1_days", 8},
                            {"phase2_days", 35},
                            {"delete_logs_after_days", 400},
                            {"delete_metrics_after_days", 400}}));
  EXPECT_EQ(hub_client_settings::get_retention_config(client_).phase2_days, 35u);
  EXPECT_EQ(body("w_get_entity_metrics_logs_retention_config"), json({{"_token", "tok"}}));

  hub_->script("w_get_node_by_uuid", TestHub::ok({{"node", 1}}));
  // The node reply is handed back as raw JSON, so even a bare number passes as the node.
  EXPECT_EQ(hub_client_node::get_node_by_uuid(client_, proj_, "n1")["node"], 1);
  // An "error" member at the top level turns the reply into a failed request carrying that text.
  hub_->script("w_get_node_by_uuid", TestHub::reply_json({{"error", "no such node"}}));
  EXPECT_EQ(error_of([&] { hub_client_node::get_node_by_uuid(client_, proj_, "n1"); }),
            "Failed request: no such node");
}

TEST_F(HubCalls, RefusedTokenOfAnAuthenticatedCallIsClearedForThatProjectOnly) {
  Home home;
  // Two logins for p1 on different hubs and one for p2, to show how far the clearing reaches.
  const json saved = {{"auth",
                       {entry("p1", true, "tok", hub_->http_url()),
                        entry("p1", false, "t1b", "https://other/"), entry("p2", false, "t2")}}};
  // Wraps one authenticated call the way a command run would be. The error that leaves the wrapper
  // is either the cleared-token message or the call's own error, and error_of reads whichever it
  // is.
  auto call = [&] {
    return run_clearing_rejected_token(client_, home.auth_path(), [&] {
      hub_client_cluster::get_project_clusters(client_, proj_);
      return 0;
    });
  };
  const std::string cleared =
      "Saved login for project p1 at " + hub_->http_url() +
      " is no longer valid. The local token was cleared. Please run `quarlohubctl auth login " +
      hub_->http_url() + " <email> <password> <comment>`.";
  // Three reply shapes count as a refused token: the flag, a plain error text, and a nested user
  // message.
  for (json refusal : {json{{"_cleartoken", true}}, json{{"error", "Unauthenticated"}},
                       json{{"_error", {{"user_msg", "Unauthenticated"}}}}}) {
    // Each pass removes tokens from the file, so the saved logins must be written again before the
    // next.
    home.write_auth(saved);
    hub_->script("w_get_project_clusters", TestHub::reply_json(refusal));
    EXPECT_EQ(error_of(call), cleared) << refusal;
    auto a = home.auth_json()["auth"];
    // Entries stay in place and lose only their token. Matching is by project alone: p1's login at
    // the other hub is cleared too, while p2 keeps "t2".
    ASSERT_EQ(a.size(), 3u);
    EXPECT_FALSE(a[0].contains("token"));
    EXPECT_FALSE(a[1].contains("token"));
    EXPECT_EQ(a[2]["token"], "t2");
    EXPECT_EQ(a[1]["hub_url"], "https://other/");
  }

  // Any other failure stands as it is and the saved tokens stay.
  home.write_auth(saved);
  hub_->script("w_get_project_clusters", TestHub::reply_json({{"error", "quota"}}));
  EXPECT_EQ(error_of(call), "Failed request: quota");
  // The flag counts only as the boolean true. The string "yes" leaves an ordinary failure, and
  // without an error text the message falls back to a placeholder.
  hub_->script("w_get_project_clusters", TestHub::reply_json({{"_cleartoken", "yes"}}));
  EXPECT_EQ(error_of(call), "Failed request: <no detail provided>");
  // Compares the whole file, so a change to any entry would show, not just a lost token.
  EXPECT_EQ(home.auth_json(), json::parse(saved.dump()));

  // Without a token of its own the run clears nothing.
  client_.token.reset();
  hub_->script("w_get_project_clusters", TestHub::reply_json({{"_cleartoken", true}}));
  // The same refusal now surfaces as a plain failed request, and the token saved for p1 survives
  // although the project matches.
  EXPECT_EQ(error_of(call), "Failed request: Token rejected");
  EXPECT_EQ(home.auth_json()["auth"][0]["token"], "tok");
}

}  // namespace
