// The real quarlofuse program: its command line and exit statuses, and real
// mounts over real test block servers driven with the usual tools.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../quarlofs/tests/integration/raid_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using raidtest::eventually;
using raidtest::ServerSet;

const std::string kProg = std::string(QUARLO_BUILD_DIR) + "/bin/quarlofuse";

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command line; its exit status and its stdout and stderr together.
ShellRun sh(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string servers_args(std::size_t n, const std::string& first = "127.0.0.1:") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " -b u" + std::to_string(i) + "@" + first + std::to_string(20000 + i);
  return out;
}

}  // namespace

TEST(QuarlofuseCommandLine, ExitStatusesAndMessages) {
  struct Case {
    std::string args;
    int status;
    std::string text;
  } cases[] = {
      {servers_args(3) + " /nonexistent", 1, "Error: Need between 4 and 16 block servers\n"},
      {servers_args(17) + " /nonexistent", 1, "Error: Need between 4 and 16 block servers\n"},
      {servers_args(3) + " -b u0@127.0.0.9:1 /nonexistent", 1, "given more than once"},
      {servers_args(3) + " -b u9@127.0.0.1:20000 /nonexistent", 1, "given more than once"},
      {servers_args(4) + " -b a@b@1.2.3.4:5 /x", 2,
       "Invalid block server 'a@b@1.2.3.4:5' - should be uuid@addr:port[,addr:port,...]"},
      {servers_args(4) + " -b u@localhost:5 /x", 2, "invalid socket address syntax"},
      {servers_args(4) + " -b u@1.2.3.4:5, /x", 2, "invalid socket address syntax"},
      {servers_args(4) + " -b =QFS_NOT_SET_ANYWHERE /x", 2, "environment variable not found"},
      {servers_args(4) + " -t x /x", 2, ""},
      {servers_args(4) + " -i -1 /x", 2, ""},
      {servers_args(4), 2, ""},
      {" /x", 2, ""},
      {servers_args(4) + " --bogus /x", 2, ""},
  };
  for (const auto& c : cases) {
    ShellRun r = sh(kProg + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    if (!c.text.empty()) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(sh(kProg + " --help").status, 0);
}

class QuarlofuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "mounting needs root and /dev/fuse";
  }
};

// The real program mounted over `servers` in a fresh directory; unmounted and
// ended on destruction, whatever happened.
class Mounted {
 public:
  explicit Mounted(const ServerSet& servers) : Mounted(servers.addrs()) {}
  explicit Mounted(const std::vector<quarlofs::BlockServerAddr>& servers) {
    mnt_ = ::mkdtemp(std::string("/tmp/qfuse-XXXXXX").data());
    ::chmod(mnt_.c_str(), 0755);
    log_ = mnt_ + ".log";
    std::vector<std::string> args = {kProg, "-t", "4"};
    for (const auto& a : servers) {
      args.push_back("-b");
      args.push_back("@" + a.addrs[0].to_string());
    }
    args.push_back(mnt_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, kProg.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Mounted() {
    sh("fusermount3 -u -z " + mnt_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::rmdir(mnt_.c_str());
    ::unlink(log_.c_str());
  }
  const std::string& dir() const { return mnt_; }
  std::string log() const { return sh("cat " + log_).out; }
  // The mount's line of /proc/mounts, or nothing.
  std::string line() const {
    std::ifstream m("/proc/mounts");
    for (std::string l; std::getline(m, l);)
      if (l.find(" " + mnt_ + " ") != std::string::npos) return l;
    return std::string();
  }
  bool wait_mounted() const { return eventually([&] { return !line().empty(); }, 30s); }
  // Unmounts and waits for the program; its exit status or -1.
  int unmount() {
    sh("fusermount3 -u " + mnt_);
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::string mnt_, log_;
  pid_t pid_ = -1;
};

ShellRun must_run(const std::string& c) {
  ShellRun r = sh(c);
  EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
  return r;
}

TEST_F(QuarlofuseMount, ToolsOverFourServers) {
  ServerSet servers(4);
  Mounted mount(servers);
  const std::string mnt = mount.dir();
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  std::string line = mount.line();
  EXPECT_EQ(line.rfind("quarlofuse ", 0), 0u) << line;
  for (const char* opt : {"rw", "noatime", "allow_other", "default_permissions"})
    EXPECT_NE(line.find(opt), std::string::npos) << opt << " in " << line;

  // Before the first space answer df shows no blocks; then the figures come.
  const std::string m = mnt;
  auto run = [&](const std::string& c) {
    ShellRun r = sh(c);
    EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
    return r.out;
  };
  EXPECT_TRUE(eventually([&] { return sh("stat -f -c %b " + m).out != "0\n"; }, 30s));
  EXPECT_EQ(run("stat -f -c %S " + m), "4096\n");

  // Files, copies, renames, links and truncation through the tools.
  const std::string src = mnt + ".src";
  run("head -c 200000 /dev/urandom > " + src);
  run("cp " + src + " " + m + "/a && cmp " + src + " " + m + "/a && rm " + src);
  run("mkdir " + m + "/d && mv " + m + "/a " + m + "/d/b && ln " + m + "/d/b " + m + "/c");
  EXPECT_EQ(run("stat -c '%h %s' " + m + "/c"), "2 200000\n");
  EXPECT_EQ(run("stat -c %h " + m), "3\n");  // root: 2 plus d
  // A directory moved across parents takes its unit of link count along; files take none.
  run("mkdir " + m + "/d/e && mv " + m + "/d/e " + m + "/e");
  EXPECT_EQ(run("stat -c %h " + m + "/d " + m), "2\n4\n");
  run("rmdir " + m + "/e");
  EXPECT_EQ(run("stat -c %h " + m), "3\n");
  run("rm " + m + "/c");
  EXPECT_EQ(run("stat -c %h " + m + "/d/b"), "1\n");
  run("ln -s d/b " + m + "/s && ln -sf d " + m + "/s");
  EXPECT_EQ(run("readlink " + m + "/s"), "d\n");
  // No-replace renames keep the target; exchanges are refused, never done as a replace.
  const std::string renameat2 =
      "python3 -c 'import ctypes,sys; l=ctypes.CDLL(None,use_errno=True); "
      "r=l.renameat2(-100,sys.argv[1].encode(),-100,sys.argv[2].encode(),int(sys.argv[3])); "
      "sys.exit(ctypes.get_errno() if r else 0)' ";
  EXPECT_EQ(sh(renameat2 + m + "/s " + m + "/d/b 1").status, EEXIST);
  EXPECT_EQ(sh(renameat2 + m + "/s " + m + "/d/b 2").status, EINVAL);
  EXPECT_EQ(run("stat -c %s " + m + "/d/b"), "200000\n");
  run("truncate -s 100 " + m + "/d/b && printf z | dd of=" + m +
      "/d/b bs=1 seek=200 conv=notrunc,fsync status=none");
  // The bytes cut off by the shrink read as zeros after the write past the end.
  EXPECT_EQ(run("dd if=" + m + "/d/b bs=1 skip=100 count=100 status=none | tr -d '\\000' | wc -c"),
            "0\n");
  EXPECT_EQ(run("stat -c %s " + m + "/d/b"), "201\n");
  EXPECT_EQ(run("find " + m + " | sort | sed s,^" + m + ",,"), "\n/d\n/d/b\n/s\n");
  EXPECT_NE(sh("rmdir " + m + "/d").status, 0);
  EXPECT_NE(sh("cat " + m + "/nothing").status, 0);

  // A local user may not touch what belongs to root.
  run("echo secret > " + m + "/private && chmod 600 " + m + "/private && chmod 755 " + m);
  EXPECT_NE(sh("setpriv --reuid 65534 --regid 65534 --clear-groups cat " + m + "/private").status, 0);
  EXPECT_NE(sh("setpriv --reuid 65534 --regid 65534 --clear-groups chmod 666 " + m + "/private").status, 0);
  run("mkdir -m 777 " + m + "/pub");
  run("setpriv --reuid 65534 --regid 65534 --clear-groups touch " + m + "/pub/mine");
  EXPECT_EQ(run("stat -c %u:%g " + m + "/pub/mine"), "65534:65534\n");

  // Unmounting ends the program with status 0.
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

TEST_F(QuarlofuseMount, SixteenServersWithFailures) {
  ServerSet servers(16);
  Mounted mount(servers);
  const std::string m = mount.dir();
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  must_run("echo first > " + m + "/f");
  // A whole-block write of an existing file: one WriteBlock, one UpdateInode,
  // and the syncs of write, fsync and close.
  servers.clear_traces();
  must_run("head -c 4096 /dev/zero | dd of=" + m + "/f bs=4096 conv=notrunc,fsync status=none");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(servers.count(i, "WriteBlock"), 1u) << i;
    EXPECT_EQ(servers.count(i, "UpdateInode"), 1u) << i;
    EXPECT_GE(servers.count(i, "Sync"), 1u) << i;
  }
  EXPECT_EQ(must_run("stat -c %s " + m + "/f").out, "4096\n");

  // One server stopped: the mount still answers (after the reply bound).
  servers.stop(3);
  EXPECT_EQ(sh("timeout 60 stat -c %s " + m + "/f").out, "4096\n");
  servers.cont(3);

  // Two servers down: reads and writes fail with EIO after their retries, no hang.
  servers.kill(0);
  servers.kill(1);
  ShellRun r = sh("timeout 120 dd if=" + m + "/f of=/dev/null status=none");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.status << " " << r.out;
  r = sh("timeout 120 sh -c 'echo x > " + m + "/g'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 124) << "hung";
  servers.restart(0);
  servers.restart(1);
  EXPECT_TRUE(eventually([&] { return sh("cmp -n 4096 /dev/zero " + m + "/f").status == 0; }, 60s));
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// fio writes with checksums while one server is SIGKILLed and started again
// in a loop; after a remount (so nothing comes from the page cache) fio
// reads every block back and checks it, with the kill loop still running.
TEST_F(QuarlofuseMount, FioVerifiesWhileServersAreKilledInALoop) {
  ASSERT_EQ(sh("command -v fio").status, 0) << "fio is missing: run scripts/deps.sh";
  ServerSet servers(4);
  const auto addrs = servers.addrs();  // the loop below restarts servers on these
  std::atomic<bool> stop{false};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    for (const std::size_t i = 2; !stop;) {
      servers.kill(i);
      ++kills;
      std::this_thread::sleep_for(150ms);
      servers.restart(i);
      std::this_thread::sleep_for(150ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, killer};
  const std::string job =
      " --name=v --filename=f --size=1m --bs=16k --rw=randwrite --ioengine=psync --verify=crc32c"
      " --verify_fatal=1 --fsync_on_close=1 --output-format=terse";
  {
    Mounted mount(addrs);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    ShellRun r = sh("cd " + mount.dir() + " && timeout 600 fio" + job + " --do_verify=0");
    EXPECT_EQ(r.status, 0) << r.out << mount.log();
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  Mounted mount(addrs);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  ShellRun r = sh("cd " + mount.dir() + " && timeout 600 fio" + job + " --verify_only");
  EXPECT_EQ(r.status, 0) << r.out << mount.log();
  EXPECT_GE(kills.load(), 4);
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}
