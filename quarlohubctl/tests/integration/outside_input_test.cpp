// The client against hostile or odd surroundings: proxies from the environment,
// replies and files that carry secrets, links, read-only and full devices, and
// hub text with terminal escapes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "hubctl_run.hpp"
#include "testkit/test_hub.hpp"

using hubctl_test::entry;
using hubctl_test::Home;
using hubctl_test::RunOptions;
using nlohmann::json;
using testkit::TestHub;

namespace {

class OutsideInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() { delete hub_; }
  void SetUp() override { hub_->clear_requests(); }
  static TestHub* hub_;
  Home home_;
};
TestHub* OutsideInput::hub_ = nullptr;

// A listener on loopback that only counts who connects to it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool is_symlink(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(OutsideInput, LoopbackHubIsNeverReachedThroughAProxy) {
  Listener proxy;
  hub_->script("w_get_access_token", TestHub::ok({{"token", "t"}, {"name", "n"}, {"uuid", "p1"}}));
  RunOptions o;
  o.no_proxy = false;
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    o.env.push_back(std::string(var) + "=" + proxy.url());
  }
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hub_->requests("w_get_access_token").size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(OutsideInput, ErrorTextsCarryNoSecret) {
  // A reply cut short in the middle of the token.
  hub_->script("w_get_access_token", TestHub::reply_raw(R"({"name":"n","token":"SECRET-1-abcdef)"));
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: error decoding response body\n\nCaused by:\n    unexpected end of JSON at line "
            "1, column 37 (byte "
            "36)\n");

  // A refused password is not echoed; a URL's user information is not shown.
  r = home_.run({"auth", "login", hub_->http_url(), "a@b", "SECRET-2-\xF0\x9F\x98\x80", "c"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Input contains unsupported characters"), std::string::npos) << r.err;
  r = home_.run({"auth", "login", "http://user:SECRET-3@127.0.0.1:1/", "a@b", "pw", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error sending request for url (http://127.0.0.1:1/w_get_access_token)"),
            std::string::npos)
      << r.err;

  // A corrupt auth file.
  home_.write_auth(json::object());
  std::ofstream(home_.auth_path()) << "{\"auth\": [{\"token\": \"SECRET-4-abcdef";
  r = home_.run({"auth", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to parse auth JSON file " + home_.auth_path() +
                "\n\nCaused by:\n    unexpected end of JSON at line 1, column 37 (byte 36)\n");
  std::ofstream(home_.auth_path()) << "{\"auth\": [{\"token\": SECRET-5}]}";
  r = home_.run({"auth", "list"});
  EXPECT_NE(r.err.find("invalid JSON at line 1, column 21"), std::string::npos) << r.err;

  home_.write_auth(
      {{"auth", {entry("p1", true, std::nullopt, "https://u:SECRET-6@hub.example/")}}});
  r = home_.run({"dev", "gen-uuid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at https://hub.example/ needs re-login"), std::string::npos) << r.err;
  r = home_.run({"auth", "list"});
  EXPECT_NE(r.out.find("Hub URL: https://hub.example/\n"), std::string::npos) << r.out;
  r = home_.run({"auth", "list", "-J", "/auth/0/hub_url"});
  EXPECT_EQ(r.out, "\"https://hub.example/\"\n");
  EXPECT_EQ(hub_->requests().size(), 1u);  // only the first, cut-short login
}

TEST_F(OutsideInput, SaveThroughASymbolicLinkChangesTheTarget) {
  std::filesystem::create_directories(home_.dir() + "/.quarlod");
  std::filesystem::create_directories(home_.dir() + "/keep");
  std::string target = home_.dir() + "/keep/auth.json";
  std::ofstream(target)
      << json{{"auth", {entry("p1", true, "SECRET"), entry("p2", false, "t2")}}}.dump();
  chmod(target.c_str(), 0600);
  std::filesystem::create_symlink("../keep/auth.json", home_.auth_path());

  auto r = home_.run({"-p", "p1", "auth", "logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_symlink(home_.auth_path()));
  auto a = json::parse(Home::slurp(target))["auth"];
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["proj_uuid"], "p2");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.dir() + "/keep"), {}), 1);

  // A link to nothing is reported as such, and nothing is created.
  std::filesystem::remove(home_.auth_path());
  std::filesystem::create_symlink(home_.dir() + "/gone/auth.json", home_.auth_path());
  for (auto args : std::vector<std::vector<std::string>>{{"auth", "list"}, {"dev", "gen-uuid"}}) {
    r = home_.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: auth file " + home_.auth_path() + " is a dangling symbolic link\n");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.dir() + "/gone"));
}

TEST_F(OutsideInput, FileOnAReadOnlyMountIsStillRead) {
  if (geteuid() != 0) GTEST_FAIL() << "needs root for a private read-only mount";
  home_.write_auth({{"auth", {entry("p1", true, "t")}}});
  chmod(home_.auth_path().c_str(), 0644);
  RunOptions o;
  o.wrapper = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && exec \"$@\"",
      home_.dir() + "/.quarlod"};
  auto r = home_.run({"auth", "list"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("* n-p1\n    Default Project\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("Warning: auth file " + home_.auth_path() + " is readable by others", 0),
            0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = home_.run({"dev", "gen-uuid"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 37u);
  // Where it can, a load still narrows the mode.
  EXPECT_EQ(home_.run({"auth", "list"}).err, "");
  struct stat st;
  ASSERT_EQ(stat(home_.auth_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OutsideInput, OversizedAuthFileIsRefusedUnread) {
  home_.write_auth(json::object());
  std::filesystem::resize_file(home_.auth_path(), (16u << 20) + 1);
  auto r = home_.run({"auth", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: auth file " + home_.auth_path() + " is larger than 16 MiB\n");
  std::filesystem::resize_file(home_.auth_path(), 16u << 20);  // at the cap: read
  r = home_.run({"auth", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OutsideInput, FailedWritesOfStandardOutputFail) {
  home_.write_auth({{"auth", {entry("p1", true, "t")}}});
  std::string before = home_.auth_text();
  RunOptions full;
  full.stdout_to = "/dev/full";
  RunOptions closed;
  closed.close_stdout = true;
  struct Case {
    std::vector<std::string> args;
    const RunOptions* o;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{"auth", "list"}, &full, "No space left on device (os error 28)"},
      {{"dev", "gen-uuid"}, &full, "No space left on device (os error 28)"},
      {{"dev", "-j", "gen-uuid"}, &full, "No space left on device (os error 28)"},
      {{"--help"}, &full, "No space left on device (os error 28)"},
      {{"auth", "list"}, &closed, "Bad file descriptor (os error 9)"},
      {{"dev", "gen-uuid"}, &closed, "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    auto r = home_.run(c.args, *c.o);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err,
              "Error: Failed to write to standard output\n\nCaused by:\n    " + c.cause + "\n")
        << c.args[0];
  }
  // Nothing printed for a closed output ended up in a file the run opened.
  EXPECT_EQ(home_.auth_text(), before);
  // A command that prints nothing does not fail on a full device.
  EXPECT_EQ(home_.run({"-p", "p1", "auth", "default"}, full).status, 0);
}

TEST_F(OutsideInput, HubTextIsPrintedWithEscapes) {
  hub_->script(
      "w_get_access_token",
      TestHub::ok({{"token", "t"}, {"name", "Org\x1b[31mRed\r\a"}, {"uuid", "p\x1b]0;x\x07"}}));
  auto r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = home_.run({"auth", "list"});
  EXPECT_EQ(
      r.out,
      "* Org\\x1b[31mRed\\r\\x07\n    Default Project\n    NickName: <Not Set>\n    Project UUID: "
      "p\\x1b]0;x\\x07\n    Hub URL: " +
          hub_->http_url() + "\n");
  // JSON output keeps the text, escaped the JSON way.
  r = home_.run({"auth", "list", "-J", "/auth/0/name"});
  EXPECT_EQ(r.out, "\"Org\\u001b[31mRed\\r\\u0007\"\n");

  hub_->script("w_get_access_token",
               TestHub::reply_json({{"error", "bad\x1b[2J\n" + std::string(5000, 'x')}}));
  r = home_.run({"auth", "login", hub_->http_url(), "a@b", "pw", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Failed request: bad\\x1b[2J\\nxxx", 0), 0u) << r.err.substr(0, 80);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_LT(r.err.size(), 1100u);
  EXPECT_EQ(r.err.substr(r.err.size() - 5), "x...\n");
}

TEST_F(OutsideInput, UsageLinesNameTheProgram) {
  home_.write_auth({{"auth", {entry("p1", true, "t")}}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string usage;  // on standard output
  };
  const std::vector<Case> cases = {
      {{"auth"}, 0, "Usage: quarlohubctl auth [OPTIONS] [SUBCOMMAND]"},
      {{"dev"}, 1, "Usage: quarlohubctl dev [OPTIONS] [SUBCOMMAND]"},
      {{"auth", "--help"}, 0, "Usage: quarlohubctl auth [OPTIONS] [SUBCOMMAND]"},
      {{"--help"}, 0, "Usage: quarlohubctl [OPTIONS] SUBCOMMAND"},
      {{"auth", "login"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = home_.run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    EXPECT_EQ((r.out + r.err).find("vavizeduzi"), std::string::npos) << r.out << r.err;
  }
  // The name is the one the program was started under.
  std::filesystem::create_symlink(Home::program(), home_.dir() + "/qhc");
  RunOptions o;
  o.wrapper = {"sh", "-c", "shift; exec ./qhc \"$@\"", "sh"};
  EXPECT_EQ(home_.run({"dev"}, o).out.rfind("Usage: qhc dev", 0), 0u);
}

}  // namespace
