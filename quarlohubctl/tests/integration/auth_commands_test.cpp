// The real quarlohubctl's login, list, default, nickname and logout against the
// test hub, and the auth file they write and read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hubctl_run.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_hub.hpp"
#include "testkit/test_util.hpp"

using hubctl_test::entry;
using hubctl_test::Home;
using nlohmann::json;
using testkit::mode_of;
using testkit::TestHub;

namespace {

// Each test prepares an auth file in its own Home, or starts without one, and may set the hub's
// reply to the login call. It then runs a command line and compares exit status, output, recorded
// requests and the file left behind. The hub is one static object for the suite, while Home
// belongs to the fixture object and so is new for each test. Recorded requests are cleared before
// every test, which lets request counts and index 0 refer to the test at hand. Within a test the
// steps often build on the file that the step before left.
class AuthCommands : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one hub and must not count on
  // its being fresh.
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() { delete hub_; }
  void SetUp() override { hub_->clear_requests(); }
  // A complete login reply. The name is derived from the uuid, so "p1" comes back as "Org p1",
  // which the tests then look for in the file and the output.
  static json token_reply(const std::string& uuid, const std::string& token = "tok-1") {
    return TestHub::ok({{"token", token}, {"name", "Org " + uuid}, {"uuid", uuid}});
  }
  static TestHub* hub_;
  Home home_;
};
// A static data member needs this definition outside the class. The pointer is null until
// SetUpTestSuite runs.
TestHub* AuthCommands::hub_ = nullptr;

TEST_F(AuthCommands, LoginOnFreshHomeCreatesPrivateFileWithExactContent) {
  hub_->script("w_get_access_token", token_reply("p1"));
  std::string url = hub_->http_url();
  url.pop_back();  // given without the trailing "/"
  // Blanks around the URL and the comment are part of the case: the request must carry "note"
  // without them, and the saved URL must equal http_url() with its slash put back.
  auto r = home_.run({"auth", "login", " " + url + " ", "a@b.example", "pw", " note "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The file holds the token as plain text, so only its owner may enter the directory or read the
  // file.
  EXPECT_EQ(mode_of(home_.dir() + "/.quarlod"), 0700u);
  EXPECT_EQ(mode_of(home_.auth_path()), 0600u);
  // Compared as text and not as parsed JSON, so key order, indentation, the null nickname and the
  // missing final newline are fixed too. The first login saved becomes the default.
  EXPECT_EQ(home_.auth_text(),
            "{\n  \"auth\": [\n    {\n      \"default\": true,\n      \"hub_url\": \"" +
                hub_->http_url() +
                "\",\n      \"name\": \"Org p1\",\n      \"nickname\": null,\n      \"proj_uuid\": "
                "\"p1\",\n"
                "      \"token\": \"tok-1\"\n    }\n  ]\n}");
  auto reqs = hub_->requests("w_get_access_token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/w_get_access_token");
  // With no saved login there is no project to name, and "-" is sent in its place.
  EXPECT_EQ(reqs[0]["body"], (json{{"_email", "a@b.example"},
                                   {"_passwd", "pw"},
                                   {"comment", "note"},
                                   {"project_uuid", "-"}}));
}

// Given as "-", the password comes from standard input, as typed and unseen
// on a terminal; it is never in the program's arguments.
TEST_F(AuthCommands, LoginReadsThePasswordFromStandardInput) {
  hub_->script("w_get_access_token", token_reply("p1"));
  const std::string in = home_.dir() + "/pw";
  // Only the first line counts. Its "\r\n" is dropped, but the blanks at both ends and the two
  // bytes of the accented letter must reach the hub unchanged.
  std::ofstream(in) << " pa ss\xC3\xA9 \r\nnext line\n";
  hubctl_test::RunOptions o;
  o.stdin_from = in;
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "-", "c"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(hub_->requests().size(), 1u);
  EXPECT_EQ(hub_->requests()[0]["body"]["_passwd"], " pa ss\xC3\xA9 ");
  // Emptying the file makes the next run meet end of input at once. The request count stays at 1
  // because that run must fail before it calls the hub.
  std::ofstream(in, std::ios::trunc).flush();
  r = home_.run({"auth", "login", hub_->http_url(), "a@b", "-", "c"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No password on standard input\n");
  EXPECT_EQ(hub_->requests().size(), 1u);

  // Forget the first login, so that request 0 below is the one typed on the terminal.
  hub_->clear_requests();
  auto run = home_.start_on_pty({"auth", "login", hub_->http_url(), "a@b", "-", "c"},
                                hubctl_test::RunOptions{});
  ASSERT_GT(run.pid, 0);
  // The test holds the slave side open itself, to read the terminal's settings while the program
  // runs and again after it has ended. O_NOCTTY keeps it from becoming the test's own controlling
  // terminal.
  int slave = ::open(ptsname(run.master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  // Typing must wait until echo is off. Sent earlier, the characters would be echoed by the
  // terminal and turn up in the output searched below.
  bool quiet =
      testkit::eventually([&] { return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0; },
                          std::chrono::seconds(30), std::chrono::milliseconds(10));
  EXPECT_TRUE(quiet) << "echo stayed on while the password was read";
  const std::string typed = "typed-s3cret\n";
  ASSERT_EQ(::write(run.master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::string shown;
  int ws = 0;
  // What the program shows until it ends, which must not hold the password.
  const bool ended = testkit::eventually(
      [&] {
        // WNOHANG gives 0 while the child still runs; any other result ends the wait.
        if (::waitpid(run.pid, &ws, WNOHANG) != 0) return true;
        char buf[4096];
        pollfd p{run.master, POLLIN, 0};
        // Output has to be drained while waiting, since a child blocked on a full terminal buffer
        // would never exit. This poll sleeps up to 50 ms, which is why the outer wait needs no
        // interval of its own.
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
          ssize_t n = ::read(run.master, buf, sizeof buf);
          if (n > 0) shown.append(buf, size_t(n));
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0));
  EXPECT_TRUE(ended) << "still running after 60 s\n" << shown;
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << shown;
  ASSERT_EQ(hub_->requests().size(), 1u) << shown;
  EXPECT_EQ(hub_->requests()[0]["body"]["_passwd"], "typed-s3cret");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  // The program must switch echo back on before it exits, or the user's shell would be left
  // without it.
  EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo not restored";
  ::close(slave);
  ::close(run.master);
}

TEST_F(AuthCommands, LoginUpdatesEveryEntryOfTheProjectOrAppendsNonDefault) {
  // The nickname "x" belongs to p1, while p2 has two entries, one without a token. The login asks
  // for p1 by nickname but the hub answers with p2, so the reply and not the request decides which
  // entries change.
  home_.write_auth({{"auth",
                     {entry("p1", true, "old", "https://a/", "x"), entry("p2", false, std::nullopt),
                      entry("p2", false, "old2", "https://b/")}}});
  hub_->script("w_get_access_token", token_reply("p2", "new"));
  auto r = home_.run({"-p", "x", "-j", "auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON output names both projects: proj_uuid is the one asked for, proj_uuid_set the one the hub
  // returned.
  EXPECT_EQ(json::parse(r.out), (json{{"hub_url", hub_->http_url()},
                                      {"name", "Org p2"},
                                      {"proj_uuid", "p1"},
                                      {"proj_uuid_set", "p2"}}));
  EXPECT_EQ(hub_->requests()[0]["body"]["project_uuid"], "p1");
  auto a = home_.auth_json()["auth"];
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["token"], "old");
  // Both p2 entries take the new token and hub URL but keep their default flag; p1 is untouched.
  for (int i : {1, 2}) {
    EXPECT_EQ(a[i]["token"], "new");
    EXPECT_EQ(a[i]["hub_url"], hub_->http_url());
    EXPECT_EQ(a[i]["default"], false);
  }

  hub_->script("w_get_access_token", token_reply("p3"));
  // For login, a -p that matches no entry is no error: "-" is sent as the project. The p3 that
  // comes back is new, so it is appended as a fourth entry and the old default stays.
  ASSERT_EQ(home_.run({"-p", "nope", "auth", "login", hub_->http_url(), "a@b", "pw", "c"}).status,
            0);
  EXPECT_EQ(hub_->requests().back()["body"]["project_uuid"], "-");
  a = home_.auth_json()["auth"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[3]["proj_uuid"], "p3");
  EXPECT_EQ(a[3]["default"], false);
}

TEST_F(AuthCommands, LoginFailuresLeaveTheFileAlone) {
  home_.write_auth({{"auth", {entry("p1", true, "t")}}});
  std::string before = home_.auth_text();
  // This reply reports success but has no uuid, so there is no project to save the token under.
  hub_->script("w_get_access_token", TestHub::ok({{"token", "t"}, {"name", "n"}}));
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: get_access_token: /uuid not found\n");
  hub_->script("w_get_access_token", TestHub::reply_json({{"error", "bad password"}}));
  r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.err, "Error: Failed request: bad password\n");
  EXPECT_EQ(home_.auth_text(), before);
}

TEST_F(AuthCommands, HubUrlAndEmailAreCheckedBeforeAnyCall) {
  // Each row breaks one rule: plain http to a remote host, no scheme, nothing before the "@", two
  // "@" signs, and a password with a character of four UTF-8 bytes. A two-byte character is
  // accepted in the standard input test.
  for (auto args : std::vector<std::vector<std::string>>{
           {"http://hub.example.com/", "a@b", "p", "c"},  // clear text off loopback
           {"hub.example.com", "a@b", "p", "c"},
           {hub_->http_url(), "@b", "p", "c"},
           {hub_->http_url(), "a@@b", "p", "c"},
           {hub_->http_url(), "a@b", "p\xF0\x9F\x98\x80", "c"},
       }) {
    std::vector<std::string> all{"auth", "login"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = home_.run(all);
    // Bad arguments end with status 2, while failures met later, such as a refused login, end with
    // 1.
    EXPECT_EQ(r.status, 2) << args[0] << args[1] << r.err;
  }
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(AuthCommands, ListDefaultNicknameLogout) {
  // Three states side by side: p1 is the default and has a nickname, p2 has no token, p3 has a
  // token but no nickname. The steps below change this one file in turn, so their order matters.
  home_.write_auth({{"auth",
                     {entry("p1", true, "secret-1", "https://h1/", "one"),
                      entry("p2", false, std::nullopt), entry("p3", false, "secret-3")}}});
  auto r = home_.run({"auth", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "Default Project" marks only the default entry and "Login Required" only the one without a
  // token.
  EXPECT_EQ(
      r.out,
      "* n-p1\n    Default Project\n    NickName: one\n    Project UUID: p1\n    Hub URL: "
      "https://h1/\n"
      "* n-p2\n    Login Required\n    NickName: <Not Set>\n    Project UUID: p2\n    Hub URL: "
      "http://127.0.0.1:1/\n"
      "* n-p3\n    NickName: <Not Set>\n    Project UUID: p3\n    Hub URL: http://127.0.0.1:1/\n");
  // Both saved tokens start with "secret", so one search covers them.
  r = home_.run({"auth", "list", "-j"});
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  json listed = json::parse(r.out);
  ASSERT_EQ(listed["auth"].size(), 3u);
  EXPECT_EQ(listed["auth"][0], (json{{"default", true},
                                     {"hub_url", "https://h1/"},
                                     {"name", "n-p1"},
                                     {"nickname", "one"},
                                     {"proj_uuid", "p1"}}));

  // The nickname is in use by p1. Giving it to p3 takes it from p1, whose nickname becomes null,
  // so that one nickname never selects two projects.
  r = home_.run({"-p", "p3", "auth", "set-nickname", "one", "-j"});
  EXPECT_EQ(json::parse(r.out), (json{{"nickname", "one"}, {"proj_uuid", "p3"}}));
  auto a = home_.auth_json()["auth"];
  EXPECT_TRUE(a[0]["nickname"].is_null());
  EXPECT_EQ(a[2]["nickname"], "one");

  // "one" now leads to p3, which shows that the nickname really moved. The default flag moves with
  // it, from entry 0 to entry 2.
  r = home_.run({"-p", "one", "auth", "default"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  a = home_.auth_json()["auth"];
  EXPECT_EQ(a[0]["default"], false);
  EXPECT_EQ(a[2]["default"], true);
  // NeedsRelogin still names a project.
  r = home_.run({"-J", ".default_proj_uuid", "-p", "p2", "auth", "default"});
  // A single value picked with -J is printed as JSON, hence the quotes.
  EXPECT_EQ(r.out, "\"p2\"\n");

  // p2 became the default in the step before. Logout removes its whole entry, and no other entry
  // inherits the flag, so commands without -p have no project to use.
  r = home_.run({"-p", "p2", "auth", "logout", "-j"});
  EXPECT_EQ(json::parse(r.out), (json{{"proj_uuid", "p2"}}));
  a = home_.auth_json()["auth"];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["default"], false);
  EXPECT_EQ(a[1]["default"], false);
  EXPECT_EQ(home_.run({"auth", "default"}).err, "Error: No default auth set\n");
  EXPECT_EQ(home_.run({"dev", "gen-uuid"}).err, "Error: No default auth set\n");
  EXPECT_EQ(mode_of(home_.auth_path()), 0600u);
}

TEST_F(AuthCommands, SelectionMessages) {
  // A file content, a command line and the whole error text expected from them.
  struct Case {
    json file;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string relogin =
      "Error: Saved login for project p1 at https://h/ needs re-login. Run `quarlohubctl auth "
      "login https://h/ "
      "<email> <password> <comment>`.\n";
  // An empty list and a null one both count as not logged in. Project names are matched by case,
  // so "P1" does not find p1, and a token made only of blanks counts as missing.
  const std::vector<Case> cases = {
      {{{"auth", json::array()}}, {"dev", "gen-uuid"}, "Error: Please log in\n"},
      {{{"auth", nullptr}}, {"auth", "logout"}, "Error: Please log in\n"},
      {{{"auth", {entry("p1", false, "t")}}}, {"dev", "gen-uuid"}, "Error: No default auth set\n"},
      {{{"auth", {entry("p1", true, "t")}}},
       {"-p", "P1", "dev", "gen-uuid"},
       "Error: No saved auth found for project 'P1'\n"},
      {{{"auth", {entry("p1", true, "t")}}},
       {"-p", "zz", "auth", "default"},
       "Error: No saved auth found for project 'zz'\n"},
      {{{"auth", {entry("p1", true, " \t ", "https://h/")}}}, {"dev", "gen-uuid"}, relogin},
  };
  for (const auto& c : cases) {
    home_.write_auth(c.file);
    auto r = home_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // -p takes the first entry matching by project or nickname.
  home_.write_auth({{"auth",
                     {entry("p1", true, "t1"), entry("p2", false, "t2", "https://h/", "x"),
                      entry("x", false, std::nullopt)}}});
  auto r = home_.run({"-p", "x", "auth", "default", "-J", " "});
  EXPECT_EQ(r.out, "{\"default_proj_uuid\":\"p2\"}\n");
}

TEST_F(AuthCommands, AuthFileProblems) {
  // A bare file name is taken in the current directory.
  auto r = home_.run({"--auth-file", "mine.json", "auth", "list"});
  // Nothing wrote mine.json beforehand: the list command creates it, and with private rights.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(home_.dir() + "/mine.json"), 0600u);

  home_.write_auth(
      {{"auth", {{{"name", "n"}, {"proj_uuid", "p"}, {"default", "true"}, {"hub_url", "h"}}}}});
  // Rights are widened on purpose. The program must narrow them to 0600 again even though reading
  // the content then fails.
  chmod(home_.auth_path().c_str(), 0644);
  r = home_.run({"auth", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid type: string \"true\", expected a boolean\n");
  EXPECT_EQ(mode_of(home_.auth_path()), 0600u);

  home_.write_auth({{"auth", {{{"proj_uuid", "p"}, {"default", true}}}}});
  EXPECT_EQ(home_.run({"auth", "list"}).err, "Error: missing field `name`\n");
  // An empty file is not valid JSON. Only the start of the message is compared, because the cause
  // after it is the parser's own wording.
  std::ofstream(home_.auth_path()) << "";
  r = home_.run({"dev", "gen-uuid"});
  EXPECT_EQ(
      r.err.rfind(
          "Error: Failed to parse auth JSON file " + home_.auth_path() + "\n\nCaused by:\n    ", 0),
      0u)
      << r.err;
}

TEST_F(AuthCommands, RejectedTokenIsClearedForThatProjectOnly) {
  // The hub refuses the token; no family of this build calls the hub with a
  // token yet, so the same path is driven through login with a saved default.
  home_.write_auth({{"auth",
                     {entry("p1", true, "t1", hub_->http_url()),
                      entry("p1", false, "t1b", "https://other/"), entry("p2", false, "t2")}}});
  hub_->script("w_get_access_token", TestHub::reply_json({{"_cleartoken", true}}));
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Saved login for project p1 at " + hub_->http_url() +
          " is no longer valid. The local token was cleared. Please run `quarlohubctl auth login " +
          hub_->http_url() + " <email> <password> <comment>`.\n");
  auto a = home_.auth_json()["auth"];
  ASSERT_EQ(a.size(), 3u);
  // Both p1 entries lose the token, even the one saved for another hub, while p2 keeps its own.
  EXPECT_FALSE(a[0].contains("token"));
  EXPECT_FALSE(a[1].contains("token"));
  EXPECT_EQ(a[2]["token"], "t2");

  // Without a usable saved login nothing is cleared and the hub's error stands.
  hub_->script("w_get_access_token", TestHub::reply_json({{"error", "Unauthenticated"}}));
  // This relies on the step above: p1 is still the default but no longer has a token to clear.
  r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.err, "Error: Failed request: Unauthenticated\n");
}

}  // namespace
