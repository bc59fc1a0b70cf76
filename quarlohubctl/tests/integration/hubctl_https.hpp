#pragma once
// Runs the real quarlohubctl against the test hub over HTTPS: each run is in a
// private mount namespace where the hub's test CA is bind-mounted over the
// system's CA bundle, so the client trusts exactly that hub. A run can also
// get a pseudo-terminal as its standard output.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hubctl_run.hpp"
#include "testkit/sample_project.hpp"
#include "testkit/test_hub.hpp"

extern char** environ;

namespace hubctl_test {

class HttpsHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new testkit::TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests bind-mount the test CA in a private mount namespace";
    testkit::sample::script_all(*hub_);
    hub_->clear_requests();
    home_.write_auth(
        {{"auth", {entry(testkit::sample::kProject, true, "tok-secret", hub_->https_url())}}});
  }

  // quarlohubctl with `args`; standard output to a pseudo-terminal when `tty`.
  Result run(const std::vector<std::string>& args, bool tty = false) const {
    std::vector<std::string> argv{
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt || exit 97\nshift\n"
        "exec \"$@\"",
        "sh",
        hub_->ca_file(),
        std::string(QUARLO_BUILD_DIR) + "/bin/quarlohubctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + home_.dir(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                 "no_proxy=*", "TERM=xterm"};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* a = std::getenv(v)) env.push_back(std::string(v) + "=" + a);
    }
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string err_path = home_.dir() + "/.stderr", out_path = home_.dir() + "/.stdout";
    Result r;
    int master = -1, slave = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (tty) {
      if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
      posix_spawn_file_actions_adddup2(&fa, slave, 1);
      posix_spawn_file_actions_addclose(&fa, master);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (tty) close(slave);
    if (rc != 0) return r;
    if (tty) {
      // Read until the child's side closes (EIO once no process holds it).
      char buf[4096];
      for (;;) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
      }
      close(master);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (!tty) r.out = Home::slurp(out_path);
    r.err = Home::slurp(err_path);
    return r;
  }

  // The bodies the hub received for `method`, in order.
  std::vector<nlohmann::json> bodies(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (auto& req : hub_->requests(method)) out.push_back(req["body"]);
    return out;
  }
  nlohmann::json body(const std::string& method) const {
    auto b = bodies(method);
    EXPECT_EQ(b.size(), 1u) << method;
    return b.empty() ? nlohmann::json() : b.back();
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& req : hub_->requests()) out.push_back(req["method"]);
    return out;
  }

  static testkit::TestHub* hub_;
  Home home_;
};

inline testkit::TestHub* HttpsHubTest::hub_ = nullptr;

// A request body as the client sends it: the token, the project when given.
inline nlohmann::json sent(nlohmann::json members, bool with_project) {
  members["_token"] = "tok-secret";
  if (with_project) members["_project_uuid"] = testkit::sample::kProject;
  return members;
}

}  // namespace hubctl_test
