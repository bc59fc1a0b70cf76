// The real quarlofuse program: its command line and exit statuses, and real
// mounts over real test block servers driven with the usual tools.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../../quarlofs/tests/integration/raid_fixture.hpp"
#include "hang_watchdog.hpp"
#include "quarlofs/inode_fields.hpp"
#include "quarlofs/replicated_fs.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

// After the project's headers: it defines a BLOCK_SIZE macro.
#include <sys/mount.h>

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
  r.out = testkit::command_output(cmd + " 2>&1", &r.status);
  return r;
}

std::string servers_args(std::size_t n, const std::string& first = "127.0.0.1:") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += " -b u" + std::to_string(i) + "@" + first + std::to_string(20000 + i);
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
  // A private mount namespace (no thread runs yet): the test's FUSE mounts
  // and tmpfs never show in the host's namespace, so no other test's new
  // namespace takes a copy of them (a copy keeps the file system alive after
  // this test unmounts it, and quarlofuse would never end), and they vanish
  // with the test process even if it dies half-way.
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "mounting needs root and /dev/fuse";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    watchdog_.emplace(std::string(t->test_suite_name()) + "." + t->name(), kTestLimit);
  }

  // Well within the test runner's 300 s, with room for the hang report.
  static constexpr std::chrono::seconds kTestLimit{240};
  std::optional<hangwatch::Watchdog> watchdog_;
};

// The real program mounted over `servers` in a fresh directory; unmounted and
// ended on destruction, whatever happened.
class Mounted {
 public:
  explicit Mounted(const ServerSet& servers) : Mounted(servers.addrs()) {}
  // `env`: NAME=VALUE settings added to the program's environment.
  explicit Mounted(const std::vector<quarlofs::BlockServerAddr>& servers,
                   std::vector<std::string> env = {}) {
    std::string made = "/tmp/qfuse-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + made);
    mnt_ = made;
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
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kProg.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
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
  bool wait_mounted() const {
    return eventually([&] { return !line().empty(); }, 30s);
  }
  // Unmounts and waits for the program; its exit status, or -1 when it did
  // not end (it is then killed on destruction).
  int unmount() {
    sh("fusermount3 -u " + mnt_);
    int st = 0;
    pid_t r = 0;
    if (!eventually([&] { return (r = ::waitpid(pid_, &st, WNOHANG)) != 0; }, 60s) || r != pid_)
      return -1;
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

// A tmpfs of its own over each server's data directory, (i + 3) GiB large,
// so that the space the servers report is known and holds still while the
// test compares it with what the mount shows. Unmounted on destruction.
// (tmpfs sizes are limits: nothing near that much is used.)
class ServerSpace {
 public:
  explicit ServerSpace(const ServerSet& servers) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      std::string opts = "size=" + std::to_string((i + 3) << 30) + ",mode=0755";
      std::string d = servers.dir(i).string();
      if (::mount("qfuse-space", d.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        ADD_FAILURE() << "tmpfs on " << d << ": " << std::strerror(errno);
        continue;
      }
      dirs_.push_back(d);
    }
  }
  ~ServerSpace() {
    for (const auto& d : dirs_) ::umount2(d.c_str(), MNT_DETACH);
  }
  ServerSpace(const ServerSpace&) = delete;
  ServerSpace& operator=(const ServerSpace&) = delete;

  // What a mount over these servers shows once every one has answered: the
  // bytes they report (free for unprivileged users and total), summed and
  // divided by 2.25, in blocks of 4096.
  std::pair<uint64_t, uint64_t> expected_blocks() const {
    uint64_t free = 0, total = 0;
    for (const auto& d : dirs_) {
      struct statvfs st {};
      if (::statvfs(d.c_str(), &st) != 0) return {~0ull, ~0ull};
      free += uint64_t(st.f_bavail) * st.f_frsize;
      total += uint64_t(st.f_blocks) * st.f_frsize;
    }
    auto usable = [](uint64_t raw) { return uint64_t(static_cast<double>(raw) / 2.25) / 4096; };
    return {usable(free), usable(total)};
  }

 private:
  std::vector<std::string> dirs_;
};

// Server i's requests since the traces were cleared, one letter each for the
// kinds a change is made of: W WriteBlock, U UpdateInode, S Sync, D DeleteInode.
std::string shape(const ServerSet& servers, std::size_t i) {
  std::string out;
  for (const auto& l : servers.trace(i)) {
    std::string name = l.substr(0, l.find_first_of(" ("));
    if (name == "WriteBlock")
      out += 'W';
    else if (name == "UpdateInode")
      out += 'U';
    else if (name == "Sync")
      out += 'S';
    else if (name == "DeleteInode")
      out += 'D';
  }
  return out;
}

// Waits until every server's shape matches `re` (a server may get a request
// after the quorum answered); the shapes of those that never did.
std::string shapes_not_matching(const ServerSet& servers, const std::string& re) {
  const std::regex r(re);
  std::string bad;
  eventually(
      [&] {
        bad.clear();
        for (std::size_t i = 0; i < servers.size(); ++i) {
          std::string sh = shape(servers, i);
          if (!std::regex_match(sh, r)) bad += "server " + std::to_string(i) + ": '" + sh + "'\n";
        }
        return bad.empty();
      },
      20s);
  return bad;
}

// The lines of server i's trace that name `request` and contain every one of `parts`.
std::size_t lines_with(const ServerSet& servers, std::size_t i, const std::string& request,
                       std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const auto& l : servers.trace(i)) {
    if (l.rfind(request, 0) != 0) continue;
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// One case of the tool runs: `d` is a fresh directory of its own in the mount `m`.
struct ToolRig {
  ServerSet& servers;
  std::string m, d;
};

std::string run(const std::string& c) {
  return must_run(c).out;
}

const struct ToolCase {
  const char* name;
  void (*check)(ToolRig&);
} kToolCases[] = {
    {"copies, renames, links and truncation",
     [](ToolRig& r) {
       const std::string d = r.d;
       const std::string src = r.m + ".src";  // outside the mount
       run("head -c 200000 /dev/urandom > " + src);
       run("cp " + src + " " + d + "/a && cmp " + src + " " + d + "/a && rm " + src);
       run("mkdir " + d + "/d && mv " + d + "/a " + d + "/d/b && ln " + d + "/d/b " + d + "/c");
       EXPECT_EQ(run("stat -c '%h %s' " + d + "/c"), "2 200000\n");
       EXPECT_EQ(run("stat -c %h " + d), "3\n");  // 2 plus d
       ShellRun taken = sh("ln " + d + "/d/b " + d + "/c");
       EXPECT_NE(taken.status, 0);
       EXPECT_NE(taken.out.find("File exists"), std::string::npos) << taken.out;
       // A directory moved across parents takes its unit of link count along; files take none.
       run("mkdir " + d + "/d/e && mv " + d + "/d/e " + d + "/e");
       EXPECT_EQ(run("stat -c %h " + d + "/d " + d), "2\n4\n");
       run("rmdir " + d + "/e");
       EXPECT_EQ(run("stat -c %h " + d), "3\n");
       run("rm " + d + "/c");
       EXPECT_EQ(run("stat -c %h " + d + "/d/b"), "1\n");
       run("ln -s d/b " + d + "/s && ln -sf d " + d + "/s");
       EXPECT_EQ(run("readlink " + d + "/s"), "d\n");
       // No-replace renames keep the target; exchanges are refused, never done as a replace.
       auto rename_with = [&](unsigned flags) {
         return ::renameat2(AT_FDCWD, (d + "/s").c_str(), AT_FDCWD, (d + "/d/b").c_str(), flags) ==
                        0
                    ? 0
                    : errno;
       };
       EXPECT_EQ(rename_with(RENAME_NOREPLACE), EEXIST);
       EXPECT_EQ(rename_with(RENAME_EXCHANGE), EINVAL);
       EXPECT_EQ(run("stat -c %s " + d + "/d/b"), "200000\n");
       run("truncate -s 100 " + d + "/d/b && printf z | dd of=" + d +
           "/d/b bs=1 seek=200 conv=notrunc,fsync status=none");
       // The bytes cut off by the shrink read as zeros after the write past the end.
       EXPECT_EQ(
           run("dd if=" + d + "/d/b bs=1 skip=100 count=100 status=none | tr -d '\\000' | wc -c"),
           "0\n");
       EXPECT_EQ(run("stat -c %s " + d + "/d/b"), "201\n");
       EXPECT_EQ(run("find " + d + " | sort | sed s,^" + d + ",,"), "\n/d\n/d/b\n/s\n");
       ShellRun full = sh("rmdir " + d + "/d");
       EXPECT_NE(full.status, 0);
       EXPECT_NE(full.out.find("Directory not empty"), std::string::npos) << full.out;
       EXPECT_NE(sh("cat " + d + "/nothing").status, 0);
     }},
    {"each write is one WriteBlock, at most one UpdateInode and one Sync",
     [](ToolRig& r) {
       const std::string f = r.d + "/f";
       run("head -c 12288 /dev/urandom > " + f);
       r.servers.clear_traces();
       run("dd if=/dev/zero of=" + f + " bs=4096 count=3 conv=notrunc status=none");
       // Three writes between the Syncs of dd's closes (it opens the file, moves
       // it to its output and closes the first descriptor).
       EXPECT_EQ(shapes_not_matching(r.servers, "S*(WU?S){3}S*"), "");
       EXPECT_EQ(run("cmp -n 12288 /dev/zero " + f + " && stat -c %s " + f), "12288\n");

       // 10 bytes at 4090 of a 4096-byte file: blocks 0 and 1 in one request,
       // the new size, and the first bytes of block 0 kept. (Through the page
       // cache the kernel would send one write per partial page.)
       run("head -c 4096 /dev/zero | tr '\\000' a > " + f + ".a");
       r.servers.clear_traces();
       run("printf 0123456789 | dd of=" + f +
           ".a bs=10 seek=409 conv=notrunc iflag=fullblock oflag=direct status=none");
       EXPECT_EQ(shapes_not_matching(r.servers, "S*WUSS*"), "");
       for (std::size_t i = 0; i < r.servers.size(); ++i) {
         EXPECT_EQ(lines_with(r.servers, i, "WriteBlock", {"block_id: 0,", "block_id: 1,"}), 1u)
             << i;
         EXPECT_EQ(lines_with(r.servers, i, "UpdateInode", {"file_size: Some(4100)"}), 1u) << i;
       }
       EXPECT_EQ(run("tail -c 12 " + f + ".a; echo; stat -c %s " + f + ".a"),
                 "aa0123456789\n4100\n");
     }},
    {"truncation to the same size sends nothing, growth leaves holes",
     [](ToolRig& r) {
       const std::string f = r.d + "/t";
       run("head -c 5000 /dev/urandom > " + f);
       r.servers.clear_traces();
       run("truncate -s 5000 " + f);
       EXPECT_EQ(shapes_not_matching(r.servers, "S*"), "");  // the close's only
       // Only the old last block is written again (its tail zeroed); the rest are holes.
       r.servers.clear_traces();
       run("truncate -s 10G " + f);
       EXPECT_EQ(shapes_not_matching(r.servers, "S*W?USS*"), "");
       EXPECT_EQ(run("stat -c %s " + f), "10737418240\n");
       EXPECT_EQ(run("dd if=" + f +
                     " bs=1000 skip=5 count=8 status=none | tr -d '\\000' | wc -c; "
                     "dd if=" +
                     f + " bs=4096 skip=2621439 status=none | tr -d '\\000' | wc -c"),
                 "0\n0\n");
       run("rm " + f);
     }},
    {"mode, owner and times",
     [](ToolRig& r) {
       const std::string f = r.d + "/p";
       run("touch " + f + " && chmod 4755 " + f + " && chown 1:2 " + f +
           " && touch -m -d @1000000000 " + f);
       // The set-user-id bit is not kept.
       EXPECT_EQ(run("stat -c '%a %u:%g %Y' " + f), "755 1:2 1000000000\n");
     }},
    {"hard links: each name comes and goes on its own; an open file outlives its names",
     [](ToolRig& r) {
       const std::string d = r.d;
       run("echo data > " + d + "/a && ln " + d + "/a " + d + "/b && mv " + d + "/b " + d + "/c");
       EXPECT_EQ(run("ls -A " + d), "a\nc\n");
       run("mkdir " + d + "/s && ln " + d + "/a " + d + "/s/x && rm " + d + "/a");
       EXPECT_EQ(run("ls -A " + d + " " + d + "/s"), d + ":\nc\ns\n\n" + d + "/s:\nx\n");
       EXPECT_NE(sh("stat " + d + "/a").status, 0);
       run("rm " + d + "/c");
       EXPECT_EQ(run("stat -c %h " + d + "/s/x && cat " + d + "/s/x && ls -A " + d),
                 "1\ndata\ns\n");

       const std::string f = d + "/o", g = d + "/o2";
       const std::string text = "kept while open";
       run("printf '" + text + "' > " + f);
       int fd = ::open(f.c_str(), O_RDONLY);
       ASSERT_GE(fd, 0);
       // Another name holds the file: closing the last handle must not delete it.
       run("ln " + f + " " + g + " && rm " + f);
       ::close(fd);
       fd = ::open(g.c_str(), O_RDONLY);
       ASSERT_GE(fd, 0);
       r.servers.clear_traces();
       run("rm " + g);
       EXPECT_EQ(run("ls -A " + d), "s\n");
       std::string back(64, '\0');
       back.resize(std::max<ssize_t>(0, ::pread(fd, back.data(), back.size(), 0)));
       EXPECT_EQ(back, text);
       for (std::size_t i = 0; i < r.servers.size(); ++i)
         EXPECT_EQ(r.servers.count(i, "DeleteInode"), 0u) << i;
       ::close(fd);
       EXPECT_EQ(shapes_not_matching(r.servers, "[^D]*D[^D]*"), "");
     }},
    {"listings that take several reads",
     [](ToolRig& r) {
       // Names of 250 bytes: a page holds 14 entries, so the kernel reads the
       // listing in two parts and the second starts where the first ended.
       std::string names, expected;
       for (int i = 0; i < 16; ++i) {
         std::string n = (i < 10 ? "0" : "") + std::to_string(i) + std::string(248, 'x');
         names += " " + n;
         expected += n + "\n";
       }
       run("cd " + r.d + " && touch" + names);
       EXPECT_EQ(run("ls -f " + r.d + " | grep -v '^\\.' "), expected);
       run("cd " + r.d + " && rm" + names + " && cd / && rmdir " + r.d);
     }},
    {"a sequential read asks for 1 MiB at a time",
     [](ToolRig& r) {
       const std::string f = r.d + "/seq";
       // Written past the page cache, so the read below comes from the servers.
       run("head -c 4194304 /dev/urandom | dd of=" + f +
           " bs=1M iflag=fullblock oflag=direct status=none");
       r.servers.clear_traces();
       run("dd if=" + f + " of=/dev/null bs=4M status=none");
       EXPECT_GE(lines_with(r.servers, 0, "ReadBlock", {"block_count: 256,"}), 1u);
       run("rm " + f);
     }},
    {"large writes at odd offsets keep every byte",
     [](ToolRig& r) {
       // Writes of 1000003 bytes from offset 777: their data starts inside a
       // page of the request buffer, whose whole pages are handed back once
       // copied. Read back from the servers, past the page cache.
       testkit::TempDir local;
       const std::string f = r.d + "/odd", src = local.string() + "/src",
                         want = local.string() + "/want";
       run("head -c 3000123 /dev/urandom > " + src + " && { head -c 777 /dev/zero; cat " + src +
           "; } > " + want);
       run("dd if=" + src + " of=" + f +
           " bs=1000003 seek=777 oflag=seek_bytes iflag=fullblock status=none");
       EXPECT_EQ(sh("dd if=" + f + " bs=1M iflag=direct status=none | cmp - " + want).status, 0);
       run("rm " + f);
     }},
    {"fio writes with checksums and reads every block back",
     [](ToolRig& r) {
       // Direct I/O: the reads come from the servers, not from the page cache.
       ShellRun f = sh("cd " + r.d +
                       " && fio --name=v --filename=f --size=256k --bs=16k --rw=randwrite"
                       " --ioengine=psync --direct=1 --verify=crc32c --verify_fatal=1"
                       " --output-format=terse");
       EXPECT_EQ(f.status, 0) << f.out;
     }},
    {"a local user may not touch what belongs to root",
     [](ToolRig& r) {
       const std::string m = r.m, d = r.d;
       const std::string as_nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
       run("echo secret > " + d + "/private && chmod 600 " + d + "/private && chmod 755 " + m);
       EXPECT_NE(sh(as_nobody + "cat " + d + "/private").status, 0);
       EXPECT_NE(sh(as_nobody + "chmod 666 " + d + "/private").status, 0);
       run("mkdir -m 777 " + d + "/pub");
       run(as_nobody + "touch " + d + "/pub/mine");
       EXPECT_EQ(run("stat -c %u:%g " + d + "/pub/mine"), "65534:65534\n");
       EXPECT_NE(sh(as_nobody + "rm " + d + "/private").status, 0);
     }},
};

// The tools' cases over 4 and over 16 servers, all on one mount: before the
// servers listen the mount shows no space, then the figures they report.
class QuarlofuseTools : public QuarlofuseMount,
                        public ::testing::WithParamInterface<std::size_t> {};

TEST_P(QuarlofuseTools, EdgeCasesThroughTheTools) {
  ServerSet servers(GetParam(), false);
  ServerSpace space(servers);
  Mounted mount(servers.addrs(), {"QUARLO_TEST_TIME_SCALE=0.05"});
  const std::string m = mount.dir();
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  std::string line = mount.line();
  EXPECT_EQ(line.rfind("quarlofuse ", 0), 0u) << line;
  for (const char* opt : {"rw", "noatime", "allow_other", "default_permissions"})
    EXPECT_NE(line.find(opt), std::string::npos) << opt << " in " << line;

  // No server listens yet, so none has answered: no blocks. (df itself would
  // stat the root, which needs the servers.)
  struct statvfs st {};
  ASSERT_EQ(::statvfs(m.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.f_blocks, 0u);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(st.f_bsize, 4096u);
  for (std::size_t i = 0; i < servers.size(); ++i) servers.restart(i);  // now they listen
  std::pair<uint64_t, uint64_t> want, seen;
  EXPECT_TRUE(eventually(
      [&] {
        want = space.expected_blocks();
        if (::statvfs(m.c_str(), &st) != 0) return false;
        seen = {st.f_bavail, st.f_blocks};
        return seen == want;
      },
      30s))
      << "free/total blocks " << seen.first << "/" << seen.second << ", servers report "
      << want.first << "/" << want.second;
  if (servers.size() == 4) {
    EXPECT_EQ(want.second, 2097152u);  // 18 GiB over 2.25 is 8 GiB
  }
  EXPECT_EQ(run("df -B4096 --output=size,avail " + m + " | tail -n 1 | tr -s ' ' | sed 's/^ //'"),
            std::to_string(want.second) + " " + std::to_string(want.first) + "\n");
  EXPECT_EQ(run("stat -f -c '%S %c %d %l' " + m), "4096 1000000000 999999000 255\n");

  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(c.name);
    ToolRig rig{servers, m, m + "/c" + std::to_string(&c - kToolCases)};
    ASSERT_EQ(::mkdir(rig.d.c_str(), 0755), 0) << std::strerror(errno);
    c.check(rig);
  }

  // Unmounting ends the program with status 0.
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, QuarlofuseTools, ::testing::Values(4, 16));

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
  // The last server may trace its requests after the answer.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return servers.count(i, "WriteBlock") == 1; })) << i;
    EXPECT_TRUE(eventually([&] { return servers.count(i, "UpdateInode") == 1; })) << i;
    EXPECT_TRUE(eventually([&] { return servers.count(i, "Sync") >= 1; })) << i;
  }
  EXPECT_EQ(must_run("stat -c %s " + m + "/f").out, "4096\n");

  // One server stopped: the mount still answers.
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

  // Another test making a mount namespace meanwhile, from the one this test
  // was started in, takes no copy of the mount: unmounting still ends the program.
  const std::string parent_ns = "--mount=/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  const char* argv[] = {"nsenter", parent_ns.c_str(), "unshare", "-m",   "--propagation",
                        "private", "sleep",           "600",     nullptr};
  pid_t other = -1;
  ASSERT_EQ(posix_spawnp(&other, "nsenter", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  EXPECT_TRUE(eventually(
      [&] { return testkit::slurp("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }));
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Opening with truncation empties the file whatever it held, through the mount
// and on the servers (a fresh mount reads nothing from the page cache), and the
// bytes cut off read as zeros when the file grows again.
TEST_F(QuarlofuseMount, OpenWithTruncationEmptiesTheFile) {
  ServerSet servers(4);
  const struct Case {
    const char* name;
    std::size_t size;
    int flags;
    std::string then;  // written after the open
  } cases[] = {
      {"empty-w", 0, O_WRONLY | O_TRUNC, ""},
      {"empty-rw", 0, O_RDWR | O_TRUNC, "ab"},
      {"five-w", 5, O_WRONLY | O_TRUNC, ""},
      {"five-rw", 5, O_RDWR | O_TRUNC, "x"},
      {"blocks-w", 3 * 4096 + 100, O_WRONLY | O_TRUNC, "xyz"},
      {"blocks-rw", 3 * 4096 + 100, O_RDWR | O_TRUNC, ""},
      // What the shell's "> f" does to an existing file.
      {"blocks-create", 3 * 4096 + 100, O_WRONLY | O_CREAT | O_TRUNC, "new"},
      {"five-create", 5, O_WRONLY | O_CREAT | O_TRUNC, ""},
  };
  auto content = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    Mounted mount(servers);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string f = mount.dir() + "/" + c.name;
      run("head -c " + std::to_string(c.size) + " /dev/urandom | tr '\\000' 1 > " + f);
      int fd = ::open(f.c_str(), c.flags, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, c.then.data(), c.then.size()), ssize_t(c.then.size()));
      ::close(fd);
      const std::string got = content(f);
      EXPECT_EQ(got.size(), c.then.size());
      EXPECT_EQ(got.substr(0, 8), c.then.substr(0, 8));
      // Grown back over the old bytes: only the new ones are not zero.
      run("truncate -s " + std::to_string(c.size + 10) + " " + f);
    }
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.then;
    want.resize(c.size + 10, '\0');
    const std::string got = content(mount.dir() + "/" + c.name);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "begins with " << ::testing::PrintToString(got.substr(0, 8));
  }
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A close waits for the servers' disks only when the mount changed something
// no sync covers yet: files only read close without a Sync; a file made
// (its creation synced by nothing else) and closed is synced.
TEST_F(QuarlofuseMount, ACloseSyncsOnlyWhatTheMountChanged) {
  ServerSet servers(4);
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  const std::string d = mount.dir();
  run("echo data > " + d + "/f; mkdir " + d + "/sub; echo more > " + d + "/sub/g");
  auto syncs = [&](std::size_t i) { return servers.count(i, "Sync"); };
  // The last server may take the mount's last sync a moment after the others.
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 1; i < servers.size(); ++i)
      if (syncs(i) != syncs(0)) return false;
    return true;
  }));
  servers.clear_traces();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(run("cat " + d + "/f " + d + "/sub/g"), "data\nmore\n");
    EXPECT_EQ(run("head -c 2 " + d + "/f"), "da");
  }
  run("ls -l " + d + " " + d + "/sub > /dev/null");
  std::size_t reads = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(syncs(i), 0u) << i;
    reads += servers.count(i, "ReadBlock");
  }
  EXPECT_GE(reads, 3u);  // the reads reached the servers
  run("touch " + d + "/new");
  EXPECT_GE(syncs(0) + syncs(1) + syncs(2) + syncs(3), 3u);
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// Names of up to 255 bytes, as statfs says; longer ones are refused with
// ENAMETOOLONG by every call that makes or finds a name. A longer name stored
// before that rule stays reachable, so it can be renamed or removed.
TEST_F(QuarlofuseMount, NamesLongerThan255BytesAreRefused) {
  ServerSet servers(4);
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  const std::string d = mount.dir();
  run("touch " + d + "/src");
  auto err = [](int rc) { return rc == 0 ? 0 : errno; };
  auto create = [](const std::string& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : -1;
  };
  const struct Op {
    const char* what;
    std::function<int(const std::string&)> call;  // the errno of the call on that path
    int at_255;
  } ops[] = {
      {"create", [&](const std::string& p) { return err(create(p)); }, 0},
      {"mkdir", [&](const std::string& p) { return err(::mkdir(p.c_str(), 0755)); }, 0},
      {"symlink", [&](const std::string& p) { return err(::symlink("src", p.c_str())); }, 0},
      {"link", [&](const std::string& p) { return err(::link((d + "/src").c_str(), p.c_str())); },
       0},
      {"rename to",
       [&](const std::string& p) {
         create(d + "/from");
         return err(::rename((d + "/from").c_str(), p.c_str()));
       },
       0},
      {"rename from",
       [&](const std::string& p) {
         create(p);
         return err(::rename(p.c_str(), (d + "/to").c_str()));
       },
       0},
      // Not served: only the name's length is checked before.
      {"mknod", [&](const std::string& p) { return err(::mknod(p.c_str(), S_IFREG | 0644, 0)); },
       ENOSYS},
      {"lookup",
       [&](const std::string& p) {
         struct stat st {};
         create(p);
         return err(::stat(p.c_str(), &st));
       },
       0},
  };
  for (const Op& op : ops) {
    for (std::size_t len : {255, 256, 1024}) {
      SCOPED_TRACE(std::string(op.what) + " of " + std::to_string(len) + " bytes");
      const std::string name(len, char('a' + (&op - ops)));
      EXPECT_EQ(op.call(d + "/" + name), len <= 255 ? op.at_255 : ENAMETOOLONG);
    }
  }
  // Only the names of 255 bytes were made.
  EXPECT_EQ(run("ls " + d + " | awk '{ print length($0) }' | sort | uniq -c | tr -s ' '"),
            " 1 2\n 6 255\n 1 3\n 1 4\n");

  // A 300-byte name put on the servers directly.
  quarlofs::ReplicatedFsOptions o;
  o.start_space_collector = false;
  auto fs = std::make_unique<quarlofs::ReplicatedFs>(0, 1, servers.addrs(), 1, o);
  const std::string old_name(300, 'o');
  fs->mk_inode(fs->new_inode_id(), quarlofs::ROOT_INODE_ID, quarlofs::INODE_TYPE_FILE, old_name,
               0644);
  run("echo kept > " + d + "/" + old_name + " && mv " + d + "/" + old_name + " " + d + "/short");
  EXPECT_EQ(run("cat " + d + "/short"), "kept\n");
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

// Every server answers one write 6 s late, past the 5 s bound of a round,
// then at speed: the writer waits, and the write and its close succeed.
TEST_F(QuarlofuseMount, AWriteOutlastsServersThatAreAllLateOnce) {
  ServerSet servers(4);
  testkit::TempDir src("qfuse-late-");
  const std::string data = (src.path() / "data").string();
  must_run("head -c 8388608 /dev/urandom > " + data);
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  const std::string m = mount.dir();
  must_run("echo first > " + m + "/f");
  servers.control_all(
      {{"faults", {{"WriteBlock", {{"kind", "stall"}, {"stall_ms", 6000}, {"times", 1}}}}}});
  ShellRun r = sh("timeout 200 dd if=" + data + " of=" + m + "/big bs=1M conv=fsync status=none");
  EXPECT_EQ(r.status, 0) << r.out << mount.log();
  EXPECT_EQ(sh("cmp " + data + " " + m + "/big").status, 0);
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A small tree to bring back after faults: files at the root and in three
// folders (one inside another), from 1 byte to six blocks, each of its own bytes.
class SmallTree {
 public:
  SmallTree() {
    static const std::size_t sizes[] = {1, 100, 4095, 4096, 4097, 8192, 12389, 20487};
    std::mt19937 rng(57);
    std::size_t k = 0;
    for (const char* in : {"", "a/", "b/", "a/c/"})
      for (int i = 0; i < 5; ++i, ++k) {
        std::string data(sizes[k % std::size(sizes)], '\0');
        for (char& c : data) c = static_cast<char>(rng());
        files_[std::string(in) + "f" + std::to_string(i)] = std::move(data);
      }
  }
  std::size_t size() const { return files_.size(); }

  void make(const std::string& m) const {
    for (const std::string& d : folders_)
      ASSERT_EQ(::mkdir((m + "/" + d).c_str(), 0755), 0) << d << ": " << std::strerror(errno);
    for (const auto& [path, data] : files_) {
      std::ofstream out(m + "/" + path, std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      ASSERT_TRUE(out) << path;
    }
  }

  // Every folder listed and every file read whole through the mount `m`: the
  // files read right, and a line for each listing or file that is not.
  std::pair<std::size_t, std::string> check(const std::string& m) const {
    std::map<std::string, std::set<std::string>> want;  // folder: its names
    want[""];
    for (const std::string& d : folders_) want[d];
    auto add = [&](const std::string& p) {
      const auto slash = p.rfind('/');
      want[slash == std::string::npos ? "" : p.substr(0, slash)].insert(p.substr(slash + 1));
    };
    for (const std::string& d : folders_) add(d);
    for (const auto& f : files_) add(f.first);
    std::string faults;
    for (const auto& [folder, names] : want) {
      std::set<std::string> seen;
      DIR* dir = ::opendir((m + "/" + folder).c_str());
      int err = dir ? 0 : errno;
      while (dir) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
          err = errno;
          break;
        }
        seen.insert(e->d_name);
      }
      if (dir) ::closedir(dir);
      if (err) faults += "/" + folder + ": listing fails: " + std::strerror(err) + "\n";
      std::string missing;
      for (const std::string& n : names)
        if (!seen.count(n)) missing += " " + n;
      if (!missing.empty()) faults += "/" + folder + ": not listed:" + missing + "\n";
    }
    std::size_t right = 0;
    for (const auto& [path, data] : files_) {
      std::string got;
      int fd = ::open((m + "/" + path).c_str(), O_RDONLY);
      int err = fd < 0 ? errno : 0;
      char buf[65536];
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
          err = errno;
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (fd >= 0) ::close(fd);
      if (err)
        faults += path + ": " + std::strerror(err) + "\n";
      else if (got != data)
        faults += path + ": reads " + std::to_string(got.size()) + " bytes" +
                  (got.find_first_not_of('\0') == std::string::npos ? ", all zeros," : "") +
                  " not the " + std::to_string(data.size()) + " written\n";
      else
        ++right;
    }
    return {right, faults};
  }

 private:
  std::vector<std::string> folders_ = {"a", "b", "a/c"};
  std::map<std::string, std::string> files_;  // path in the mount: bytes
};

// A replaced disk: the server killed, its store emptied, and started again
// under its identity and address.
void replace_store(ServerSet& servers, std::size_t i) {
  servers.kill(i);
  for (const auto& e : std::filesystem::directory_iterator(servers.dir(i)))
    std::filesystem::remove_all(e.path());
  servers.restart(i);
}

// Every file listed and right through a fresh mount.
void expect_whole(const ServerSet& servers, const SmallTree& tree) {
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  auto [right, faults] = tree.check(mount.dir());
  EXPECT_EQ(faults, "") << right << " of " << tree.size() << " files right";
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// What the servers hold aged past the repairs' quiet hour, then the operator's
// walk through a fresh mount, which must read everything and leave every
// answering server with a full copy. (Nothing else reads through that mount:
// any read repairs.)
void repair(ServerSet& servers, const SmallTree& tree) {
  servers.control_all({{"age_stored_secs", 7200}});
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  ShellRun walk = sh("timeout 120 bash " + std::string(QUARLO_SOURCE_DIR) +
                     "/scripts/repair-walk.sh " + mount.dir());
  const std::string counts = "Walked 4 folders, " + std::to_string(tree.size()) + " files";
  EXPECT_TRUE(walk.status == 0 && walk.out.find(counts) != std::string::npos) << walk.out;
  // The repairs of the last reads finish after those reads answered.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

const struct RepairCase {
  const char* name;
  std::optional<std::size_t> down_while_made;  // then back and repaired
  std::vector<std::size_t> replaced;           // one at a time, each repaired
  std::size_t down_at_end;
} kRepairCases[] = {
    {"TwoStoresReplacedOneAtATime", std::nullopt, {3, 0}, 1},
    {"DownWhileFilesAreMadeThenAStoreReplaced", 2, {1}, 3},
};

void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.name;
}

class QuarlofuseRepair : public QuarlofuseMount,
                         public ::testing::WithParamInterface<RepairCase> {};

// Servers that missed the tree (down while it was made, or with a new empty
// store) get all of it back from the walk, so that one more server down
// later loses nothing.
TEST_P(QuarlofuseRepair, TheWalkRestoresEveryServer) {
  const RepairCase& c = GetParam();
  ServerSet servers(4);
  SmallTree tree;
  if (c.down_while_made) servers.kill(*c.down_while_made);
  {
    Mounted mount(servers);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    tree.make(mount.dir());
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  if (c.down_while_made) {
    SCOPED_TRACE("server " + std::to_string(*c.down_while_made) + " back");
    servers.restart(*c.down_while_made);
    repair(servers, tree);
  }
  for (std::size_t i : c.replaced) {
    SCOPED_TRACE("server " + std::to_string(i) + "'s store replaced");
    replace_store(servers, i);
    repair(servers, tree);
  }
  SCOPED_TRACE("server " + std::to_string(c.down_at_end) + " down");
  servers.kill(c.down_at_end);
  expect_whole(servers, tree);
}

INSTANTIATE_TEST_SUITE_P(Faults, QuarlofuseRepair, ::testing::ValuesIn(kRepairCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder whose mode changed while server 3 was down: once it is back and
// quiet, the operator's walk gives server 3 the folder's mode, as it does a
// file's.
TEST_F(QuarlofuseMount, TheWalkRepairsAFoldersOwnFields) {
  ServerSet servers(4);
  SmallTree tree;
  struct stat st {};
  {
    Mounted mount(servers);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    tree.make(mount.dir());
    servers.kill(3);
    ASSERT_EQ(::chmod((mount.dir() + "/a").c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::stat((mount.dir() + "/a").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  servers.restart(3);
  repair(servers, tree);
  auto held = raidtest::field_states(servers, 3, st.st_ino, "perms");
  const auto* perms = quarlofs::newest_value(held["perms"]);
  ASSERT_NE(perms, nullptr);
  EXPECT_EQ(*perms, (std::vector<uint8_t>{0x01, 0xC0}));
}

// Every entry under the mount `m` as one line: its path, type, permission bits
// and what it holds (a file's bytes as a hash and size, a link's target), in
// path order; unreadable entries say why.
std::string tree_lines(const std::string& m) {
  std::string out;
  std::error_code ec;
  std::map<std::string, std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(m, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string rel = path.substr(m.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      lines[rel] = rel + ": " + std::strerror(errno);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", st.st_mode & 07777);
    std::string l = rel + " " + mode;
    if (S_ISDIR(st.st_mode)) {
      l += " dir";
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      l += " -> " + (n < 0 ? std::string(std::strerror(errno)) : std::string(target, n));
    } else {
      std::ifstream in(path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof())
        l += " unreadable";
      else
        l += " " + std::to_string(data.size()) + " bytes " +
             std::to_string(std::hash<std::string>{}(data));
    }
    lines[rel] = l;
  }
  if (ec) out += "walk: " + ec.message() + "\n";
  for (const auto& [rel, l] : lines) out += l + "\n";
  return out;
}

// A tree with symbolic links and a hard link across folders goes through
// every kind of change while one server is down; that server back and walked,
// another's store replaced and walked, then a third down: every path reads as
// it did before the faults (contents, modes, link targets), and no removed or
// renamed-away name comes back.
TEST_F(QuarlofuseMount, TheWalkAfterChurnBringsBackExactlyTheTree) {
  ServerSet servers(4);
  auto in = [](const std::string& m, const std::string& script) {
    ShellRun r = sh("cd " + m + " && set -e && " + script);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
  };
  std::string want;
  {
    Mounted mount(servers);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    const std::string m = mount.dir();
    in(m,
       "mkdir -p a/c b e && head -c 20000 /dev/urandom > a/f0 && head -c 9000 /dev/urandom > a/f1 "
       "&& "
       "head -c 5000 /dev/urandom > b/moved && head -c 7000 /dev/urandom > a/c/cut && "
       "echo gone > b/gone && echo inside > e/x && echo old > a/c/over && "
       "ln a/f1 b/h && ln -s ../a/f0 b/s && ln -s /nowhere dangling && chmod 640 a/f0 && "
       "echo XXXX > a/same && ln a/same b/lsame && echo YYYY > b/same");
    servers.kill(2);
    in(m,
       "head -c 12345 /dev/urandom > a/c/over && truncate -s 3001 a/c/cut && "
       "mv b/moved a/c/moved && rm b/gone && rm e/x && rmdir e && chmod 700 a/c && "
       "echo new > b/new && mkdir d && head -c 4097 /dev/urandom > d/n && ln -s ../b/new d/l && "
       "chmod 604 b/new && rm dangling && "
       // A hard link's own name is no name in the link's folder.
       "! test -e b/f1 && rm b/same && ! test -e b/same && echo NEW > b/same && "
       "test \"$(cat a/same b/lsame b/same)\" = \"$(printf 'XXXX\\nXXXX\\nNEW')\"");
    want = tree_lines(m);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  ASSERT_EQ(want.find(": "), std::string::npos) << want;
  auto walk = [&] {
    servers.control_all({{"age_stored_secs", 7200}});
    Mounted mount(servers);
    ASSERT_TRUE(mount.wait_mounted()) << mount.log();
    ShellRun w = sh("timeout 120 bash " + std::string(QUARLO_SOURCE_DIR) +
                    "/scripts/repair-walk.sh " + mount.dir());
    EXPECT_EQ(w.status, 0) << w.out;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  };
  {
    SCOPED_TRACE("server 2 back and walked");
    servers.restart(2);
    walk();
  }
  {
    SCOPED_TRACE("server 0's store replaced and walked");
    replace_store(servers, 0);
    walk();
  }
  SCOPED_TRACE("server 1 down");
  servers.kill(1);
  Mounted mount(servers);
  ASSERT_TRUE(mount.wait_mounted()) << mount.log();
  EXPECT_EQ(tree_lines(mount.dir()), want);
  EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A test stuck past its limit fails with the stacks of its processes: here a
// child that sleeps stands for a quarlofuse that never ends.
TEST(HangReport, NamesTheStuckProcessesWithTheirStacks) {
  pid_t child = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::string report;
  auto stuck = [&] {
    ::testing::internal::CaptureStderr();
    {
      hangwatch::Watchdog w("the probe", std::chrono::seconds(1));
      int st = 0;
      // The report kills the processes the test started.
      EXPECT_EQ(::waitpid(child, &st, 0), child);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
    report = ::testing::internal::GetCapturedStderr();
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(stuck(), "the probe did not end within 1 s");
  EXPECT_NE(report.find(std::to_string(child) + " [S] sleep 600"), std::string::npos) << report;
  EXPECT_NE(report.find("---- gdb of " + std::to_string(child) + ": sleep 600"), std::string::npos)
      << report;
  // Frames of both: the child's sleep and this test waiting for it.
  EXPECT_NE(report.find("nanosleep"), std::string::npos) << report;
  EXPECT_NE(report.find("NamesTheStuckProcessesWithTheirStacks"), std::string::npos) << report;
  EXPECT_NE(report.find("tasks in uninterruptible sleep"), std::string::npos) << report;
}
