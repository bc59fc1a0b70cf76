// The project administration families without a subcommand, and the project,
// version tag and placement tag commands, run for real against the test hub.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"

namespace {

using namespace admin_test;

// Two behaviours are held here. Seven families run without a subcommand print a usage line naming
// the family on standard output and exit 1 with empty standard error, while placement-tag prints
// one fixed sentence and exits 0, with or without -j. Scripts that look at the exit status depend
// on this difference.
TEST_F(Admin, FamiliesWithoutSubcommand) {
  for (const char* fam :
       {"project", "version-tags", "policy", "profile", "registry", "device", "settings"}) {
    // The family name is appended to the usage text that is searched for, so a usage line of the
    // wrong family fails too. The rest of the help may change freely, because the text is searched
    // for and not compared whole.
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
  // A command line without a subcommand has to be settled locally, so the hub's record must be
  // empty here.
  EXPECT_TRUE(hub_->requests().empty());
}

// Rows in the tables give the arguments, the exit status, standard output, standard error and the
// hub requests expected, in that order. An empty request list on a failing row shows that the
// input was refused before anything was sent.
TEST_F(Admin, Project) {
  // The second and third projects are both named beta, so the listing shows that projects sharing
  // a name stay separate entries, told apart by their UUID.
  const std::string other = sp::kOtherProject, third = "0a1b2c3d-0000-4000-8000-000000000003";
  // The text printed after a create comes from the hub's reply, not from the arguments: the run
  // that sends the name N and colour #ff57aB still expects New and #ff5733.
  const std::string created =
      "✓ Project created successfully!\n  Name: New\n  UUID: "
      "0a1b2c3d-0000-4000-8000-000000000004\n  Color: #ff5733\n"
      "  Entity: Acme (ent-1)\n  Description: made here\n";
  // One message covers three kinds of bad colour: "abc" is too short, "#12345G" has six characters
  // after the sign but G is no hex digit, and "" is empty. None of them may lead to a request.
  const std::string color_error =
      "Error: Invalid color: must be a 6-character hex value (e.g. FF5733)\n";
  // A colour may be given with or without "#" and is sent with it, its letter case kept: ff57aB
  // goes out as #ff57aB, and #9E9E9E is sent when none is given. An upper-case UUID is sent and
  // printed in lower case. DISABLE sends false while the output shows true, so the printed flag is
  // not an echo of the argument. An update sends just the fields given, and its JSON shows null
  // for the others; a bare -d counts as no description at all.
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

// Feeds the flag to the reader in several JSON types, since the hub's reply may hold a number, a
// string or a boolean. The point is which shapes are read as on, which as off and which are an
// error.
TEST_F(Admin, ProjectLmpFlagShapes) {
  // An empty `out` marks a shape that must fail, in which case `err` holds the complete message.
  // Otherwise `out` is just the word after "LMP Default: ".
  struct Shape {
    json value;
    std::string out, err;
  };
  // The number 1 and the strings "1" and "True" mean enabled. A string that isn't recognised, such
  // as "yes", is quietly read as disabled, but null, -1 and an array are errors that quote the
  // JSON value. The array has to be written as json::array(), because empty braces would make a
  // null.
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
    // The reply is replaced before each run, so one process reads exactly one shape.
    hub_->script("w_get_project_lmp_default", TestHub::ok({{"lmp_enabled_default", s.value}}));
    auto r = run({"project", "get-lmp-default", P});
    // For a failing shape standard output must be empty, without even the "* Project" line, so the
    // flag has to be parsed before anything is printed. The checks don't stop the loop, and the
    // JSON value in the message tells which shape failed.
    EXPECT_EQ(r.out, s.out.empty() ? "" : "* Project " + P + "\n    LMP Default: " + s.out + "\n")
        << s.value;
    EXPECT_EQ(r.err, s.err) << s.value;
  }
  // A reply without the field gets its own message, different from the one for a field that is
  // present but null.
  hub_->script("w_get_project_lmp_default", TestHub::ok());
  EXPECT_EQ(run({"project", "get-lmp-default", P}).err,
            "Error: get_project_lmp_default: missing field 'lmp_enabled_default'\n");
}

// Tags are named on the command line but sent to the hub as bit values, so the commands that take
// an existing name first fetch the tag list and look the name up.
TEST_F(Admin, VersionTags) {
  const json tags = {};
  // The tag list is asked for with the token only.
  const Call get_tags{"w_get_version_tags", body(json::object(), "")};
  // The separator follows each tag, the last one included, so the output ends with it.
  std::string sep = "-------------------\n";
  // A null is_reserved prints as "no" in text but stays null in JSON. Names and numbers are
  // trimmed and a plus sign is accepted, so " +8 " is sent as 8, and 3 passes although it isn't a
  // single bit. Name lookup is case-sensitive: "Prod" isn't found. In schedule-create the order of
  // checks shows in the requests: a bad version such as "7x" stops before the tag list is fetched,
  // a bad timestamp after it.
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
  // Plain decimal digits are needed: a minus sign, a hex prefix, a fraction, an exponent and a
  // blank are refused. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can
  // hold, so it must be refused and not wrap round to 0. None of these may reach the hub.
  for (const char* bad : {"-8", "0x8", "8.0", "1e3", "18446744073709551616", " "}) {
    cases.push_back({{"version-tags", "set", "t", bad}, 1, "", "Error: Invalid bit value\n", {}});
  }
  check(cases);
  // An empty list is a success. Text output gets a sentence of its own, while JSON output keeps
  // its normal shape with an empty array, so a reader of the JSON needs no special case.
  hub_->script("w_get_version_tags", TestHub::ok({{"version_tags", json::array()}}));
  check({{{"version-tags", "list"}, 0, "No version tags found\n", "", {get_tags}},
         {{"version-tags", "list", "-j"}, 0, "{\n  \"version_tags\": []\n}\n", "", {get_tags}}});
  // A reply lacking the version_tags field is an error and must not be mistaken for an empty list.
  hub_->script("w_get_version_tags", TestHub::ok());
  check({{{"version-tags", "list"}, 1, "", "Error: Unexpected response format\n", {get_tags}}});
}

// Covers both the tag definitions and the bit masks that assign them to nodes and units. A mask is
// shown by matching its bits against the bit values of the defined tags.
TEST_F(Admin, PlacementTags) {
  const std::string node = "aaaaaaaa-0000-4000-8000-0000000000ab";
  const Call get_tags{"w_get_placement_tags", body(json::object())};
  // The node is asked for before the tag list, and the rows below keep that order. A node whose
  // mask can't be read therefore ends the command without the second request.
  const Call get_node{"w_get_node_placement_tags", body({{"node_uuid", node}})};
  // The comparison is exact, so the padding after the names matters. The tag without a name is
  // labelled by its position, #2, and not by its bit value, 4.
  const std::string list =
      "Placement Tags:\n"
      "Pos   Bit Value    Reserved Name                          \n" +
      std::string(65, '-') +
      "\n"
      "0     1            No       gpu                           \n"
      "1     2            Yes      ssd                           \n"
      "2     4            No       (Unnamed #2)                  \n"
      "3     8            No       edge                          \n";
  // At 60 characters this name is wider than the name column of the table. It must be sent and
  // printed whole, with just the blanks around it removed.
  const std::string long_name(60, 'n');
  // Listing prints the same text with -j and -J, so those options have no effect there. A UUID in
  // braces and capitals is accepted and normalised. Mask 5 is 4 + 1, which selects gpu and the
  // unnamed tag, and its binary form is filled with zeros to 16 digits. "+4" is read as 4, while
  // "-1" is a usage error with exit status 2 and no request.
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
  // The mask is 1048576 + 16 = 1048592, which takes 21 binary digits, so 16 digits is a minimum
  // width and nothing is cut off. The defined tags have bit values 1, 2, 4 and 8, none of which is
  // in the mask, hence "(None)" although the mask isn't zero.
  hub_->script("w_get_node_placement_tags", TestHub::ok({{"placement_tag_mask", (1 << 20) | 16}}));
  check({{{"placement-tag", "get-node", node},
          0,
          "Node " + node +
              " placement tags:\n  Mask: 1048592\n  Binary: 100000000000000010000\n\n  Assigned "
              "tags:\n"
              "    (None)\n",
          "",
          {get_node, get_tags}}});
  // A negative mask is reported in the same words as an absent one, and the tag list is then not
  // requested.
  hub_->script("w_get_node_placement_tags", TestHub::ok({{"placement_tag_mask", -5}}));
  check({{{"placement-tag", "get-node", node},
          1,
          "",
          "Error: get_node_placement_tags: /placement_tag_mask not found\n",
          {get_node}}});
  // The second tag lacks is_reserved. Rows are written as they are read, so the first row is
  // already on standard output when the second one fails.
  hub_->script(
      "w_get_placement_tags",
      TestHub::ok({{"placement_tags",
                    {{{"bit_position", 0},
                      {"bit_value", 1},
                      {"is_reserved", false},
                      {"placement_tag_name", "a"}},
                     {{"bit_position", 1}, {"bit_value", 2}, {"placement_tag_name", "b"}}}}}));
  // The output is partial, so the status, the error and the first row are checked separately here
  // and not through the table.
  auto r = run({"placement-tag", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: list_placement_tags: /is_reserved not found\n");
  EXPECT_NE(r.out.find("0     1            No       a"), std::string::npos) << r.out;
  // With no tags the sentence replaces the whole table, heading included, and the exit status is
  // 0.
  hub_->script("w_get_placement_tags", TestHub::ok({{"placement_tags", json::array()}}));
  check({{{"placement-tag", "list"}, 0, "No placement tags configured.\n", "", {get_tags}}});
}

}  // namespace
