// The daemon with real peers instead of stand-ins: the test block server, and
// real FUSE mounts for the clean-up of stale mounts and the restart of
// quarlofuse over a dead mount, and the real quarlofuse over real block servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "daemon_fixture.hpp"

namespace quarlod_test {
namespace {

const std::string kTestBin = std::string(QUARLO_BUILD_DIR) + "/testbin";

// The output of `cmd` run by the shell, or "" when it fails.
std::string shell_output(const std::string& cmd) {
  int status = -1;
  std::string out = testkit::command_output(cmd, &status);
  return status == 0 ? out : std::string();
}

bool can_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The pids of the live children of `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = slurp(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    f >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The child of `parent` running the program `exe`, or -1.
pid_t child_running(pid_t parent, const std::string& exe) {
  for (pid_t c : children_of(parent)) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec);
    if (!ec && target == exe) return c;
  }
  return -1;
}

class RealChildrenTest : public DaemonTest {
 protected:
  void TearDown() override {
    stop_with_children();
    DaemonTest::TearDown();
  }

  // The daemon's children outlive a SIGKILL of the daemon: stop it first so
  // it starts no more, then end them with it.
  void stop_with_children() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    auto kids = children_of(pid_);
    stop();
    for (pid_t c : kids) ::kill(c, SIGKILL);
  }

  // The FUSE mounts of this test and its daemon, in the daemon's mount
  // namespace. Others that tests running beside it had when the namespace was
  // copied stay in the copy.
  std::vector<std::string> daemon_fuse_mounts() const {
    std::vector<std::string> out;
    const std::string ours = tmp_.string() + "/", state = state_dir() + "/";
    for (auto& l : lines_of(shell_output("nsenter -t " + std::to_string(pid_) +
                                         " -m findmnt -rn -o TARGET,FSTYPE"))) {
      size_t sp = l.rfind(' ');
      if (sp == std::string::npos || l.compare(sp + 1, 4, "fuse") != 0) continue;
      std::string target = l.substr(0, sp);
      if (target.rfind(ours, 0) == 0 || target.rfind(state, 0) == 0)
        out.push_back(std::move(target));
    }
    return out;
  }
};

TEST_F(RealChildrenTest, BlockServerListensAndIsStartedAgainTwoSecondsAfterItIsKilled) {
  json cfg = cluster_cfg_json(/*blockserver=*/true);
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  fs::create_symlink(kTestBin + "/vuvizezedaduvaved", tmp_ / "bin" / "vuvizezedaduvaved");
  const std::string exe = kTestBin + "/vuvizezedaduvaved";
  start();

  pid_t first = -1;
  ASSERT_TRUE(wait_until([&] {
    return (first = child_running(pid_, exe)) > 0 && can_connect(14990);
  })) << daemon_stdout()
      << daemon_stderr();
  // The server prints its line after it binds: a connection may come first.
  EXPECT_TRUE(wait_until([&] {
    return grep(daemon_stdout(), "listening 127.0.0.1:14990").size() == 1;
  })) << daemon_stdout();
  EXPECT_TRUE(fs::is_directory(tmp_ / "bs-meta"));

  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = -1;
  ASSERT_TRUE(wait_until([&] {
    second = child_running(pid_, exe);
    return second > 0 && second != first;
  })) << log_text();
  auto restarted = std::chrono::steady_clock::now();
  EXPECT_GE(restarted - killed, std::chrono::milliseconds(int(2000 * kTimeScale * 0.9)));
  ASSERT_TRUE(wait_until([&] { return can_connect(14990); }));
  EXPECT_TRUE(wait_until([&] {
    return grep(daemon_stdout(), "listening 127.0.0.1:14990").size() == 2;
  })) << daemon_stdout();
  auto exited = grep(log_text(), "exited; restarting in 2s... : ");
  ASSERT_EQ(exited.size(), 1u) << log_text();
  EXPECT_EQ(exited[0].rfind("blockserver-", 0), 0u);
  EXPECT_NE(exited[0].find("--uuid\", \"" + std::string(kNodeUuid)), std::string::npos)
      << exited[0];
}

// Another program holds the block server's port: the server is not started
// into it every 2 s; the task says why and looks again less and less often,
// and starts the server once the port is free.
TEST_F(RealChildrenTest, BlockServerWaitsLongerEachTimeWhileAnotherProgramHoldsItsPort) {
  json cfg = cluster_cfg_json(/*blockserver=*/true);
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  fs::create_symlink(kTestBin + "/vuvizezedaduvaved", tmp_ / "bin" / "vuvizezedaduvaved");
  const std::string exe = kTestBin + "/vuvizezedaduvaved";
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(14990);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(stranger, 4), 0);
  start();

  const std::string held =
      "Not starting the block server: another program listens at 127.0.0.1:14990; looking again "
      "in ";
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), held).empty(); })) << log_text();
  // 40 of the fixed 2 s pauses; the growing ones (2, 4, 8, 16, 32 s, then a minute) fit 6.
  std::this_thread::sleep_for(std::chrono::milliseconds(int(80'000 * kTimeScale)));
  auto lines = grep(log_text(), held);
  EXPECT_GE(lines.size(), 4u) << log_text();
  EXPECT_LE(lines.size(), 7u) << log_text();
  EXPECT_NE(lines[0].find("looking again in 2 s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("looking again in 4 s"), std::string::npos) << lines[1];
  EXPECT_EQ(child_running(pid_, exe), -1);
  EXPECT_TRUE(grep(log_text(), "exited; restarting in 2s").empty()) << log_text();

  ::close(stranger);
  EXPECT_TRUE(wait_until([&] { return child_running(pid_, exe) > 0 && can_connect(14990); }))
      << log_text();
}

// Tests that mount: the test process gets a private mount namespace before any
// thread exists, so its mounts (and the daemon's copy of them) vanish with it.
class MountTest : public RealChildrenTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    RealChildrenTest::SetUp();
  }
  void TearDown() override {
    stop_with_children();
    for (auto& m : mounts_) std::system(("fusermount -u -z '" + m + "' 2>/dev/null").c_str());
    DaemonTest::TearDown();
  }
  // A live FUSE mount on `dir`, served by a background test file system.
  void fuse_mount(const std::string& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(std::system((kTestBin + "/quarlo-test-fuse '" + dir + "'").c_str()), 0);
    mounts_.push_back(dir);
  }
  std::vector<std::string> mounts_;
};

TEST_F(MountTest, StaleMountCleanUpUnmountsOnlyThisInstancesClusterStorage) {
  json cfg = cluster_cfg_json();
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  const std::string elsewhere = (tmp_ / "elsewhere").string();
  // Another instance's mount point of the same name, and one whose path starts with ours.
  const std::string other_instance = (tmp_ / "other" / "cluster-storage").string();
  const std::string longer = cluster_storage() + "-x";
  for (auto& d : {cluster_storage(), elsewhere, other_instance, longer})
    ASSERT_NO_FATAL_FAILURE(fuse_mount(d));
  start();
  // The clean-up runs before the node API task starts.
  ASSERT_TRUE(wait_until([&] { return !grep(log_text(), "http-").empty(); }))
      << daemon_stdout() << daemon_stderr();

  auto left = daemon_fuse_mounts();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{elsewhere, longer, other_instance};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // The test's own namespace is the daemon's business no more than the host's.
  EXPECT_NE(shell_output("findmnt -rn -o TARGET --mountpoint '" + cluster_storage() + "'"), "");
}

TEST_F(MountTest, QuarlofuseIsRestartedOverTheDeadMountItLeftBehind) {
  json cfg = cluster_cfg_json(/*blockserver=*/false, /*quarlofs=*/true);
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  // quarlofuse records its start and serves the test file system on its last argument.
  fs::path p = tmp_ / "bin" / "quarlofuse";
  std::ofstream(p) << "#!/bin/sh\n"
                      "echo \"start $$ $(date +%s%N)\" >> \""
                   << (tmp_ / "standins" / "quarlofuse").string()
                   << "\"\n"
                      "for last; do :; done\n"
                      "exec \""
                   << kTestBin << "/quarlo-test-fuse\" -f \"$last\"\n";
  fs::permissions(p, fs::perms::owner_all);
  start();

  const std::string mp = cluster_storage();
  const std::string ns = "nsenter -t " + std::to_string(pid_) + " -m ";
  // A live mount is listed and can be read; a dead one is listed and cannot.
  auto live = [&] {
    return daemon_fuse_mounts() == std::vector<std::string>{mp} &&
           shell_output(ns + "stat -c %F '" + mp + "'") == "directory\n";
  };
  ASSERT_TRUE(wait_until([&] { return starts("quarlofuse").size() == 1 && live(); }))
      << daemon_stdout() << daemon_stderr();

  // Killed, quarlofuse leaves its mount dead: every access fails.
  ASSERT_EQ(::kill(starts("quarlofuse")[0].pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return starts("quarlofuse").size() >= 2 && live(); })) << log_text();
  // Long enough for several more restarts had the new one failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(int(6 * 1000 * kTimeScale)));
  auto s = starts("quarlofuse");
  ASSERT_EQ(s.size(), 2u) << log_text();
  EXPECT_EQ(::kill(s[1].pid, 0), 0);
  EXPECT_EQ(daemon_fuse_mounts(), std::vector<std::string>{mp});
  EXPECT_EQ(grep(log_text(), "Unmounting stale quarlofs mount " + mp).size(), 1u) << log_text();
}

}  // namespace
}  // namespace quarlod_test

namespace quarlod_test {
namespace {

// A test block server on `listen` serving `dir`; returns its pid once it listens.
pid_t start_block_server(const std::string& listen, const fs::path& dir, const std::string& uuid) {
  std::string prog = kTestBin + "/vuvizezedaduvaved";
  std::vector<std::string> args{prog,       "--engine", "rocksdb", "--path", dir.string(),
                                "--listen", listen,     "--uuid",  uuid};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char ch;
  while (rc == 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  return rc == 0 && line == "listening " + listen ? pid : -1;
}

// The daemon mounts the real quarlofuse over four real block servers on port
// 14990 (its own block server and three more), and mounts it again after the
// program is killed with SIGKILL.
TEST_F(MountTest, RealQuarlofuseOverFourBlockServersIsMountedAgainAfterKill) {
  json cfg = cluster_cfg_json(/*blockserver=*/true, /*quarlofs=*/true);
  for (int i = 1; i < 4; ++i)
    cfg["node" + std::to_string(i)]["backend_ips"] = {"127.0.0." + std::to_string(i + 1)};
  provision(cfg);
  hub_->script("h_get_current_node_config_files", testkit::TestHub::ok({{"cfg", cfg}}));
  std::vector<pid_t> servers;
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  } reaper{servers};
  for (int i = 1; i < 4; ++i) {
    pid_t p = start_block_server("127.0.0." + std::to_string(i + 1) + ":14990",
                                 tmp_ / ("bs" + std::to_string(i)), storage_uuid(i));
    ASSERT_GT(p, 0);
    servers.push_back(p);
  }
  fs::create_symlink(kTestBin + "/vuvizezedaduvaved", tmp_ / "bin" / "vuvizezedaduvaved");
  const std::string fuse_exe = std::string(QUARLO_BUILD_DIR) + "/bin/quarlofuse";
  fs::create_symlink(fuse_exe, tmp_ / "bin" / "quarlofuse");
  start();

  const std::string mp = cluster_storage();
  const std::string ns = "nsenter -t " + std::to_string(pid_) + " -m ";
  auto quarlofs_source = [&] {
    return shell_output(ns + "findmnt -rn -o SOURCE,FSTYPE --mountpoint '" + mp + "'");
  };
  pid_t first = -1;
  ASSERT_TRUE(wait_until([&] {
    first = child_running(pid_, fuse_exe);
    return first > 0 && quarlofs_source() == "quarlofuse fuse\n" &&
           shell_output(ns + "sh -c 'echo written-before > " + mp + "/f && cat " + mp + "/f'") ==
               "written-before\n";
  })) << log_text()
      << daemon_stderr() << quarlofs_source();
  EXPECT_EQ(grep(log_text(), "FsMountTask starting quarlofs: [\"" + std::string(kNodeUuid) +
                                 "@127.0.0.1:14990\", \"" + storage_uuid(1) +
                                 "@127.0.0.2:14990\", \"" + storage_uuid(2) +
                                 "@127.0.0.3:14990\", \"" + storage_uuid(3) + "@127.0.0.4:14990\"]")
                .size(),
            1u)
      << log_text();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = -1;
  ASSERT_TRUE(wait_until([&] {
    second = child_running(pid_, fuse_exe);
    return second > 0 && second != first &&
           shell_output(ns + "cat '" + mp + "/f' 2>/dev/null") == "written-before\n";
  })) << log_text()
      << daemon_stderr();
  EXPECT_EQ(quarlofs_source(), "quarlofuse fuse\n");
  EXPECT_EQ(grep(log_text(), "quarlofuse exited; restarting...").size(), 1u) << log_text();
  EXPECT_EQ(shell_output(ns + "sh -c 'echo written-after > " + mp + "/g && cat " + mp + "/g'"),
            "written-after\n");
}

}  // namespace
}  // namespace quarlod_test
