// The real quarlohubctl's entry: usage, help and version statuses, the commands
// that need no hub, and selectors refused before anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "hubctl_run.hpp"

using hubctl_test::entry;
using hubctl_test::Home;
using nlohmann::json;

namespace {

// Runs the built program as a separate process under a temporary HOME and checks its exit status,
// standard output and standard error. GoogleTest builds a new fixture for each test, so the saved
// login file is absent until login() writes it or a run creates it. Tests of commands behind the
// login check call login() first, while the others depend on that absence.
class Entry : public ::testing::Test {
 protected:
  void login() { home_.write_auth({{"auth", {entry("p1", true, "t")}}}); }
  Home home_;
};

TEST_F(Entry, UsageHelpAndVersionStatuses) {
  auto r = home_.run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(std::filesystem::exists(home_.auth_path()));
  EXPECT_EQ(home_.run({"nosuch"}).status, 2);
  EXPECT_EQ(home_.run({"--instance", "bad-name", "auth", "list"}).status, 2);
  EXPECT_EQ(home_.run({"--instance", "", "auth", "list"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(home_.auth_path()));
  r = home_.run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vavizeduzi 0.0.1782224738\n");
  r = home_.run({"--help"});
  EXPECT_EQ(r.status, 0);
  // Each family must start after the previous one, so the list fixes the order of the help text as
  // well as its contents.
  size_t last = 0;
  for (const char* fam :
       {"auth", "cluster", "dev", "node", "profile", "project", "registry", "unit", "workload",
        "device", "version-tags", "settings", "placement-tag", "policy"}) {
    // The leading newline and indent with the trailing space match a whole entry, so "dev" cannot
    // be found inside the "device" line.
    size_t at = r.out.find(std::string("\n  ") + fam + " ");
    // Must stop the test here, because npos is the largest size_t and would pass the order check
    // below.
    ASSERT_NE(at, std::string::npos) << fam;
    EXPECT_GT(at, last) << fam;
    last = at;
  }
}

TEST_F(Entry, FamilyWithoutSubcommandPrintsHelp) {
  login();
  auto r = home_.run({"dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("gen-uuid"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = home_.run({"auth"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("set-nickname"), std::string::npos);
  // The other families need a login like dev.
  EXPECT_EQ(home_.run({"--instance", " node1 ", "--entity-file", "x", "node"}).status, 1);
}

TEST_F(Entry, NoLoginOnFreshHome) {
  auto r = home_.run({"node"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Please log in\n");
  // A run that gets as far as the login check leaves an empty login list behind, unlike the usage
  // errors above.
  EXPECT_EQ(home_.auth_text(), "{\n  \"auth\": []\n}");
}

TEST_F(Entry, GenUuid) {
  login();
  auto a = home_.run({"dev", "gen-uuid"});
  auto b = home_.run({"dev", "gen-uuid"});
  ASSERT_EQ(a.status, 0) << a.err;
  // 36 characters of UUID plus the newline.
  ASSERT_EQ(a.out.size(), 37u);
  EXPECT_NE(a.out, b.out);
  // Index 14 follows the second hyphen and holds the UUID version; index 19 follows the third and
  // holds the variant.
  EXPECT_EQ(a.out[14], '4');
  EXPECT_NE(std::string("89ab").find(a.out[19]), std::string::npos);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(a.out[i], '-');
  auto j = home_.run({"dev", "-J", ".uuid", "gen-uuid"});
  ASSERT_EQ(j.status, 0) << j.err;
  // The selected value is printed as JSON, so two quotes join the 36 characters and the newline.
  EXPECT_EQ(j.out.size(), 39u);
  EXPECT_EQ(j.out.front(), '"');
  auto p = home_.run({"-j", "dev", "gen-uuid"});
  EXPECT_EQ(p.out.rfind("{\n  \"uuid\": \"", 0), 0u);
}

TEST_F(Entry, Regexp) {
  login();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // A pattern that does not match still exits with 0; only unusable input changes the status. The
  // padded "^web$" case matches " web " only if both arguments are trimmed first.
  const std::vector<Case> cases = {
      {{"dev", "regexp", "web[0-9]+", "web12.example"}, 0, "Match\n"},
      {{"dev", "regexp", "^web$", "web12.example"}, 0, "Nope\n"},
      {{"dev", "regexp", "  ^web$ ", " web "}, 0, "Match\n"},
      {{"dev", "regexp", "(", "x"}, 1, ""},
      {{"dev", "regexp", "a", "b\xE2\x9D\xA4"}, 2, ""},
      {{"dev", "regexp", "a+", "caab", "-j"},
       0,
       "{\n  \"is_match\": true,\n  \"regexp\": \"a+\",\n  \"tgt\": \"caab\"\n}\n"},
      {{"-J", "/is_match", "dev", "regexp", "a+", "b"}, 0, "false\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[2];
  }
  auto r = home_.run({"dev", "regexp", "(", "x"});
  EXPECT_EQ(r.err.rfind("Error: missing ): (", 0), 0u) << r.err;
}

// There is no login() here, so a selector checked any later would give the login error instead.
TEST_F(Entry, BadSelectorIsRefusedBeforeAnything) {
  auto r = home_.run({"-J", "clusters", "dev", "gen-uuid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Invalid -J selector \"clusters\". Expected JSON pointer (/a/b) or jq-lite path "
            "starting with '.'\n");
  EXPECT_FALSE(std::filesystem::exists(home_.auth_path()));
  r = home_.run({"dev", "gen-uuid", "-J", ".{ , }"});
  EXPECT_EQ(r.err, "Error: Invalid projection in selector: { , }\n");
}

}  // namespace
