// The real quarlohubctl's workload family against the test hub over HTTPS.

#include "hubctl_https.hpp"

using hubctl_test::HttpsHubTest;
using hubctl_test::sent;
using nlohmann::json;
using testkit::TestHub;
namespace s = testkit::sample;

namespace {

// The empty class gives these tests their own suite name; hub_, the test hub whose replies a test
// can replace, is inherited from the base.
class WorkloadCommands : public HttpsHubTest {};

// Order is by raw bytes, so an upper-case letter sorts before its lower-case form: 'A' is 0x41 and
// 'a' is 0x61, which puts Alpha ahead of alpha, and beta last.
TEST_F(WorkloadCommands, ListSortsByNameBytes) {
  // The family name without a subcommand prints help on stdout but still exits with 1.
  auto r = run({"workload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("clear-lmp-config"), std::string::npos);
  r = run({"workload", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("* Alpha\n    UUID:        ") + s::kWorkloadAlphaUpper +
                       "\n    Description: Upper\n    Units:\n      No Units in this workload\n"
                       "* alpha\n    UUID:        " +
                       s::kWorkloadAlpha +
                       "\n    Description: Lower\n    Units:\n      No Units in this workload\n"
                       "* beta\n    UUID:        " +
                       s::kWorkloadBeta +
                       "\n    Description: Second\n    Units:\n      Name: web\n        UUID: " +
                       s::kUnitWeb + "\n      Name: backup\n        UUID: " + s::kUnitCmd + "\n");
  EXPECT_EQ(body("w_get_workloads"), sent(json::object(), true));
  // The pointer counts from zero in the sorted list: workload 2 is beta and its unit 1 is backup.
  // A unit is a [name, uuid] array here, not an object.
  EXPECT_EQ(run({"workload", "list", "-J", "/workloads/2/units/1"}).out,
            std::string("[\"backup\",\"") + s::kUnitCmd + "\"]\n");
  // The scripted reply serves both runs below, so the text and the JSON form are checked against
  // the same empty list.
  hub_->script("w_get_workloads", TestHub::ok({{"workloads", json::array()}}));
  EXPECT_EQ(run({"workload", "list"}).out, "No workloads found\n");
  EXPECT_EQ(run({"workload", "list", "-j"}).out, "{\n  \"workloads\": []\n}\n");
}

TEST_F(WorkloadCommands, CreateAndProfileAssignment) {
  auto r = run({"workload", "create", "edge", "7"});
  EXPECT_EQ(r.out, std::string("Created workload ") + s::kWorkloadCreated + "\n");
  // A description left out goes to the hub as an empty string, and the type goes as a number
  // although it was typed as text.
  EXPECT_EQ(body("w_create_workload"),
            sent({{"descr", ""}, {"name", "edge"}, {"workload_type", 7}}, true));
  // The printed keys carry a workload_ prefix, while the request uses descr and name.
  EXPECT_EQ(json::parse(run({"workload", "create", "edge", "1", "-m", "Edge boxes", "-j"}).out),
            json({{"workload_descr", "Edge boxes"},
                  {"workload_name", "edge"},
                  {"workload_type", 1},
                  {"workload_uuid", s::kWorkloadCreated}}));
  // 4294967296 is 2^32, one more than a 32-bit unsigned type can hold. The command ends with
  // status 2, not the 1 of the bare family call.
  EXPECT_EQ(run({"workload", "create", "edge", "4294967296"}).status, 2);
  // The uuid is present but is a number; a value of the wrong type is reported just like a missing
  // one.
  hub_->script("w_create_workload", TestHub::ok({{"workload_uuid", 5}}));
  EXPECT_EQ(run({"workload", "create", "edge", "1"}).err,
            "Error: HubClientWorkload::Create: /workload_uuid not found\n");

  hub_->clear_requests();
  // 32 upper-case hex digits without dashes; the request must carry the dashed lower-case form.
  std::string profile = "F0000000000040008000000000000001";
  // The workloads keep the order of the arguments and are not sorted by name. The undashed D000...
  // argument must arrive as kWorkloadAlpha.
  r = run({"workload", "assign", profile, s::kWorkloadBeta, "D0000000000040008000000000000003",
           s::kWorkloadAlphaUpper});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      body("w_assign_workload_to_profile"),
      sent({{"profile_uuid", "f0000000-0000-4000-8000-000000000001"},
            {"workload_uuids", {s::kWorkloadBeta, s::kWorkloadAlpha, s::kWorkloadAlphaUpper}}},
           true));
  EXPECT_EQ(json::parse(run({"workload", "unassign", profile, s::kWorkloadBeta, "-j"}).out),
            json({{"assign", false},
                  {"profile_uuid", "f0000000-0000-4000-8000-000000000001"},
                  {"workload_uuids", {s::kWorkloadBeta}}}));
  EXPECT_EQ(bodies("w_unassign_workload_from_profile").size(), 1u);
}

// The three workloads bring three reply shapes: a list with an incomplete entry, an empty list,
// and a reply with no list at all.
TEST_F(WorkloadCommands, AssignedUnits) {
  EXPECT_EQ(run({"workload", "get-units", s::kWorkloadBeta}).out,
            std::string("Units assigned to workload ") + s::kWorkloadBeta + ":\n  - web (" +
                s::kUnitWeb + ")\n  - <unknown> (<unknown>)\n");
  EXPECT_EQ(run({"workload", "get-units", s::kWorkloadAlpha}).out,
            std::string("No units assigned to workload ") + s::kWorkloadAlpha + "\n");
  // Without a units list the text form falls back to printing the whole reply as compact JSON.
  EXPECT_EQ(run({"workload", "get-units", s::kWorkloadAlphaUpper}).out,
            "{\"_status\":\"OK\",\"note\":\"no list\"}\n");
  EXPECT_EQ(json::parse(run({"workload", "get-units", s::kWorkloadAlpha, "-j"}).out),
            json({{"response", {{"_status", "OK"}, {"units", json::array()}}},
                  {"workload_uuid", s::kWorkloadAlpha}}));
}

TEST_F(WorkloadCommands, LmpConfig) {
  EXPECT_EQ(run({"workload", "get-lmp-config", s::kWorkloadBeta}).out,
            std::string("* Workload ") + s::kWorkloadBeta +
                "\n    URL:      https://router.lan/\n    Priority: 5\n");
  for (const char* w : {s::kWorkloadAlpha, s::kWorkloadAlphaUpper}) {
    EXPECT_EQ(run({"workload", "get-lmp-config", w}).out,
              std::string("* Workload ") + w + "\n    LMP: Not configured\n");
    EXPECT_EQ(json::parse(run({"workload", "get-lmp-config", w, "-j"}).out),
              json({{"lmp_priority", nullptr}, {"lmp_url", nullptr}, {"workload_uuid", w}}));
  }
  // A reply with no config key is an error, which keeps it apart from the "Not configured" result
  // above.
  hub_->script("w_get_workload_lmp_config", TestHub::ok());
  EXPECT_EQ(run({"workload", "get-lmp-config", s::kWorkloadBeta}).err,
            "Error: get_workload_lmp_config: missing /config in response\n");

  // The second case breaks both rules and expects the URL message, so the URL is checked before
  // the priority. The scheme must be lower case, and 10000 is the first priority past the limit.
  struct Case {
    std::string url, priority, error;
  } cases[] = {{"HTTPS://x/", "1", "LMP URL must start with https://"},
               {"http://x/", "10000", "LMP URL must start with https://"},
               {"https://x/", "10000", "Priority must be between 0 and 9999"}};
  // Forgets the earlier reads, so that the empty method list after the loop proves the bad
  // arguments were refused before a request went out.
  hub_->clear_requests();
  for (const auto& c : cases) {
    EXPECT_EQ(run({"workload", "set-lmp-config", s::kWorkloadBeta, "--url", c.url, "--priority",
                   c.priority})
                  .err,
              "Error: " + c.error + "\n");
  }
  EXPECT_TRUE(methods().empty());
  auto r = run({"workload", "set-lmp-config", s::kWorkloadBeta, "--url", "  https://", "--priority",
                "9999"});
  EXPECT_EQ(r.out, std::string("* Workload ") + s::kWorkloadBeta +
                       "\n    URL:      https://\n    Priority: 9999\n");
  EXPECT_EQ(body("w_set_workload_lmp_config"),
            sent({{"workload_uuid", s::kWorkloadBeta},
                  {"config", {{"url", "https://"}, {"priority", 9999}}}},
                 true));
  // Setting and clearing call the same hub method, so the set request has to be dropped before
  // body() looks for the clear request.
  hub_->clear_requests();
  EXPECT_EQ(run({"workload", "clear-lmp-config", s::kWorkloadBeta}).out,
            std::string("LMP config cleared for workload ") + s::kWorkloadBeta + "\n");
  // Clearing is a set with a null config; the key itself must still be sent.
  EXPECT_EQ(body("w_set_workload_lmp_config"),
            sent({{"workload_uuid", s::kWorkloadBeta}, {"config", nullptr}}, true));
  EXPECT_EQ(run({"workload", "clear-lmp-config", s::kWorkloadBeta, "-j"}).out,
            std::string("{\n  \"workload_uuid\": \"") + s::kWorkloadBeta + "\"\n}\n");
}

}  // namespace
