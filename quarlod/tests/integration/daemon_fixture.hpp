#pragma once
// Runs the real quarlod against the test hub. Every test gets its own network
// namespace (so the node API port 12000 is its own), its own instance name and
// directories, and stand-ins for the child programs that record each start.
// The daemon runs in a private mount namespace where the test CA is the
// system's CA bundle, so it trusts the test hub exactly as it trusts a real one.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarloshared/cluster_cfg_file.hpp"
#include "testkit/daemon_launch.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_hub.hpp"
#include "testkit/test_util.hpp"

extern char** environ;

namespace quarlod_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every daemon wait is 5% of its real length: 6 s is 300 ms, 2 s is 100 ms, 1 s is 50 ms.
inline constexpr double kTimeScale = 0.05;
inline constexpr const char* kClusterUuid = "7f4df5c4-6d3c-4a3b-9a1e-2b0f0c3d4e5f";
inline constexpr const char* kNodeUuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";

using testkit::mode_of;
using testkit::slurp;

// One start of a stand-in: its pid, when it started and its arguments.
struct Start {
  long pid = 0;
  std::chrono::nanoseconds at{0};
  std::vector<std::string> args;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests start quarlod as root in private namespaces";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    static int counter = 0;
    instance_ = "qdtest" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    scratch_.emplace("quarlod-test-");
    tmp_ = scratch_->path();
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "standins");
    hub_ = std::make_unique<testkit::TestHub>();
    fs::create_directories("/etc/" + instance_);
    std::ofstream("/etc/" + instance_ + "/node.cfg") << "[node]\nuuid = \"" << kNodeUuid << "\"\n";
  }

  void TearDown() override {
    stop();
    kill_strays();
    if (HasFailure()) {
      std::cerr << "---- the daemon's log, last lines\n"
                << testkit::tail_lines(log_text()) << "---- its standard output\n"
                << testkit::tail_lines(daemon_stdout()) << "---- its standard error\n"
                << testkit::tail_lines(daemon_stderr());
    }
    hub_.reset();
    std::error_code ec;
    // A set-up that failed before naming the instance has nothing of its own
    // to remove: an empty name would make these the system's own folders.
    if (!instance_.empty()) {
      for (auto* root : {"/etc/", "/var/lib/", "/var/log/"}) fs::remove_all(root + instance_, ec);
    }
    scratch_.reset();
  }

  std::string state_dir() const { return "/var/lib/" + instance_; }
  std::string cluster_cfg_path() const { return state_dir() + "/cluster.cfg"; }
  std::string hub_dir() const { return state_dir() + "/hub"; }
  std::string cluster_storage() const { return state_dir() + "/cluster-storage"; }
  fs::path log_dir() const { return tmp_ / "log"; }

  // A valid cluster.cfg as the hub sends it: node0 is this node on loopback.
  json cluster_cfg_json(bool blockserver = false, bool quarlofs = false) const {
    json cfg = {{"local_node", {{"index", 0}}},
                {"cluster", {{"uuid", kClusterUuid}, {"log_dir", log_dir().string()}}}};
    cfg["node0"] = {{"node_uuid", kNodeUuid},
                    {"frontend_ips", {"127.0.0.1"}},
                    {"backend_ips", {"127.0.0.1"}},
                    {"is_storage_server", true}};
    if (quarlofs) {
      cfg["cluster"]["shared_storage"] = {{"type", "quarlofs"}};
      for (int i = 1; i < 4; ++i) {
        cfg["node" + std::to_string(i)] = {{"node_uuid", storage_uuid(i)},
                                           {"frontend_ips", {"10.9.0." + std::to_string(i + 1)}},
                                           {"backend_ips", {"10.8.0." + std::to_string(i + 1)}},
                                           {"is_storage_server", true}};
      }
    }
    if (blockserver) {
      cfg["blockserver"] = {{"engine", "rocksdb"},
                            {"path", (tmp_ / "bs-data").string()},
                            {"meta_path", (tmp_ / "bs-meta").string()}};
    }
    return cfg;
  }
  static std::string storage_uuid(int i) {
    return "5e0c2a9b-1d2e-4f3a-8b4c-00000000000" + std::to_string(i);
  }

  void write_cluster_cfg(const json& cfg) const {
    fs::create_directories(state_dir());
    std::ofstream(cluster_cfg_path()) << quarloshared::cluster_cfg_text_from_json(cfg);
  }
  void write_hub_file(const std::string& url) const {
    fs::create_directories(hub_dir());
    std::ofstream(hub_dir() + "/1000.cfg") << "[hub]\nurl = \"" << url << "\"\n";
  }
  // Provisions node.cfg (done in SetUp), cluster.cfg and the hub file.
  void provision(const json& cfg) const {
    write_cluster_cfg(cfg);
    write_hub_file(hub_->https_url());
  }

  // A stand-in that records each start and then exits with status 3, or
  // stays as long as the daemon lives.
  void add_standin(const std::string& name, bool stay = false) const {
    fs::path p = tmp_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n"
                        "rec=\""
                     << (tmp_ / "standins" / name).string()
                     << "\"\n"
                        "{ echo \"start $$ $(date +%s%N)\"; for a in \"$@\"; do echo \"arg $a\"; "
                        "done; } >> \"$rec\"\n"
                     << (stay ? "while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n" : "")
                     << "exit 3\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<Start> starts(const std::string& name) const {
    std::vector<Start> out;
    std::istringstream in(slurp(tmp_ / "standins" / name));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("start ", 0) == 0) {
        Start s;
        std::istringstream f(line.substr(6));
        long long ns = 0;
        f >> s.pid >> ns;
        s.at = std::chrono::nanoseconds(ns);
        out.push_back(s);
      } else if (line.rfind("arg ", 0) == 0 && !out.empty()) {
        out.back().args.push_back(line.substr(4));
      }
    }
    return out;
  }

  void start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = testkit::quarlod_trusting(hub_->ca_file(), instance_);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = testkit::quarlod_env((tmp_ / "bin").string(), time_scale_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string out = (tmp_ / "stdout").string(), err = (tmp_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
  }

  // Programs the daemon started run in process groups of their own and outlive
  // its SIGKILL: those whose command line names this test's folder are ended.
  void kill_strays() const {
    if (tmp_.empty()) return;
    const std::string mark = tmp_.string() + "/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Read with plain calls: a process may end while it is read, and a file
      // stream throws on that failed read.
      const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmdline;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        cmdline.append(buf, static_cast<size_t>(n));
      ::close(fd);
      const pid_t pid = std::stoi(name);
      if (pid != ::getpid() && cmdline.find(mark) != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  // Ends the daemon (SIGKILL) unless it has ended; returns its exit status.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    return reap();
  }
  int reap() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  // Waits for the daemon to end by itself.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    int ws = 0;
    if (!testkit::eventually([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, limit, 20ms))
      return -1;
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  std::string daemon_stdout() const { return slurp(tmp_ / "stdout"); }
  std::string daemon_stderr() const { return slurp(tmp_ / "stderr"); }
  // The one log file of this start (empty before it exists).
  std::string log_text() const {
    std::error_code ec;
    if (!fs::exists(log_dir(), ec)) return {};
    for (auto& e : fs::directory_iterator(log_dir())) {
      if (e.path().filename().string().rfind("quarlod.log.", 0) == 0) return slurp(e.path());
    }
    return {};
  }

  // The daemon tests' wait: 20 s unless said, asked every 20 ms.
  static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    return testkit::eventually(cond, limit);
  }

  std::string instance_;
  // The daemon's QUARLO_TEST_TIME_SCALE; a test may shorten it before start().
  double time_scale_ = kTimeScale;
  // More "NAME=value" entries for the daemon's environment, set before start().
  std::vector<std::string> extra_env_;
  std::optional<testkit::TempDir> scratch_;
  fs::path tmp_;  // scratch_'s folder
  std::unique_ptr<testkit::TestHub> hub_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// The lines of `text`.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The lines that contain `needle`.
inline std::vector<std::string> grep(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : lines_of(text)) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace quarlod_test
