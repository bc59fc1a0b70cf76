// The saved logins file: reading rules, private file and folder, atomic saves,
// home expansion, login selection and token clearing.

#include "vavizeduzi/auth_file.hpp"
#include <sys/resource.h>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/hub_client.hpp"

using namespace vavizeduzi;
using nlohmann::json;

namespace {

// Gives each test its own temporary directory, so files and modes left by one cannot affect
// another.
class AuthFileTest : public ::testing::Test {
 protected:
  void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  // Returns fixed text when load succeeds, so a missing exception shows up as a readable mismatch.
  std::string error_of(const std::string& p) {
    try {
      auth_file::load(p);
    } catch (const Error& e) {
      return e.text();
    }
    return "no error";
  }
  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  testkit::TempDir tmp_{"quarlo-authfile-"};
  std::string dir_ = tmp_.string();
};

// The first text repeats "name" and adds an unknown "extra": the later name wins, the unknown key
// is ignored, and the absent token and nickname stay empty.
TEST_F(AuthFileTest, ReadingRules) {
  std::string p = dir_ + "/a.json";
  write(
      p,
      R"({"auth":[{"name":"n","proj_uuid":"p","default":false,"hub_url":"h","extra":1,"name":"later"}]})");
  auto f = auth_file::load(p);
  ASSERT_TRUE(f.auth);
  ASSERT_EQ(f.auth->size(), 1u);
  EXPECT_EQ((*f.auth)[0].name, "later");
  EXPECT_FALSE((*f.auth)[0].token);
  EXPECT_FALSE((*f.auth)[0].nickname);

  // A missing "auth" and a null one read alike: load keeps auth empty, while load_entries turns
  // that into an empty list.
  for (std::string text : {"{}", R"({"auth":null})"}) {
    write(p, text);
    EXPECT_FALSE(auth_file::load(p).auth);
    EXPECT_TRUE(auth_file::load_entries(p).empty());
  }
  struct Case {
    std::string text, error;
  };
  // The whole message is compared. When both name and hub_url are missing, name is the one
  // reported. Empty text counts as a parse failure, but the byte 0xFF, which is not UTF-8, as a
  // read failure.
  const std::vector<Case> bad = {
      {R"({"auth":[{"name":"n","proj_uuid":"p","default":"true","hub_url":"h"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"auth":[{"name":"n","proj_uuid":"p","default":true}]})", "missing field `hub_url`"},
      {R"({"auth":[{"proj_uuid":"p","default":true}]})", "missing field `name`"},
      {R"({"auth":[5]})", "invalid type: integer `5`, expected struct AuthEntry"},
      {R"("x")", "invalid type: string \"x\", expected struct AuthFile"},
      {R"({"auth":[{"name":1,"proj_uuid":"p","default":true,"hub_url":"h"}]})",
       "invalid type: integer `1`, expected a string"},
      {"", "Failed to parse auth JSON file " + p},
      {"\xff", "Failed to read auth JSON file " + p},
  };
  for (const auto& c : bad) {
    write(p, c.text);
    EXPECT_EQ(error_of(p), c.error) << c.text;
  }
}

TEST_F(AuthFileTest, CreatesPrivateFileAndDirectory) {
  std::string p = dir_ + "/sub/deeper/auth.json";
  // The path and both of its parent folders are missing, so the load itself must create them.
  auto entries = auth_file::load_entries(p);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(testkit::slurp(p), "{\n  \"auth\": []\n}");
  EXPECT_EQ(testkit::mode_of(p), 0600u);
  EXPECT_EQ(testkit::mode_of(dir_ + "/sub/deeper"), 0700u);

  // An existing directory keeps its mode; a wide file is narrowed.
  std::filesystem::create_directory(dir_ + "/open");
  // Sets the mode outright, because the one given at creation depends on the umask.
  chmod((dir_ + "/open").c_str(), 0755);
  std::string q = dir_ + "/open/auth.json";
  write(q, "{}");
  chmod(q.c_str(), 0644);
  // A plain load is enough to narrow the file's mode; no save is involved.
  auth_file::load(q);
  EXPECT_EQ(testkit::mode_of(dir_ + "/open"), 0755u);
  EXPECT_EQ(testkit::mode_of(q), 0600u);
}

TEST_F(AuthFileTest, SaveWritesSortedPrettyFormAtomically) {
  std::string p = dir_ + "/auth.json";
  AuthFile f;
  auth_file::save(p, f);
  // An empty optional is saved as null, unlike the empty array written for a file that load
  // creates.
  EXPECT_EQ(testkit::slurp(p), "{\n  \"auth\": null\n}");
  // The values are name, nickname, proj_uuid, token, default and hub_url, in that order. This
  // entry has neither nickname nor token: the saved form shows the nickname as null but leaves the
  // token key out.
  AuthEntry e{"name", std::nullopt, "p1", std::nullopt, true, "https://h/"};
  AuthEntry e2{"n2", "nick", "p2", "tok", false, "https://h/"};
  f.auth = std::vector<AuthEntry>{e, e2};
  auth_file::save(p, f);
  EXPECT_EQ(testkit::slurp(p),
            "{\n  \"auth\": [\n    {\n      \"default\": true,\n      \"hub_url\": "
            "\"https://h/\",\n      \"name\": "
            "\"name\",\n      \"nickname\": null,\n      \"proj_uuid\": \"p1\"\n    },\n    {\n    "
            "  \"default\": false,\n"
            "      \"hub_url\": \"https://h/\",\n      \"name\": \"n2\",\n      \"nickname\": "
            "\"nick\",\n      "
            "\"proj_uuid\": \"p2\",\n      \"token\": \"tok\"\n    }\n  ]\n}");
  EXPECT_EQ(testkit::mode_of(p), 0600u);
  auto back = auth_file::load_entries(p);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], e);
  EXPECT_EQ(back[1], e2);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(AuthFileTest, FailedSaveKeepsTheOldFile) {
  // A full disk, as root too: writes beyond the file-size limit fail with EFBIG.
  std::string p = dir_ + "/ro/auth.json";
  // Creates the folder and a first file, whose content must survive the failed save.
  auth_file::load(p);
  AuthFile f;
  // The 4096-character token alone takes the file past the 1024-byte limit set below.
  f.auth = std::vector<AuthEntry>{{"n", std::nullopt, "p", std::string(4096, 't'), true, "h"}};
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises SIGXFSZ, which ends the process by default; when it is ignored, the
  // write fails with an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(auth_file::save(p, f), Error);
  // Restored before the checks, so that other writes by the test process are not cut short.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testkit::slurp(p), "{\n  \"auth\": []\n}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/ro"), {}), 1);
}

TEST_F(AuthFileTest, HomeExpansion) {
  // Copied into a string because the setenv calls below can invalidate the pointer from getenv.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(expand_home("~"), dir_);
  EXPECT_EQ(expand_home("~/x/y"), dir_ + "/x/y");
  // A backslash after the tilde also counts as a separator and comes out as a slash.
  EXPECT_EQ(expand_home("~\\x"), dir_ + "/x");
  EXPECT_EQ(expand_home("~/"), dir_ + "/");
  // The tilde expands only when alone or followed by a separator, so another user's home is left
  // as typed.
  EXPECT_EQ(expand_home("~bob/x"), "~bob/x");
  EXPECT_EQ(expand_home("/abs"), "/abs");
  // What follows "~/" here is itself absolute and replaces the home folder.
  EXPECT_EQ(expand_home("~//etc"), "/etc");
  // The path is expanded before reading, and a folder cannot be read as a file.
  EXPECT_EQ(error_of("~"), "Failed to read auth JSON file " + dir_);
  // An empty HOME is treated like an unset one, so USERPROFILE is used.
  setenv("HOME", "", 1);
  setenv("USERPROFILE", "/up", 1);
  EXPECT_EQ(expand_home("~/a"), "/up/a");
  unsetenv("USERPROFILE");
  EXPECT_EQ(error_of("~/a"), "Could not resolve home directory for auth file path");
  unsetenv("HOME");
  EXPECT_EQ(error_of("~/a"), "Could not resolve home directory for auth file path");
  setenv("HOME", old_home.c_str(), 1);
}

AuthEntry entry(std::string proj, bool def, std::optional<std::string> token,
                std::optional<std::string> nick = {}, std::string hub = "https://h/") {
  return AuthEntry{"n", std::move(nick), std::move(proj), std::move(token), def, std::move(hub)};
}

TEST(LoginSelection, Outcomes) {
  using K = AuthLookup::Kind;
  AuthFile none;
  EXPECT_EQ(select_login(none, std::nullopt).kind, K::NotLoggedIn);
  AuthFile f;
  // Two entries are defaults, "nick" is both the nickname of p2 and the project of the third
  // entry, and the token of p4 is blank.
  f.auth = std::vector<AuthEntry>{entry("p1", false, "t1"), entry("p2", true, " t2 ", "nick"),
                                  entry("nick", true, "t3"), entry("p4", false, " ")};
  // With no project named, the first default wins and its token is trimmed.
  auto l = select_login(f, std::nullopt);
  EXPECT_EQ(l.kind, K::Found);
  EXPECT_EQ(l.proj_uuid, "p2");
  EXPECT_EQ(l.token, "t2");
  // Both p2 and the third entry match; p2 is chosen.
  EXPECT_EQ(select_login(f, std::string("nick")).proj_uuid, "p2");
  // Project names are compared with case, so "P1" does not find p1.
  l = select_login(f, std::string("P1"));
  EXPECT_EQ(l.kind, K::NotFound);
  EXPECT_EQ(auth_lookup_message(l), "No saved auth found for project 'P1'");
  // A blank token counts as no token: the entry is found but needs a new login.
  l = select_login(f, std::string("p4"));
  EXPECT_EQ(l.kind, K::NeedsRelogin);
  EXPECT_EQ(auth_lookup_message(l),
            "Saved login for project p4 at https://h/ needs re-login. Run `quarlohubctl auth login "
            "https://h/ <email> "
            "<password> <comment>`.");
  // The client keeps the project even though there is no usable token.
  auto c = HubClient::from_lookup(l);
  EXPECT_EQ(c.proj_uuid, "p4");
  EXPECT_FALSE(c.token);
  f.auth = std::vector<AuthEntry>{entry("p1", false, "t1")};
  l = select_login(f, std::nullopt);
  EXPECT_EQ(auth_lookup_message(l), "No default auth set");
  // With no login chosen, the hub and project become "-" instead of empty text.
  c = HubClient::from_lookup(l);
  EXPECT_EQ(c.hub_url, "-");
  EXPECT_EQ(c.proj_uuid, "-");
}

TEST_F(AuthFileTest, TokenClearingKeepsOtherProjects) {
  std::string p = dir_ + "/auth.json";
  AuthFile f;
  f.auth =
      std::vector<AuthEntry>{entry("p1", true, "a"), entry("p1", false, "b", {}, "https://other/"),
                             entry("p2", false, "c"), entry("p1", false, "d")};
  auth_file::save(p, f);
  // Tokens are cleared by project alone: the second entry, on another hub, loses its token too,
  // while p2 keeps "c". The hub argument shows up in the message.
  Error e = clear_rejected_token(p, "p1", "https://h/");
  EXPECT_EQ(e.text(),
            "Saved login for project p1 at https://h/ is no longer valid. The local token was "
            "cleared. Please run "
            "`quarlohubctl auth login https://h/ <email> <password> <comment>`.");
  auto back = auth_file::load_entries(p);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_FALSE(back[0].token);
  EXPECT_FALSE(back[1].token);
  EXPECT_EQ(back[2].token, "c");
  EXPECT_FALSE(back[3].token);
  EXPECT_EQ(back[1].hub_url, "https://other/");

  write(p, "{}");
  // No entry matches, yet the file is still rewritten, turning the missing list into an empty
  // array.
  clear_rejected_token(p, "p9", "https://h/");
  EXPECT_EQ(testkit::slurp(p), "{\n  \"auth\": []\n}");
  write(p, "broken");
  // A file that cannot be parsed gives its parse error as the returned Error, not as an exception.
  EXPECT_EQ(clear_rejected_token(p, "p1", "h").text(), "Failed to parse auth JSON file " + p);
}

}  // namespace
