// The project administration families run for real against the test hub over
// HTTPS (its CA trusted through a private mount), with the sample project.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hubctl_run.hpp"
#include "quarlohubctl/term_style.hpp"
#include "testkit/sample_project_admin.hpp"
#include "testkit/test_hub.hpp"

using hubctl_test::entry;
using hubctl_test::Home;
using hubctl_test::Result;
using hubctl_test::RunOptions;
using nlohmann::json;
using testkit::TestHub;
namespace sp = testkit::sample_project;

namespace {

// The project of the saved login. body() adds it to expected requests by default, so a case has to
// pass another UUID, or an empty one, when the command is to send something else.
const std::string P = sp::kProject;

// Turns UUIDs into upper case for command arguments while the expected bodies and texts keep the
// lower-case form, which proves that the program normalises them. The cast matters because
// std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One expected hub request: the method and the body's own keys; the login's
// keys are added by body().
struct Call {
  std::string method;
  json body;
};

// `keys` with the login's token and, unless `project` is empty, a project.
json body(json keys, const std::string& project = P) {
  // Works on its own copy of `keys`. A null value, which is what body({}) passes, becomes an
  // object at this first assignment. "tok" has to equal the token that SetUp writes into the saved
  // login.
  keys["_token"] = "tok";
  if (!project.empty()) keys["_project_uuid"] = project;
  return keys;
}

// One run of the program and what it must give, filled by position: arguments, exit status,
// standard output, standard error and the hub requests in order. Output is compared exactly. With
// status 2 the `err` text is not compared, so those cases leave it empty. An empty `calls` states
// that the command ends before it contacts the hub.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::vector<Call> calls;
};

// Runs the real program against one hub shared by the whole suite, with a fresh home directory and
// login for each test. Tests replace single hub replies as they go, so SetUp loads the sample
// script again and forgets earlier requests. run() starts the program once, and check() runs a
// table of cases and compares output and requests.
class Admin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so without root the
    // test stops here with a plain reason instead of failing later in the mount.
    if (geteuid() != 0) GTEST_FAIL() << "needs root to trust the test CA in a private mount";
    sp::script_admin(*hub_);
    hub_->clear_requests();
    // Points the program at the hub through its saved login, as the cases pass no address. It is
    // written anew for each test because a rejected token is wiped from this file by the program.
    home_.write_auth({{"auth", {entry(P, true, "tok", hub_->https_url())}}});
  }

  // Takes the options by value so that the additions stay out of the caller's copy. A wrapper set
  // by the caller is overwritten here, so tests that need another one call home_ directly. TZ=UTC
  // fixes the printed times: 1700000000 has to read 2023-11-14 22:13:20 on every machine.
  Result run(const std::vector<std::string>& args, RunOptions o = {}) {
    o.env.push_back("TZ=UTC");
    // The shell gets the CA file as $0 and the command that follows as "$@". It binds the file
    // over the system's bundle inside a private mount namespace, so the host's bundle stays as it
    // is. The && keeps the program from running without the test CA, and exec puts the program in
    // the shell's place, so its own exit status comes back.
    o.wrapper = {"unshare",
                 "-m",
                 "--propagation",
                 "private",
                 "sh",
                 "-c",
                 "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                 hub_->ca_file()};
    return home_.run(args, o);
  }

  // Runs the cases in order against whatever replies the hub holds at that moment, so a test has
  // to script a changed reply before the check() call that needs it. Failure messages carry the
  // arguments, as the line number is the same for every case.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Drops the requests of the case before, so that the count and the indexes below belong to
      // this run alone.
      hub_->clear_requests();
      auto r = run(c.args);
      std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      // Usage errors are worded by the parser: only their presence counts.
      if (c.status == 2)
        EXPECT_NE(r.err, "") << what;
      else
        EXPECT_EQ(r.err, c.err) << what;
      auto got = hub_->requests();
      // Guards the loop, which indexes both lists with the same counter. A mismatch leaves check()
      // at once and skips its remaining cases, but the calling test goes on with its next
      // statement.
      ASSERT_EQ(got.size(), c.calls.size()) << what;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["method"], c.calls[i].method) << what;
        EXPECT_EQ(got[i]["scheme"], "https") << what;
        // Compares the whole body, so an extra key fails as much as a missing one. Key order does
        // not matter, array order does, and numbers compare by value, so 2 matches 2.0.
        EXPECT_EQ(got[i]["body"], c.calls[i].body) << what << " call " << i;
      }
    }
  }

  // Static because the suite functions create and delete it outside any test object. home_ below
  // is an ordinary member, so googletest's new fixture object per test brings a new home.
  static TestHub* hub_;
  Home home_;
};
TestHub* Admin::hub_ = nullptr;

// Pins two different answers to a family named without a subcommand: the seven in the loop print
// their usage on standard output and exit with 1, while placement-tag prints one sentence and
// exits with 0, with or without -j.
TEST_F(Admin, FamiliesWithoutSubcommand) {
  for (const char* fam :
       {"project", "version-tags", "policy", "profile", "registry", "device", "settings"}) {
    auto r = run({fam});
    EXPECT_EQ(r.status, 1) << fam;
    EXPECT_NE(r.out.find(std::string("Usage: quarlohubctl ") + fam), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  check({{{"placement-tag"},
          0,
          "No subcommand provided. Use --help for usage information.\n",
          "",
          {}},
         {{"-j", "placement-tag"},
          0,
          "No subcommand provided. Use --help for usage information.\n",
          "",
          {}}});
  EXPECT_TRUE(hub_->requests().empty());
}

// Covers the project family: trimming and colour checks on create, UUID normalising, and updates
// that send just the options given. Values the program refuses itself exit with 1, a bad
// enable/disable word counts as a usage error and exits with 2, and neither reaches the hub.
TEST_F(Admin, Project) {
  const std::string other = sp::kOtherProject, third = "0a1b2c3d-0000-4000-8000-000000000003";
  // What create prints comes from the hub's reply, not from the arguments: the first create sends
  // the colour #9E9E9E, yet #ff5733 and "made here" are expected. That is why both create cases
  // share this text.
  const std::string created =
      "✓ Project created successfully!\n  Name: New\n  UUID: "
      "0a1b2c3d-0000-4000-8000-000000000004\n  Color: #ff5733\n"
      "  Entity: Acme (ent-1)\n  Description: made here\n";
  // Shared by three refused colours: "abc" is too short, "#12345G" has a character that is not
  // hexadecimal, and an empty value counts as given and wrong rather than as left out. The leading
  // # is optional: ff57aB is accepted and sent as #ff57aB with its case kept.
  const std::string color_error =
      "Error: Invalid color: must be a 6-character hex value (e.g. FF5733)\n";
  // A few cases hold less obvious rules. set-lmp-default sends false for DISABLE but prints true,
  // so the printed flag is not taken from the request. An update reports options that were not
  // given as null in JSON and leaves them out of the body. A bare -d counts as no option at all
  // and ends with status 1, not 2.
  check({
      {{"project", "list"},
       0,
       "* Alpha\n    UUID: " + P + "\n    Entity: Acme (ent-1)\n* beta\n    UUID: " + other +
           "\n    Entity: Acme (ent-1)\n    Description: second\n* beta\n    UUID: " + third +
           "\n    Entity: Acme (ent-1)\n    Description: third\n",
       "",
       {{"w_get_all_projects", body({})}}},
      {{"-J", ".projects[].project_name", "project", "list"},
       0,
       "[\"Alpha\",\"beta\",\"beta\"]\n",
       "",
       {{"w_get_all_projects", body({})}}},
      {{"project", "create", " New "},
       0,
       created,
       "",
       {{"w_create_project", body({{"project_name", "New"}, {"project_color", "#9E9E9E"}})}}},
      {{"project", "create", "N", "--color", "ff57aB", "-d", " d "},
       0,
       created,
       "",
       {{"w_create_project", body({{"project_name", "N"},
                                   {"project_color", "#ff57aB"},
                                   {"project_description", "d"}})}}},
      {{"project", "create", "N", "--color", "abc"}, 1, "", color_error, {}},
      {{"project", "create", "N", "--color", "#12345G"}, 1, "", color_error, {}},
      {{"project", "create", "N", "--color", ""}, 1, "", color_error, {}},
      {{"project", "set-default", upper(P)},
       0,
       "Default project set to " + P +
           "\nNote: this changes the default on the hub only; the saved login keeps its project.\n",
       "",
       {{"w_set_default_project", body({{"project_uuid", P}})}}},
      {{"project", "get-lmp-default", P},
       0,
       "* Project " + P + "\n    LMP Default: Enabled\n",
       "",
       {{"w_get_project_lmp_default", body({{"project_uuid", P}})}}},
      {{"project", "set-lmp-default", other, "DISABLE", "-j"},
       0,
       "{\n  \"lmp_enabled_default\": true,\n  \"project_uuid\": \"" + other + "\"\n}\n",
       "",
       {{"w_set_project_lmp_default",
         body({{"project_uuid", other}, {"lmp_enabled_default", false}})}}},
      {{"project", "set-lmp-default", other, "on"}, 2, "", "", {}},
      {{"project", "update", P, "--color", "00ff00", "-J", "."},
       0,
       "{\"project_color\":\"#00ff00\",\"project_descr\":null,\"project_name\":null,\"project_"
       "uuid\":\"" +
           P + "\"}\n",
       "",
       {{"w_update_project", body({{"project_uuid", P}, {"project_color", "#00ff00"}})}}},
      {{"project", "update", P, "-n", "x", "-d", "y", "--color", "#ABCDEF"},
       0,
       "✓ Project updated successfully!\n  UUID: " + P +
           "\n  Name: x\n  Description: y\n  Color: #ABCDEF\n",
       "",
       {{"w_update_project", body({{"project_uuid", P},
                                   {"project_name", "x"},
                                   {"project_description", "y"},
                                   {"project_color", "#ABCDEF"}})}}},
      {{"project", "update", P, "-d"},
       1,
       "",
       "Error: At least one of --name, --description, or --color must be provided\n",
       {}},
  });
  // The usage error of an enable/disable value names the word as typed.
  EXPECT_NE(run({"project", "set-lmp-default", P, "On"}).err.find("Invalid value: On"),
            std::string::npos);
}

// Tries the forms in which the hub may send one flag and fixes which count as true, as false or as
// an error. It uses run() because the request is the same throughout and is already covered by the
// Project test.
TEST_F(Admin, ProjectLmpFlagShapes) {
  // `value` is put into the hub's reply as it stands. `out` is the word expected after "LMP
  // Default:", and an empty `out` means that nothing may reach standard output because the value
  // is refused.
  struct Shape {
    json value;
    std::string out, err;
  };
  // The numbers 1 and 0 and the strings "1" and "True" are read as their meaning suggests. A
  // string such as "yes" is no error but means Disabled. Null, -1 and an array are refused, and
  // the message quotes the value as JSON.
  const std::vector<Shape> shapes = {
      {1, "Enabled", ""},
      {0, "Disabled", ""},
      {"1", "Enabled", ""},
      {"True", "Enabled", ""},
      {"yes", "Disabled", ""},
      {false, "Disabled", ""},
      {nullptr, "",
       "Error: get_project_lmp_default: cannot parse 'lmp_enabled_default' as bool: null\n"},
      {-1, "", "Error: get_project_lmp_default: cannot parse 'lmp_enabled_default' as bool: -1\n"},
      {json::array(), "",
       "Error: get_project_lmp_default: cannot parse 'lmp_enabled_default' as bool: []\n"},
  };
  for (const auto& s : shapes) {
    hub_->script("w_get_project_lmp_default", TestHub::ok({{"lmp_enabled_default", s.value}}));
    auto r = run({"project", "get-lmp-default", P});
    EXPECT_EQ(r.out, s.out.empty() ? "" : "* Project " + P + "\n    LMP Default: " + s.out + "\n")
        << s.value;
    EXPECT_EQ(r.err, s.err) << s.value;
  }
  // A reply without the field has its own message, "missing field", whereas the null in the table
  // above is a field that is present but cannot be parsed.
  hub_->script("w_get_project_lmp_default", TestHub::ok());
  EXPECT_EQ(run({"project", "get-lmp-default", P}).err,
            "Error: get_project_lmp_default: missing field 'lmp_enabled_default'\n");
}

// Covers tag listing, setting and deleting and the scheduled changes. Commands that take a tag
// name fetch the tag list first and send the tag's bit value, while set takes the value from the
// command line and needs no list.
TEST_F(Admin, VersionTags) {
  const json tags = {};
  // The tag list is asked for with the token only.
  const Call get_tags{"w_get_version_tags", body(json::object(), "")};
  std::string sep = "-------------------\n";
  // The name lookup shows in the calls: dev becomes bit value 2 and prod becomes 1, and "Prod" is
  // not found because case counts. schedule-create checks in steps: the version "7x" fails before
  // any request, but the timestamp "soon" fails after the tag list was fetched. A null is_reserved
  // prints as "no" in text and stays null in JSON.
  std::vector<Case> cases = {
      {{"version-tags", "list"},
       0,
       "tag name: prod\nreserved: yes\n" + sep + "tag name: dev\nreserved: no\n" + sep +
           "tag name: dev\nreserved: no\n" + sep,
       "",
       {get_tags}},
      {{"-J", ".version_tags", "version-tags", "list"},
       0,
       "[{\"is_reserved\":true,\"version_tag_name\":\"prod\"},{\"is_reserved\":null,\"version_tag_"
       "name\":\"dev\"},"
       "{\"is_reserved\":false,\"version_tag_name\":\"dev\"}]\n",
       "",
       {get_tags}},
      {{"version-tags", "set", " gpu ", " +8 "},
       0,
       "version_tag gpu set\n",
       "",
       {{"w_save_version_tags", body({{"bit_values", {8}}, {"version_tag_names", {"gpu"}}})}}},
      {{"version-tags", "set", "odd", "3", "-j"},
       0,
       "{\n  \"bit_value\": 3,\n  \"tag_name\": \"odd\"\n}\n",
       "",
       {{"w_save_version_tags", body({{"bit_values", {3}}, {"version_tag_names", {"odd"}}})}}},
      {{"version-tags", "delete", "dev"},
       0,
       "version_tag dev deleted\n",
       "",
       {get_tags, {"w_delete_version_tag", body({{"bit_value", 2}})}}},
      {{"version-tags", "delete", "Prod"},
       1,
       "",
       "Error: Version tag not found: Prod\n",
       {get_tags}},
      {{"version-tags", "schedule-create", "abc", "+7", "prod", "1700000000"},
       0,
       "Version tag change scheduled: unit abc version 7 tag prod at timestamp 1700000000\n",
       "",
       {get_tags,
        {"w_create_scheduled_version_tag_change", body({{"bit_value", 1},
                                                        {"schedule_tstamp", 1700000000},
                                                        {"unit_uuid", "abc"},
                                                        {"version", 7}})}}},
      {{"version-tags", "schedule-create", "abc", "7x", "prod", "1"},
       1,
       "",
       "Error: Invalid version number\n",
       {}},
      {{"version-tags", "schedule-create", "abc", "7", "prod", "soon"},
       1,
       "",
       "Error: Invalid schedule timestamp\n",
       {get_tags}},
      {{"version-tags", "schedule-list", "u", "3"},
       0,
       "Scheduled changes for unit u version 3:\n{\n  \"_status\": \"OK\",\n  \"changes\": [\n    "
       "{\n      "
       "\"bit_value\": 1,\n      \"schedule_tstamp\": 1700000000\n    }\n  ]\n}\n",
       "",
       {{"w_get_scheduled_version_tag_changes", body({{"unit_uuid", "u"}, {"version", 3}})}}},
      {{"version-tags", "schedule-list", "u", "3", "-J", ".scheduled_changes._status"},
       0,
       "\"OK\"\n",
       "",
       {{"w_get_scheduled_version_tag_changes", body({{"unit_uuid", "u"}, {"version", 3}})}}},
      {{"version-tags", "schedule-delete", "u", "3", "dev"},
       0,
       "Version tag change cancelled: unit u version 3 tag dev\n",
       "",
       {get_tags,
        {"w_delete_scheduled_version_tag_change",
         body({{"bit_value", 2}, {"unit_uuid", "u"}, {"version", 3}})}}},
  };
  // Signs, bases, fractions and exponents are refused, although " +8 " passes above.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, so overflow
  // has to be noticed instead of wrapping to 0. The blank covers a value that is empty once
  // trimmed.
  for (const char* bad : {"-8", "0x8", "8.0", "1e3", "18446744073709551616", " "}) {
    // Status 1 with the command's own message shows that even "-8" reaches the command and is not
    // taken for an option by the parser. No request may be sent.
    cases.push_back({{"version-tags", "set", "t", bad}, 1, "", "Error: Invalid bit value\n", {}});
  }
  check(cases);
  // Comes after check(cases), whose lookups need the sample tags. An empty list is a normal result
  // with status 0, and JSON mode still prints the empty array.
  hub_->script("w_get_version_tags", TestHub::ok({{"version_tags", json::array()}}));
  check({{{"version-tags", "list"}, 0, "No version tags found\n", "", {get_tags}},
         {{"version-tags", "list", "-j"}, 0, "{\n  \"version_tags\": []\n}\n", "", {get_tags}}});
  // Without the version_tags key the reply is an error, unlike the empty array just before.
  hub_->script("w_get_version_tags", TestHub::ok());
  check({{{"version-tags", "list"}, 1, "", "Error: Unexpected response format\n", {get_tags}}});
}

// Covers the tag list and the masks of nodes and units. A tag at bit position n has the value 2 to
// the power n, so a mask is the sum of its tags' values: 5 is 1 + 4.
TEST_F(Admin, PlacementTags) {
  const std::string node = "aaaaaaaa-0000-4000-8000-0000000000ab";
  // Carries the project as well as the token, unlike the version tag list, which is asked for with
  // the token alone.
  const Call get_tags{"w_get_placement_tags", body(json::object())};
  const Call get_node{"w_get_node_placement_tags", body({{"node_uuid", node}})};
  // The golden list. Names are padded with trailing spaces that belong to the expected text, and a
  // tag without a name is shown by its position, so the one at position 2 with value 4 reads
  // (Unnamed #2).
  const std::string list =
      "Placement Tags:\n"
      "Pos   Bit Value    Reserved Name                          \n" +
      std::string(65, '-') +
      "\n"
      "0     1            No       gpu                           \n"
      "1     2            Yes      ssd                           \n"
      "2     4            No       (Unnamed #2)                  \n"
      "3     8            No       edge                          \n";
  // Longer than the name column of the list, to show that set neither shortens nor refuses a long
  // name. The case adds a space at both ends, which must be gone from the request.
  const std::string long_name(60, 'n');
  // The list ignores -j and -J and stays text. get-node accepts a UUID in braces and upper case,
  // prints mask 5 as sixteen binary digits and names the tags for bits 1 and 4. set-unit takes the
  // required mask first and the desired one second, so 1 and 2 differ on purpose to reveal a swap.
  check({
      {{"placement-tag", "list"}, 0, list, "", {get_tags}},
      {{"-j", "-J", ".x", "placement-tag", "list"}, 0, list, "", {get_tags}},
      {{"placement-tag", "get-node", "{" + upper(node) + "}"},
       0,
       "Node " + node +
           " placement tags:\n  Mask: 5\n  Binary: 0000000000000101\n\n  Assigned tags:\n"
           "    - gpu (bit value: 1)\n    - (Unnamed #2) (bit value: 4)\n",
       "",
       {get_node, get_tags}},
      {{"placement-tag", "set", "3", " " + long_name + " "},
       0,
       "Placement tag 3 set to '" + long_name + "'\n",
       "",
       {{"w_set_placement_tags",
         body({{"bit_values", {3}}, {"placement_tag_names", {long_name}}})}}},
      {{"placement-tag", "delete", "+4"},
       0,
       "Placement tag 4 deleted\n",
       "",
       {{"w_delete_placement_tag", body({{"bit_value", 4}})}}},
      {{"placement-tag", "set-node", node, "6"},
       0,
       "Node " + node + " placement tags set to mask: 6\n",
       "",
       {{"w_set_node_placement_tags", body({{"node_uuid", node}, {"placement_tag_mask", 6}})}}},
      {{"placement-tag", "set-unit", upper(node), "1", "2"},
       0,
       "Unit " + node + " placement tags updated:\n  Required: 1\n  Desired: 2\n",
       "",
       {{"w_set_unit_placement_tags", body({{"desired_placement_tags", 2},
                                            {"required_placement_tags", 1},
                                            {"unit_uuid", node}})}}},
      {{"placement-tag", "delete", "-1"}, 2, "", "", {}},
  });
  // The mask is 1048576 + 16 = 1048592, which needs 21 binary digits, so sixteen is a minimum
  // width and nothing is cut off. Neither bit belongs to a listed tag, whose values end at 8,
  // hence (None).
  hub_->script("w_get_node_placement_tags", TestHub::ok({{"placement_tag_mask", (1 << 20) | 16}}));
  check({{{"placement-tag", "get-node", node},
          0,
          "Node " + node +
              " placement tags:\n  Mask: 1048592\n  Binary: 100000000000000010000\n\n  Assigned "
              "tags:\n"
              "    (None)\n",
          "",
          {get_node, get_tags}}});
  // A negative mask is treated like a missing one, and the command stops before it asks for the
  // tag names.
  hub_->script("w_get_node_placement_tags", TestHub::ok({{"placement_tag_mask", -5}}));
  check({{{"placement-tag", "get-node", node},
          1,
          "",
          "Error: get_node_placement_tags: /placement_tag_mask not found\n",
          {get_node}}});
  // The second tag lacks is_reserved. Rows are printed as they are read, so the first row is
  // already on standard output when the command fails with status 1. That mix is why run() and
  // partial matching are used here instead of check().
  hub_->script(
      "w_get_placement_tags",
      TestHub::ok({{"placement_tags",
                    {{{"bit_position", 0},
                      {"bit_value", 1},
                      {"is_reserved", false},
                      {"placement_tag_name", "a"}},
                     {{"bit_position", 1}, {"bit_value", 2}, {"placement_tag_name", "b"}}}}}));
  auto r = run({"placement-tag", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: list_placement_tags: /is_reserved not found\n");
  EXPECT_NE(r.out.find("0     1            No       a"), std::string::npos) << r.out;
  hub_->script("w_get_placement_tags", TestHub::ok({{"placement_tags", json::array()}}));
  check({{{"placement-tag", "list"}, 0, "No placement tags configured.\n", "", {get_tags}}});
}

// The golden table for the sample policy. Its percentages also serve the colour test: 69, 70, 84
// and 85 lie right at the colour limits, so a change to them in the sample data affects both
// tests.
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

// Covers reading, changing and resetting the metric thresholds. The target project travels as the
// request's _project_uuid, so cases for another project pass it to body() as the second argument.
TEST_F(Admin, Policy) {
  const std::string other = sp::kOtherProject;
  const Call projects{"w_get_projects", body(json::object())};
  const Call policy{"w_get_project_metric_policy", body(json::object())};
  // The full set that a reset has to send: six values for each of the four metrics, 24 in all. The
  // reset goes out as an ordinary set request, without reading the current policy first.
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
  // get asks for the project list before the policy, even when -J picks a field that needs no
  // name. set sends the given options alone and does not read the stored policy, so --cpu-critical
  // 50 passes without a warning value to compare with. A warning duration of 600 with a critical
  // one of 30 passes too, as durations have no order between them.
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
  // A refused `policy set`: the options after the project, and the message without its "Error: "
  // prefix.
  struct Refusal {
    std::vector<std::string> opts;
    std::string error;
  };
  // Several entries break two rules at once to fix which one is reported. Percentage ranges come
  // before the warning/critical order, so mem_critical 101 wins over cpu 90/80. That order in turn
  // comes before the range of durations. Metrics are checked in a fixed order, cpu before net,
  // whatever the order of the options. Equal values, such as 80 and 80, are refused because
  // critical has to be strictly greater.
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
  for (const auto& f : refusals) {
    std::vector<std::string> args{"policy", "set", P};
    args.insert(args.end(), f.opts.begin(), f.opts.end());
    // Refusals exit with 1 and send nothing, so the stored policy cannot be changed in part.
    cases.push_back({args, 1, "", "Error: " + f.error + "\n", {}});
  }
  check(cases);

  // A project the list lacks, and a list that is no array, give "Unknown".
  hub_->script("w_get_projects", TestHub::ok({{"projects", {{"a", 1}}}}));
  auto r = run({"policy", "get", P});
  EXPECT_NE(r.out.find("  Project Name: Unknown\n"), std::string::npos) << r.out;
}

// Checks the colour limits and the bold headings on a pseudo-terminal, and that the same command
// writes no escape sequence when its output is captured without one.
TEST_F(Admin, PolicyColoursOnlyOnATerminal) {
  // Plain http to the loopback hub: the pseudo-terminal runs the program directly.
  home_.write_auth({{"auth", {entry(P, true, "tok", hub_->http_url())}}});
  RunOptions o;
  o.env.push_back("TZ=UTC");
  // script(1) takes the command as one text.
  o.wrapper = {"sh", "-c", "exec script -qec \"$0 $*\" /dev/null"};
  // Goes through home_.run because the fixture's run() would replace the script wrapper with the
  // mount wrapper. The wrapper joins the arguments with spaces into one command text, so no
  // argument here may contain a space. The -e option of script passes the program's exit status
  // on, which the next line relies on.
  auto r = home_.run({"policy", "get", P}, o);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  using quarlohubctl::term_style::paint;
  namespace ts = quarlohubctl::term_style;
  // The lowest and the highest red value in the table. With the yellow 70 and 84 below and the
  // uncoloured 69 at the end, this pins yellow to start at 70 and red at 85.
  for (const char* red : {"85", "100"})
    EXPECT_NE(r.out.find(paint(red, ts::colored(ts::Color::Red), true)), std::string::npos) << red;
  for (const char* yellow : {"70", "84"}) {
    EXPECT_NE(r.out.find(paint(yellow, ts::colored(ts::Color::Yellow), true)), std::string::npos)
        << yellow;
  }
  EXPECT_NE(r.out.find(paint("Metrics Policy", ts::kBoldUnderline, true)), std::string::npos);
  // The column heading is painted as the bare word, so the padding of its cell stays outside the
  // escape sequences.
  EXPECT_NE(r.out.find(paint("Metric", ts::kBold, true)), std::string::npos);
  EXPECT_EQ(r.out.find(paint("69", ts::colored(ts::Color::Yellow), true)), std::string::npos);
  // Without a terminal: the golden table, no escapes.
  EXPECT_EQ(run({"policy", "get", P}).out.find('\x1b'), std::string::npos);
}

// Covers the profile commands, above all the checks that assign makes before it writes. assign
// reads the profiles first, to notice an existing assignment, while unassign sends its request
// straight away.
TEST_F(Admin, Profile) {
  // `newc` is a cluster to which the sample profile is not assigned, so assign gets past the
  // duplicate check. `pc` is one to which it is, for the refusal.
  const std::string prof = sp::kProfile, pc = sp::kProfileCluster,
                    newc = "c4c4c4c4-0000-4000-8000-00000000000d";
  const Call get_all{"w_get_profiles", body({})};
  const Call details{"w_get_profile_details", body({{"profile_uuid", prof}})};
  // The request holds parallel arrays, one entry per cluster, and the command fills each with a
  // single element. In order, the parameters are cluster scale, node scale, priority and the tag's
  // bit value.
  auto assign_body = [&](double cs, double ns, uint64_t prio, uint64_t tag) {
    return body({{"cluster_scales", {cs}},
                 {"cluster_uuids", {newc}},
                 {"node_scales", {ns}},
                 {"priorities", {prio}},
                 {"profile_uuid", prof},
                 {"version_tags", {tag}}});
  };
  // Tag names become numbers: prod 1, dev 2 and " Stage " 8 after trimming, while "beta" is
  // unknown. Scales default to 1 and may be as low as 0.1; 0.09, inf and nan are all refused.
  // These checks run after the profiles were read. For create, a blank -m is sent as an empty
  // description and a missing one as null. The new UUID is printed as JSON text, so its quotes
  // show.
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
  // When the reply holds no UUID, create still counts as done: the text shows null and the status
  // stays 0.
  hub_->script("w_create_profile", TestHub::ok());
  check({{{"profile", "create", "n"},
          0,
          "Created profile null\n",
          "",
          {{"w_create_profile", body({{"profile_descr", nullptr}, {"profile_name", "n"}})}}}});
}

// Shows which failures of one request are folded into "Profile Not Found" and which keep their own
// message.
TEST_F(Admin, ProfileDetailsFailures) {
  const Call details{"w_get_profile_details", body({{"profile_uuid", sp::kProfile}})};
  // `reply` is the scripted answer of the hub and `err` the full text expected on standard error.
  // Status 1 and an empty standard output are common to the table.
  struct Failure {
    json reply;
    std::string err;
  };
  // An error reply, a body that is not JSON and a reply without the expected profile look the same
  // to the user. An HTTP status such as 502 is reported as a connection problem, so that an outage
  // is not mistaken for a missing profile.
  const std::vector<Failure> failures = {
      {TestHub::reply_json({{"error", "no such profile"}}), "Error: Profile Not Found\n"},
      {TestHub::reply_raw("<html>"), "Error: Profile Not Found\n"},
      {TestHub::ok({{"profile_name", "x"}}), "Error: Profile Not Found\n"},
      {TestHub::reply_status(502), "Error: Could not connect to hub: 502 Bad Gateway\n"},
  };
  for (const auto& f : failures) {
    hub_->script("w_get_profile_details", f.reply);
    check({{{"profile", "details", sp::kProfile}, 1, "", f.err, {details}}});
  }
  // A rejected token is reported as such, and cleared.
  hub_->script("w_get_profile_details", TestHub::reply_json({{"_cleartoken", true}}));
  // Has to stay the last run in this test, because the program removes the token from the saved
  // login and later requests could not carry it. The next check matches part of the text, and the
  // one after it reads the login file to see that the token is gone.
  auto r = run({"profile", "details", sp::kProfile});
  EXPECT_NE(r.err.find("is no longer valid. The local token was cleared."), std::string::npos)
      << r.err;
  EXPECT_FALSE(home_.auth_json()["auth"][0].contains("token"));
}

// Covers the container registries, with the password as the main concern: it is masked in output,
// trimmed when given as an argument and kept exactly as typed when read from standard input.
TEST_F(Admin, Registry) {
  auto reg = [](const char* uuid, const char* name, const char* url) {
    return "* " + std::string(name) + "\n    UUID: " + uuid + "\n    URL: " + url +
           "\n    User: robot\n    Method: docker\n";
  };
  // The expected body after clean-up: " n " and " u " lose their spaces, " DOCKER " becomes
  // docker, and the password " p w " is trimmed at its ends but keeps the space inside.
  json create_body = body({{"container_registry_name", "n"},
                           {"method", "docker"},
                           {"passwd", "p w"},
                           {"url", "https://r"},
                           {"user", "u"}});
  const std::string ru = "abcdef01-0000-4000-8000-000000000001";
  // update takes its arguments in another order than create: the UUID first and the name last. The
  // body has the same keys plus the UUID, so a mix-up of positions would show here.
  json update_body = body({{"container_registry_name", "n"},
                           {"container_registry_uuid", ru},
                           {"method", "docker"},
                           {"passwd", "p w"},
                           {"url", "https://r"},
                           {"user", "u"}});
  check({
      {{"registry", "list"},
       0,
       reg("r-2", "upper", "https://Reg.example") + reg("r-1", "lower", "https://reg.example") +
           reg("r-3", "lower-again", "https://reg.example"),
       "",
       {{"w_list_container_registries", body({})}}},
      {{"registry", "list", "-J", ".registries[].passwd"},
       0,
       "[\"********\",\"********\",\"********\"]\n",
       "",
       {{"w_list_container_registries", body({})}}},
      {{"registry", "create", " n ", " DOCKER ", "https://r", " u ", " p w "},
       0,
       "Container Registry \"r-new\" created\n",
       "",
       {{"w_create_container_registry", create_body}}},
      {{"registry", "update", "{" + upper(ru) + "}", "docker", "https://r", "u", "p w", "n", "-j"},
       0,
       "{\n  \"container_registry_uuid\": \"\\\"r-1\\\"\"\n}\n",
       "",
       {{"w_update_container_registry", update_body}}},
      {{"registry", "create", "n", "docker://", "https://r", "u", "p"}, 2, "", "", {}},
  });
  // Two checks are needed: the first looks for the password text itself, and the second makes sure
  // that the field is still there, as an output without any passwd key would pass the first one
  // too.
  auto r = run({"registry", "list", "-j"});
  EXPECT_EQ(r.out.find("pw-of-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"passwd\": \"********\""), std::string::npos) << r.out;

  // A password given as "-" comes from standard input, exactly as typed.
  std::string in = home_.dir() + "/pw";
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // program reads it. The spaces at both ends and the two-byte character have to arrive unchanged;
  // just the final newline is taken off.
  std::ofstream(in) << " s3 cr\xC3\xA9t \n";
  // The index [0] below has to mean the request of the next run, not one left from the cases
  // above.
  hub_->clear_requests();
  RunOptions o;
  o.stdin_from = in;
  r = run({"registry", "create", "n", "docker", "https://r", "u", "-"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hub_->requests()[0]["body"]["passwd"], " s3 cr\xC3\xA9t ");
  // Empties the same file, which `o` still names as standard input. No input at all is an error,
  // so a password is not overwritten with an empty one by accident.
  std::ofstream(in, std::ios::trunc).flush();
  r = run({"registry", "update", ru, "docker", "https://r", "u", "-", "n"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No password on standard input\n");
}

// Whether the terminal behind `fd` echoes what is typed.
bool echoes(int fd) {
  // Starts zeroed, so if tcgetattr fails the function returns false after recording the failure
  // instead of reading unset flags.
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

// Waits (up to a generous limit) until the terminal's echo is `on`.
bool wait_echo(int fd, bool on) {
  // At most 3000 rounds of 10 ms, about 30 seconds. The program needs an unknown time to start, so
  // the state is polled instead of waiting a fixed time.
  for (int i = 0; i < 3000; ++i) {
    if (echoes(fd) == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Everything the program wrote to the terminal so far.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  // Ends once 200 ms pass without new output, so "so far" includes what arrives during that pause.
  // The same pause keeps the wait loop of the password test from spinning.
  while (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A password typed on a terminal is not echoed, and the terminal gets its echo
// back afterwards, also when the user presses Ctrl-C while typing.
TEST_F(Admin, RegistryPasswordFromTerminalIsNotEchoed) {
  // Repeats the setup of run(), since start_on_pty is called on home_ directly and adds neither
  // the time zone nor the CA mount that https needs.
  RunOptions o;
  o.env.push_back("TZ=UTC");
  o.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c",
               "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
               hub_->ca_file()};
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "Ctrl-C" : "typed");
    hub_->clear_requests();
    auto run = home_.start_on_pty({"registry", "create", "n", "docker", "https://r", "u", "-"}, o);
    ASSERT_GT(run.pid, 0);
    // The parent keeps the terminal open, so its modes can be read after the exit.
    int slave = open(ptsname(run.master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The starting state: with echo off from the beginning, the wait below would succeed without
    // the program having done anything.
    ASSERT_TRUE(echoes(slave));
    // Typing has to wait for this. Characters written while echo is still on would be shown by the
    // terminal itself, and the check for "typ" at the end would fail.
    EXPECT_TRUE(wait_echo(slave, false)) << "echo stayed on while the password was read";
    // The byte \x03 is Ctrl-C, which the terminal turns into SIGINT. Both texts contain "typ", the
    // piece searched for in the output later, so one check serves both rounds.
    const std::string typed = interrupt ? "half-typ\x03" : "s3cr3t-typed\n";
    ASSERT_EQ(write(run.master, typed.data(), typed.size()), ssize_t(typed.size()));
    std::string shown;
    int ws = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid with WNOHANG returns 0 while the program still runs. The terminal is read in the
    // meantime, because a program that writes into a full terminal buffer would block and not end.
    while (waitpid(run.pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        // After the kill, the blocking waitpid collects the process so that it does not stay as a
        // zombie into the next round. The test goes on after the recorded failure, so the output
        // so far is still reported.
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &ws, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      shown += drain(run.master);
    }
    // Picks up what was written between the last read and the exit, such as the success message.
    shown += drain(run.master);
    if (interrupt) {
      // The program has to die from the signal itself rather than exit with a code of its own.
      // This can be seen from here because the wrapper's exec leaves no shell in between. The
      // interrupted password must not have led to a request.
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws << "\n" << shown;
      EXPECT_TRUE(hub_->requests().empty());
    } else {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << shown;
      // Fatal, since the next line reads the first request and would have none to read.
      ASSERT_EQ(hub_->requests().size(), 1u) << shown;
      EXPECT_EQ(hub_->requests()[0]["body"]["passwd"], "s3cr3t-typed");
      EXPECT_NE(shown.find("Container Registry \"r-new\" created"), std::string::npos) << shown;
    }
    EXPECT_EQ(shown.find("typ"), std::string::npos) << shown;
    // Asked through the test's own descriptor, which still works after the program has ended. It
    // holds for both rounds, so the echo has to be restored before the signal ends the program.
    EXPECT_TRUE(echoes(slave)) << "echo not restored";
    close(slave);
    close(run.master);
  }
}

// The golden table for the zeta cluster. Times depend on TZ=UTC. Two devices are called tv, and
// the one with the MAC address ending in 03 stands first, which decides what get-by-name returns.
const std::string kZetaTable =
    "┌─────────────┬──────────────────────────────────────┬────────────┬───────────────────┬───────"
    "──────────────┐\n"
    "│ Device Name │ UUID                                 │ Type       │ MAC Address       │ Last "
    "Updated        │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ tv          │ d0d0d0d0-0000-4000-8000-000000000002 │ Television │ AA:BB:CC:DD:EE:03 │ "
    "2023-11-14 22:13:20 │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ cam-z       │ d0d0d0d0-0000-4000-8000-000000000001 │ IP Camera  │ AA:BB:CC:DD:EE:04 │ "
    "1970-01-01 00:00:01 │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ tv          │ d0d0d0d0-0000-4000-8000-000000000005 │ Television │ AA:BB:CC:DD:EE:05 │ "
    "1970-01-01 00:00:02 │\n"
    "└─────────────┴──────────────────────────────────────┴────────────┴───────────────────┴───────"
    "──────────────┘\n";
// The code cam is listed twice, as Camera and as IP Camera, and both rows are kept here. Where a
// device's type is shown by name, the later one counts, so the cam devices read IP Camera.
const std::string kTypesTable =
    "┌──────┬────────────┐\n"
    "│ Code │ Name       │\n"
    "├──────┼────────────┤\n"
    "│ cam  │ Camera     │\n"
    "├──────┼────────────┤\n"
    "│ tv   │ Television │\n"
    "├──────┼────────────┤\n"
    "│ cam  │ IP Camera  │\n"
    "└──────┴────────────┘\n";

// Covers the commands that only read devices. The lists of expected calls show how far a search
// goes and when the device types are fetched to turn a code into a name.
TEST_F(Admin, DeviceReads) {
  const std::string alpha = sp::kClusterAlpha, zeta = sp::kClusterZeta, both = sp::kDeviceBoth;
  const Call clusters{"w_get_project_clusters", body({})};
  const Call devs_alpha{"w_get_devices_by_cluster", body({{"cluster_uuid", alpha}})};
  const Call devs_zeta{"w_get_devices_by_cluster", body({{"cluster_uuid", zeta}})};
  const Call types{"w_get_managed_workloads", body({})};
  const std::string missing = "d0d0d0d0-0000-4000-8000-0000000000ff";
  // Builds the text for a single device. `type` is the name to be shown, not the code, and `when`
  // is the time in UTC.
  auto details = [](std::string uuid, std::string name, std::string type, std::string mac,
                    std::string cluster, std::string when) {
    return "Device Details\n  UUID:           " + uuid + "\n  Name:           " + name +
           "\n  Type:           " + type + "\n  MAC Address:    " + mac +
           "\n  Cluster UUID:   " + cluster + "\n  Last Updated:   " + when + "\n";
  };
  // A search stops at the first cluster that has the device: kDeviceBoth asks for alpha alone,
  // kDeviceZeta for alpha and then zeta, and a missing one for both but not for the types. list
  // fetches the types even for an empty cluster. Names are matched with case, so TV is not tv.
  // Text shows MAC addresses in upper case with colons, while JSON keeps the hub's form, such as
  // aa-bb-cc-dd-ee-02.
  check({
      {{"device", "list", upper(zeta)},
       0,
       "Cluster: " + zeta + "\n\n" + kZetaTable,
       "",
       {devs_zeta, types}},
      {{"device", "list", "c9c9c9c9-0000-4000-8000-000000000000"},
       0,
       "No devices found in cluster c9c9c9c9-0000-4000-8000-000000000000\n",
       "",
       {{"w_get_devices_by_cluster",
         body({{"cluster_uuid", "c9c9c9c9-0000-4000-8000-000000000000"}})},
        types}},
      {{"device", "list", alpha, "-J", "/devices/1"},
       0,
       "{\"cluster_uuid\":\"" + alpha +
           "\",\"mac_address\":\"aa-bb-cc-dd-ee-02\",\"managed_device_type\":\"lp\",\"name\":"
           "\"printer\",\"updated_tstamp\":0,"
           "\"uuid\":\"d0d0d0d0-0000-4000-8000-000000000003\"}\n",
       "",
       {devs_alpha, types}},
      // Clusters are searched in name order (alpha before zeta), the first match wins.
      {{"device", "get", "urn:uuid:" + upper(both)},
       0,
       details(both, "cam-a", "IP Camera", "AA:BB:CC:DD:EE:01", alpha, "1970-01-01 00:00:00"),
       "",
       {clusters, devs_alpha, types}},
      {{"device", "get", sp::kDeviceZeta},
       0,
       details(sp::kDeviceZeta, "tv", "Television", "AA:BB:CC:DD:EE:03", zeta,
               "2023-11-14 22:13:20"),
       "",
       {clusters, devs_alpha, devs_zeta, types}},
      {{"device", "get", missing},
       1,
       "",
       "Error: Managed device not found: " + missing + "\n",
       {clusters, devs_alpha, devs_zeta}},
      {{"device", "get-by-name", zeta, "tv"},
       0,
       details(sp::kDeviceZeta, "tv", "Television", "AA:BB:CC:DD:EE:03", zeta,
               "2023-11-14 22:13:20"),
       "",
       {devs_zeta, types}},
      {{"device", "get-by-name", zeta, "TV"},
       1,
       "",
       "Error: Managed device not found with name: TV in cluster: " + zeta + "\n",
       {devs_zeta}},
      {{"device", "get-by-name", alpha, "printer", "-J", ".device.name"},
       0,
       "\"printer\"\n",
       "",
       {devs_alpha, types}},
      {{"device", "list-device-types"},
       0,
       "Available Device Types:\n\n" + kTypesTable,
       "",
       {types}},
      {{"device", "list-device-types", "-J", "/managed_device_types/0"},
       0,
       "{\"id\":\"cam\",\"name\":\"Camera\",\"uuid\":\"mw-1\",\"workload_type\":\"3\"}\n",
       "",
       {types}},
  });
  // The device types are needed in JSON mode too.
  hub_->script("w_get_managed_workloads", TestHub::reply_json({{"error", "down"}}));
  check({{{"device", "list", zeta, "-j"},
          1,
          "",
          "Error: Failed request: down\n",
          {devs_zeta, types}}});
  // With no types known, listing them is no error, and a device shows its raw code, here tv, in
  // place of the name Television.
  hub_->script("w_get_managed_workloads", TestHub::ok({{"managed_workloads", json::array()}}));
  check({{{"device", "list-device-types"}, 0, "No device types found\n", "", {types}},
         {{"device", "get-by-name", zeta, "tv"},
          0,
          details(sp::kDeviceZeta, "tv", "tv", "AA:BB:CC:DD:EE:03", zeta, "2023-11-14 22:13:20"),
          "",
          {devs_zeta, types}}});
}

// Covers create, update and remove. An update or remove has to find the device through the
// clusters first, so these calls come before the change. The tests also fix which checks run
// before the hub is asked and what happens when a step after the change fails.
TEST_F(Admin, DeviceChanges) {
  const std::string alpha = sp::kClusterAlpha, zeta = sp::kClusterZeta, both = sp::kDeviceBoth;
  const Call clusters{"w_get_project_clusters", body({})};
  const Call devs_alpha{"w_get_devices_by_cluster", body({{"cluster_uuid", alpha}})};
  const Call devs_zeta{"w_get_devices_by_cluster", body({{"cluster_uuid", zeta}})};
  const Call types{"w_get_managed_workloads", body({})};
  const std::string made = "d0d0d0d0-0000-4000-8000-000000000009";
  // The available types are listed once each, although the hub sends cam twice.
  const std::string bad_type =
      "Error: Invalid device type: nope. Available types: [\"cam\", \"tv\"]\nRun 'device "
      "list-device-types' to see "
      "available types\n";
  const std::string name_error = "Error: Device name must be between 1 and 128 characters\n";
  // An update sends all four fields, with the device's present values filled in for those not
  // given. Changing just the MAC address, for example, still sends cam-a and cam.
  auto update_body = [&](std::string name, std::string type, std::string mac) {
    return body({{"managed_device_uuid", both},
                 {"managed_device_name", name},
                 {"managed_device_type", type},
                 {"mac_address", mac}});
  };
  std::string two_byte_name;  // 65 characters, 130 bytes
  // Two bytes, 65 times over, make 130. The name is refused although it has just 65 characters, so
  // the limit of 128 counts bytes.
  for (int i = 0; i < 65; ++i) two_byte_name += "\xC3\xA9";
  const std::string unchanged = "No changes provided. Device remains unchanged.\n";
  // Names are checked before any request, types after the type list was fetched. The name " n "
  // keeps its spaces, while the MAC address is trimmed but otherwise sent as typed. An update
  // equal to the present values sends nothing and prints the same sentence even with -j. MAC
  // addresses are compared as text, so the lower-case form of the same address counts as a change.
  // remove reads the device and types first, as both are needed for its report.
  check({
      {{"device", "create", alpha, " n ", "cam", " aa:BB-cc:dd-ee:ff ", "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + made + "\"\n}\n",
       "",
       {types,
        {"w_create_device", body({{"cluster_uuid", alpha},
                                  {"managed_device_name", " n "},
                                  {"managed_device_type", "cam"},
                                  {"mac_address", "aa:BB-cc:dd-ee:ff"}})}}},
      {{"device", "create", alpha, "n", "nope", "AA:BB:CC:DD:EE:FF"}, 1, "", bad_type, {types}},
      {{"device", "create", alpha, std::string(129, 'x'), "cam", "AA:BB:CC:DD:EE:FF"},
       1,
       "",
       name_error,
       {}},
      {{"device", "create", alpha, "", "cam", "AA:BB:CC:DD:EE:FF"}, 1, "", name_error, {}},
      {{"device", "create", alpha, two_byte_name, "cam", "AA:BB:CC:DD:EE:FF"},
       1,
       "",
       name_error,
       {}},
      {{"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE"}, 2, "", "", {}},
      {{"device", "update", both}, 0, unchanged, "", {clusters, devs_alpha}},
      {{"device", "update", both, "-n", "cam-a", "-t", "cam", "-m", "AA:BB:CC:DD:EE:01", "-j"},
       0,
       unchanged,
       "",
       {clusters, devs_alpha}},
      {{"device", "update", both, "-m", "aa:bb:cc:dd:ee:01", "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + both + "\"\n}\n",
       "",
       {clusters,
        devs_alpha,
        {"w_update_device", update_body("cam-a", "cam", "aa:bb:cc:dd:ee:01")}}},
      {{"device", "update", both, "-t", "nope"}, 1, "", bad_type, {clusters, devs_alpha, types}},
      {{"device", "update", both, "-n", std::string(129, 'y')},
       1,
       "",
       name_error,
       {clusters, devs_alpha}},
      {{"device", "remove", sp::kDeviceZeta, "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + std::string(sp::kDeviceZeta) + "\"\n}\n",
       "",
       {clusters,
        devs_alpha,
        devs_zeta,
        types,
        {"w_remove_device", body({{"managed_device_uuid", sp::kDeviceZeta}})}}},
      {{"device", "remove", sp::kDeviceZeta},
       0,
       "Device removed successfully\n  UUID:           " + std::string(sp::kDeviceZeta) +
           "\n  Name:           tv\n  Type:           Television\n  MAC Address:    "
           "AA:BB:CC:DD:EE:03\n"
           "  Cluster UUID:   " +
           zeta + "\n",
       "",
       {clusters,
        devs_alpha,
        devs_zeta,
        types,
        {"w_remove_device", body({{"managed_device_uuid", sp::kDeviceZeta}})}}},
  });

  // Text output: the change lines, then the device with the time of the change.
  auto r = run({"device", "update", both, "-t", "tv", "-n", "cam-b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 yields 0 just when the output starts with this text. The match stops
  // after "20" because the rest is the current time, which differs from run to run.
  EXPECT_EQ(r.out.rfind(
                "Device updated successfully\n\n  Name:           cam-a -> cam-b\n"
                "  Type:           IP Camera -> Television\n\nUpdated Device:\n  UUID:           " +
                    both +
                    "\n  Name:           cam-b\n  Type:           Television\n"
                    "  MAC Address:    AA:BB:CC:DD:EE:01\n  Cluster UUID:   " +
                    alpha + "\n  Last Updated:   20",
                0),
            0u)
      << r.out;
  // The longest name allowed: 128 bytes pass here, and 129 were refused above.
  r = run({"device", "create", alpha, std::string(128, 'x'), "tv", "AA:BB:CC:DD:EE:FF"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Device created successfully\n  UUID:           " + made +
                            "\n  Name:           " + std::string(128, 'x') +
                            "\n  Type:           Television\n",
                        0),
            0u)
      << r.out;

  // Without device types a create lists none; a JSON update of the MAC address
  // needs none, while the text form fails after the change.
  hub_->script("w_get_managed_workloads", TestHub::reply_json({{"error", "down"}}));
  // The types are fetched after w_update_device, for the text output alone. So the command ends
  // with status 1 although the change was already sent, and a repeat of it must expect the new
  // value.
  check({{{"device", "update", both, "-m", "AA:BB:CC:DD:EE:0A"},
          1,
          "",
          "Error: Failed request: down\n",
          {clusters,
           devs_alpha,
           {"w_update_device", update_body("cam-a", "cam", "AA:BB:CC:DD:EE:0A")},
           types}}});
  hub_->script("w_get_managed_workloads", TestHub::ok({{"managed_workloads", json::array()}}));
  check({{{"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE:FF"},
          1,
          "",
          "Error: Invalid device type: cam. Available types: []\nRun 'device list-device-types' to "
          "see available types\n",
          {types}}});
  // The reply holds a number where a string is expected, which counts as a missing UUID.
  hub_->script("w_create_device", TestHub::ok({{"managed_device_uuid", 5}}));
  // Puts the sample types back, as the empty list scripted before would make create stop at the
  // type check and not reach the reply under test.
  hub_->script("w_get_managed_workloads", sp::admin_script()["w_get_managed_workloads"]);
  auto c = run({"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(c.err, "Error: Missing device UUID in response\n");
}

// Covers the retention settings, which the hub keeps as one record of four numbers. The set
// commands read it, replace the given values and write it back whole, so a change to one setting
// must carry the others along.
TEST_F(Admin, Settings) {
  const Call get{"w_get_entity_metrics_logs_retention_config", body(json::object(), "")};
  // Builds the write request from positional numbers: phase 1, phase 2, logs, metrics. The sample
  // record is 8, 35, 400, 400, so set(8, 35, 3, 400) means that just the log value has changed.
  auto set = [](int p1, int p2, int logs, int metrics) {
    return Call{"w_set_entity_metrics_logs_retention_config",
                body({{"phase1_days", p1},
                      {"phase2_days", p2},
                      {"delete_logs_after_days", logs},
                      {"delete_metrics_after_days", metrics}},
                     "")};
  };
  // The order of the periods is checked on the merged record: --phase2-days 5 fails against the
  // stored 8, and 400 fails against 400 because the limit is strict. Log deletion is not part of
  // that order, so 1 day passes next to 9 days for phase 1. set-log-retention refuses 0 before it
  // reads the record, set-metrics-retention after. The get commands print text even with -j or -J.
  check({
      {{"settings", "get-metrics-retention", "-j"},
       0,
       "Metrics Retention Configuration:\n  Phase 1: 8 days\n  Phase 2: 35 days\n  Delete logs "
       "after: 400 days\n"
       "  Delete metrics after: 400 days\n",
       "",
       {get}},
      {{"settings", "get-log-retention", "-J", "."},
       0,
       "Log Retention Configuration:\n  Delete after: 400 days\n",
       "",
       {get}},
      {{"settings", "set-metrics-retention"},
       0,
       "Metrics retention configuration updated:\n  Phase 1: 8 days\n  Phase 2: 35 days\n  Delete "
       "logs after: 400 "
       "days\n  Delete metrics after: 400 days\n",
       "",
       {get, set(8, 35, 400, 400)}},
      {{"settings", "set-metrics-retention", "--delete-logs-after-days", "1", "--phase1-days", "9"},
       0,
       "Metrics retention configuration updated:\n  Phase 1: 9 days\n  Phase 2: 35 days\n  Delete "
       "logs after: 1 "
       "days\n  Delete metrics after: 400 days\n",
       "",
       {get, set(9, 35, 1, 400)}},
      {{"settings", "set-metrics-retention", "--phase2-days", "5"},
       1,
       "",
       "Error: phase1-days (8) must be less than phase2-days (5)\n",
       {get}},
      {{"settings", "set-metrics-retention", "--phase2-days", "400"},
       1,
       "",
       "Error: phase2-days (400) must be less than delete-metrics-after-days (400)\n",
       {get}},
      {{"settings", "set-metrics-retention", "--phase1-days", "0"},
       1,
       "",
       "Error: phase1-days must be greater than 0\n",
       {get}},
      {{"settings", "set-metrics-retention", "--delete-metrics-after-days", "0"},
       1,
       "",
       "Error: delete-metrics-after-days must be greater than 0\n",
       {get}},
      {{"settings", "set-log-retention", "--delete-after-days", "0"},
       1,
       "",
       "Error: delete-after-days must be greater than 0\n",
       {}},
      {{"settings", "set-log-retention", "--delete-after-days", "3"},
       0,
       "Log retention updated: delete after 3 days\n",
       "",
       {get, set(8, 35, 3, 400)}},
      {{"settings", "set-log-retention"}, 2, "", "", {}},
  });
  // A read that fails leaves the record alone.
  hub_->script("w_get_entity_metrics_logs_retention_config", TestHub::ok({{"phase1_days", 8}}));
  // The option 0 is wrong as well, but the message is about the incomplete record, which shows
  // that reading comes before checking. The single expected call proves that nothing is written
  // back.
  check({{{"settings", "set-metrics-retention", "--phase1-days", "0"},
          1,
          "",
          "Error: MetricsRetentionConfig::from_json: /phase2_days not found\n",
          {get}}});
}

}  // namespace
