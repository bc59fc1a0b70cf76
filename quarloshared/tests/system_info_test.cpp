// The system snapshot from fixture trees (uptime, load, memory, disks, processor),
// a stalled FUSE mount left out, and this machine against independent reads.

#include "quarloshared/system_info.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "quarloshared/small_file.hpp"
#include "testkit/shell.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

namespace d = system_info_detail;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Checks the system snapshot at three levels. The parsing functions get plain text,
// SystemInfo::gather gets a fixture tree that put() fills below a temporary root, and a last test
// compares the real machine with other sources. The gather tests replace the root, the disk list
// and the host name program through SnapshotSources, so their results do not depend on the
// machine. Tests that need a host name or mounts of their own work in a separate process inside a
// new namespace, which leaves the machine's own settings alone.
void put(const TempDir& t, const std::string& abs, const std::string& content) {
  fs::path p = t.path().string() + abs;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A fixture tree with the three files the snapshot cannot do without.
void minimal_proc(const TempDir& t) {
  // 100 seconds give the "0d 0h 1m" that the fallback test expects.
  put(t, "/proc/uptime", "100.0 50.0\n");
  put(t, "/proc/loadavg", "0.00 0.01 0.05 1/100 42\n");
  put(t, "/proc/meminfo", "MemTotal: 4 kB\n");
}

TEST(SystemInfo, UptimeAndLoadTexts) {
  // 90061.5 seconds are 86400 + 3600 + 60 and a rest below a minute, which is dropped. Negative,
  // unreadable and NaN input counts as 0, while infinity fills the day count up to the largest
  // 64-bit value and leaves hours and minutes at 0.
  const std::pair<const char*, const char*> uptimes[] = {
      {"90061.5 1234.0\n", "1d 1h 1m"},
      {"59.9 1.0", "0d 0h 0m"},
      {"", "0d 0h 0m"},
      {"abc 1", "0d 0h 0m"},
      {"-86400", "0d 0h 0m"},
      {"nan", "0d 0h 0m"},
      {"inf", "18446744073709551615d 0h 0m"},
  };
  for (auto [text, want] : uptimes) EXPECT_EQ(d::uptime_text(text), want) << text;
  EXPECT_EQ(d::load_values("0.52 0.58 0.59 1/467 12345\n"),
            (std::vector<double>{0.52, 0.58, 0.59}));
  // Only the first three fields are looked at: the x is dropped, and the 9 behind them does not
  // move up to replace it.
  EXPECT_EQ(d::load_values("0.5 x 0.7 9"), (std::vector<double>{0.5, 0.7}));
  EXPECT_EQ(d::load_values(""), std::vector<double>{});
}

TEST(SystemInfo, MemoryFromMeminfo) {
  struct Case {
    const char* text;
    SystemMemory want;
  };
  // The expected values are total, used, fs_cache, free_excl_cache and swap_used in bytes. In the
  // second case used is 100 - 10 - 5 - 20 = 65 kB, or 66560, the cache is Buffers plus Cached, 25
  // kB, and swap is 50 - 30 = 20 kB. In the last case the step from kB to bytes stops at the
  // 64-bit limit.
  const Case cases[] = {
      {"MemTotal: 2 kB\n", {2048, 2048, 0, 0, 0}},
      {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\nSwapTotal: 50 "
       "kB\nSwapFree: 30 kB\n",
       {102400, 66560, 25600, 10240, 20480}},
      // Subtractions saturate at 0 instead of wrapping.
      {"MemTotal: 10 kB\nMemFree: 20 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n",
       {10240, 0, 0, 20480, 0}},
      // Two colons: skipped; a later duplicate wins; a non-number counts as 0.
      {"MemTotal: 1 kB\nMemTotal: 3 kB\nMemFree: a:b\nBuffers: x\nCached:\n",
       {3072, 3072, 0, 0, 0}},
      {"MemTotal: 18446744073709551615 kB\n", {UINT64_MAX, UINT64_MAX, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = d::memory_of(c.text);
    EXPECT_EQ(m.serialize(), c.want.serialize()) << c.text;
  }
}

TEST(SystemInfo, DisksMatchMountsSkipPseudoPathsAndSort) {
  // Besides ordinary mounts the table has a line ending in a carriage return, one with a single
  // field, which is skipped, and /home twice, which gives two entries. Paths that begin with /run,
  // /sys or /dev do not appear in the result, and that includes /devdata.
  const std::string mounts =
      "/dev/sdb1 /home ext4 rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\r\n"
      "tmpfs /run/user/1000 tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sdc /devdata ext4 rw 0 0\n"
      "/dev/sda2 /boot ext4 rw 0 0\n"
      "/dev/sdd /empty ext4 rw 0 0\n"
      "lonely\n"
      "/dev/sdb1 /home ext4 rw 0 0\n";
  // Each disk is mount, total and available size. /empty has a total of 0, so no percentage can be
  // worked out and it is left out.
  std::vector<MountedDisk> disks = {{"/", 100, 25},   {"/boot", 1000, 999},
                                    {"/home", 4, 4},  {"/devdata", 10, 5},
                                    {"/empty", 0, 0}, {"/run/user/1000", 10, 1}};
  auto got = d::disks_of(mounts, disks);
  std::vector<std::string> flat;
  for (auto& x : got) flat.push_back(x.serialize().dump());
  // The order is by mount, not that of the mount table. Percentages are rounded down: 999 of 1000
  // gives 99.
  EXPECT_EQ(flat, (std::vector<std::string>{R"({"free_percent":25,"mount":"/"})",
                                            R"({"free_percent":99,"mount":"/boot"})",
                                            R"({"free_percent":100,"mount":"/home"})",
                                            R"({"free_percent":100,"mount":"/home"})"}));
  // Huge sizes do not overflow the percentage.
  auto big = d::disks_of("x / ext4\n", {{"/", UINT64_MAX, UINT64_MAX / 2}});
  ASSERT_EQ(big.size(), 1u);
  // Half of the odd maximum is rounded down, so the share is just below 50 % and comes out as 49.
  EXPECT_EQ(big[0].free_percent, 49u);
}

TEST(SystemInfo, ProcessorSample) {
  // The pair is total and idle time. The first eight fields are summed, 1 to 8 giving 36, and the
  // ninth and tenth are not. Idle is the fourth plus the fifth, 4 + 5 = 9.
  EXPECT_EQ(d::stat_cpu_of("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1\n"),
            (std::pair<uint64_t, uint64_t>{36, 9}));
  EXPECT_EQ(d::stat_cpu_of("whatever 10 x 20"), (std::pair<uint64_t, uint64_t>{30, 0}));
  // Two equal samples give 0 instead of a division by zero, and so does a total that went
  // backwards in the next line.
  EXPECT_EQ(d::cpu_load_of({100, 50}, {100, 50}), 0.0);
  EXPECT_EQ(d::cpu_load_of({100, 50}, {90, 50}), 0.0);
  // The total grew by 100 and idle by 25, so 75 of 100 units were busy.
  EXPECT_DOUBLE_EQ(d::cpu_load_of({100, 50}, {200, 75}), 75.0);
  EXPECT_DOUBLE_EQ(d::cpu_load_of({100, 50}, {200, 10}), 100.0);  // idle went back: counted as 0
}

TEST(SystemInfo, GatherFromAFixtureTreeWaitsForTheClock) {
  TempDir t;
  put(t, "/proc/uptime", "90061.5 1.0\n");
  put(t, "/proc/loadavg", "0.52 0.58 0.59 1/467 12345\n");
  put(t, "/proc/meminfo", "MemTotal: 2 kB\n");
  put(t, "/proc/mounts", "/dev/sda2 /boot ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  put(t, "/proc/cpuinfo", "processor : 0\nmodel name\t: Test CPU @ 2GHz\n");
  put(t, "/proc/version", "Linux version 6.1.0 (gcc)\nsecond line\n");
  put(t, "/proc/stat", "cpu  100 0 0 100 0 0 0 0\n");
  put(t, "/etc/hostname", "  node-a\n");
  // The four interfaces with a speed file and wg0 without one cover the rules: lo and names with a
  // dot are left out, -1 is passed on as it stands, and a missing file gives "unknown".
  put(t, "/sys/class/net/eth0/speed", "1000\n");
  put(t, "/sys/class/net/br-lan/speed", "-1\n");
  put(t, "/sys/class/net/lo/speed", "0\n");
  put(t, "/sys/class/net/eth0.100/speed", "10\n");
  put(t, "/sys/class/net/bond0.5/speed", "10\n");
  fs::create_directories(t.path() / "sys/class/net/wg0");

  SnapshotSources src;
  src.root = t.path().string();
  src.disks = [] { return std::vector<MountedDisk>{{"/", 100, 42}, {"/boot", 1000, 500}}; };
  vavizeduzi::ManualClock mc;
  // The clock is installed before the other thread starts, so that the pause between the two
  // processor samples is registered with it.
  vavizeduzi::ScopedClock installed(mc);
  auto fut = std::async(std::launch::async, [&] { return SystemInfo::gather(src); });
  // The sample's pause waits on the clock, not on the machine's time.
  while (mc.pending() == 0) std::this_thread::sleep_for(1ms);
  // 50 ms of real time pass without a result, which shows that gather still waits for the manual
  // clock.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  // The second sample must be in place before the clock moves. Total goes from 200 to 300 and idle
  // from 100 to 150, which gives the load of 50.0 expected below.
  put(t, "/proc/stat", "cpu  150 0 0 150 0 0 0 0\n");
  mc.advance(200ms);
  SystemInfo info = fut.get();

  auto j = info.to_json();
  // Interfaces are compared as a set and then removed from the document, because the order in
  // which a directory lists its entries is not fixed.
  std::set<std::string> nets;
  for (auto& n : j["networks"]) nets.insert(n.dump());
  j.erase("networks");
  EXPECT_EQ(nets, (std::set<std::string>{R"({"iface":"br-lan","speed":"-1Mbps"})",
                                         R"({"iface":"eth0","speed":"1000Mbps"})",
                                         R"({"iface":"wg0","speed":"unknown"})"}));
  // The raw strings need the delimiter j, since the kernel text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(
      j.dump(),
      R"j({"cpu_load":50.0,"cpu_model":"Test CPU @ 2GHz","disks":[{"free_percent":42,"mount":"/"},)j"
      R"j({"free_percent":50,"mount":"/boot"}],"hostname":"node-a","kernel":"Linux version 6.1.0 (gcc)",)j"
      R"j("load":[0.52,0.58,0.59],"memory":{"free_excl_cache":0,"fs_cache":0,"swap_used":0,"total":2048,)j"
      R"j("used":2048},"uptime":"1d 1h 1m"})j");
}

TEST(SystemInfo, RequiredFilesFailTheSnapshotOthersFallBack) {
  // Each round starts from a complete tree and removes one file, so the error can come from that
  // file alone.
  for (const char* required : {"/proc/uptime", "/proc/loadavg", "/proc/meminfo"}) {
    TempDir t;
    minimal_proc(t);
    fs::remove(t.path().string() + required);
    SnapshotSources src{t.path().string(), [] { return std::vector<MountedDisk>{}; },
                        "no-such-program-xyz"};
    try {
      SystemInfo::gather(src);
      ADD_FAILURE() << required;
    } catch (const vavizeduzi::Error& e) {
      EXPECT_EQ(e.text(), "No such file or directory (os error 2)") << required;
    }
  }
  TempDir t;
  minimal_proc(t);
  put(t, "/proc/version", "");
  // The first model name line decides: it has no colon, so the result is "Unknown CPU" and the
  // later, well-formed line is not used.
  put(t, "/proc/cpuinfo", "model name without colon\nmodel name : later\n");
  // A FIFO where a file should be: neither a hang nor a read.
  ASSERT_EQ(::mkfifo((t.path().string() + "/proc/stat").c_str(), 0600), 0);
  SnapshotSources src{t.path().string(), [] { return std::vector<MountedDisk>{}; },
                      "no-such-program-xyz"};
  auto info = SystemInfo::gather(src);
  EXPECT_EQ(info.cpu_model, "Unknown CPU");
  EXPECT_EQ(info.kernel, "unknown");
  // With no /etc/hostname in the tree and a program that cannot be started, neither source of the
  // name is left.
  EXPECT_EQ(info.hostname, "unknown");
  EXPECT_TRUE(info.disks.empty());  // no /proc/mounts
  EXPECT_TRUE(info.networks.empty());
  // Without readable processor samples the load is 0 and the snapshot still succeeds.
  EXPECT_EQ(info.cpu_load, 0.0);
  EXPECT_EQ(info.uptime, "0d 0h 1m");

  // One byte above the limit is refused as a whole, not cut short, and meminfo is required, so the
  // snapshot fails.
  put(t, "/proc/meminfo", std::string(kProcFileCap + 1, 'x'));
  try {
    SystemInfo::gather(src);
    ADD_FAILURE() << "oversized meminfo was read";
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "file larger than 4194304 bytes");
  }
}

// The host name of the `hostname` program when /etc/hostname is missing, in a
// UTS namespace of its own.
TEST(SystemInfo, HostnameProgramInAPrivateNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace needs root";
  TempDir t;
  minimal_proc(t);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The new namespace is entered in a child, so the changed host name stays there; the answer has
  // to come back through a pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Stays as the answer when the namespace or the name could not be set, so a failed setup can
    // be told from a wrong host name.
    std::string out = "!setup";
    if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname("snap-host-7", 11) == 0) {
      SnapshotSources src{t.path().string(), [] { return std::vector<MountedDisk>{}; }, "hostname"};
      out = SystemInfo::gather(src).hostname;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "snap-host-7");
}

// mounted_disks with a FUSE mount whose server is stopped: the statvfs that
// would hang is given up, the mount left out, and asked again only once the
// first call has come back. Runs in a fresh process (the mount namespace
// applies to the thread that enters it).
void stalled_fuse_mount_is_left_out() {
  // Leaves with _exit, so no exit handlers run in this process; the message on stderr tells which
  // step failed.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  // A new mount namespace may still share mount events with the old one. Making the tree private
  // keeps the mounts made here out of the machine's own table.
  if (::system("mount --make-rprivate /") != 0) fail("make-rprivate");
  TempDir t;
  std::string mp = (t.path() / "mnt").string();
  fs::create_directories(mp);
  std::string prog = std::string(QUARLO_BUILD_DIR) + "/testbin/quarlo-test-fuse";
  // The server is started with -f and exec keeps the process id, so the signals below go to the
  // process started here.
  pid_t fuse = ::fork();
  if (fuse == 0) {
    ::execl(prog.c_str(), prog.c_str(), "-f", mp.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto listed = [&] {
    for (auto& d : mounted_disks()) {
      if (d.mount == mp) return true;
    }
    return false;
  };
  bool up = testkit::eventually(
      [&] {
        // The blanks around the path make it match a whole field, not the beginning of a longer
        // path.
        return read_small_file("/proc/self/mounts", kProcFileCap).find(" " + mp + " ") !=
               std::string::npos;
      },
      5s, 10ms);
  if (!up) fail("fuse mount did not appear");
  // The live mount has to be listed first, otherwise its absence later would prove nothing.
  if (!listed()) fail("live fuse mount not listed");
  ::kill(fuse, SIGSTOP);
  // Each of the server's threads stops only when it next runs: one already
  // at work could still answer the next request.
  auto stopped = [&] {
    std::error_code ec;
    bool all = true;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(fuse) + "/task", ec)) {
      // The state letter follows the program name, which stands in parentheses and may itself
      // contain one, hence the search from the end. In "42 (x) T" the last parenthesis is at 5 and
      // the state at 7.
      const std::string stat = read_small_file((task.path() / "stat").string(), kProcFileCap);
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
        all = false;
    }
    // A task directory that could not be listed counts as not stopped.
    return !ec && all;
  };
  bool halted = testkit::eventually(stopped, 2s, 1ms);
  if (!halted) fail("fuse server did not stop");
  auto start = std::chrono::steady_clock::now();
  // The results are kept and judged after the server is killed and the mount removed, so a failed
  // check does not leave them behind.
  bool first = listed();
  auto took = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  bool second = listed();
  auto again = std::chrono::steady_clock::now() - start;
  ::kill(fuse, SIGCONT);
  ::kill(fuse, SIGKILL);
  ::waitpid(fuse, nullptr, 0);
  (void)!::system(("umount -l " + mp).c_str());
  if (first || second) fail("stalled mount listed");
  if (took > 3s) fail("first call waited too long");
  // The second call must return at once, since the first request for this mount is still
  // unanswered and must not be followed by another.
  if (again > 100ms) fail("second call asked the stalled mount again");
  ::_exit(0);
}

TEST(SystemInfo, StalledFuseMountIsLeftOutWithoutHanging) {
  if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts need root";
  ASSERT_TRUE(fs::exists(std::string(QUARLO_BUILD_DIR) + "/testbin/quarlo-test-fuse"))
      << "build the quarlo-test-fuse fixture first";
  // In this style the child starts the test program anew, so it does not inherit a process that
  // already had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stalled_fuse_mount_is_left_out(), ::testing::ExitedWithCode(0), "");
}

TEST(SystemInfo, ThisMachineAgreesWithIndependentReads) {
  auto info = SystemInfo::gather();

  std::string host = testkit::command_output("hostname");
  while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
  std::string etc;
  try {
    etc = read_small_file("/etc/hostname", 4096);
  } catch (const vavizeduzi::Error&) {
  }
  // The two names are compared only when /etc/hostname is missing or empty, because the file may
  // differ from the name the kernel currently has.
  if (etc.empty()) {
    EXPECT_EQ(info.hostname, host);
  }

  std::set<std::string> ip_names;
  std::string links = testkit::command_output("ip -o link");
  size_t at = 0;
  while (at < links.size()) {
    size_t nl = links.find('\n', at);
    std::string line = links.substr(at, nl - at);
    at = nl == std::string::npos ? links.size() : nl + 1;
    auto a = line.find(": ");
    if (a == std::string::npos) continue;
    // From "2: eth0@if5: <UP>" this takes what stands between the first two colons, "eth0@if5";
    // the next line cuts it at the @.
    std::string name = line.substr(a + 2, line.find(':', a + 2) - a - 2);
    if (auto x = name.find('@'); x != std::string::npos) name.resize(x);
    // Applies the snapshot's own rule, without lo and names with a dot, so that the two sets can
    // be equal.
    if (name != "lo" && name.find('.') == std::string::npos) ip_names.insert(name);
  }
  std::set<std::string> ours;
  for (auto& n : info.networks) ours.insert(n.iface);
  EXPECT_EQ(ours, ip_names);

  ASSERT_FALSE(info.disks.empty());
  bool has_root = false;
  for (auto& disk : info.disks) {
    has_root |= disk.mount == "/";
    struct statvfs sv {};
    std::string path = disk.mount;
    if (path.find('\\') != std::string::npos) continue;  // escaped in /proc/mounts
    ASSERT_EQ(::statvfs(path.c_str(), &sv), 0) << path;
    if (sv.f_blocks == 0) continue;
    long expect = static_cast<long>(sv.f_bavail * 100 / sv.f_blocks);
    // One point of difference is allowed, because free space may change between the snapshot and
    // this read.
    EXPECT_NEAR(static_cast<long>(disk.free_percent), expect, 1) << path;
  }
  EXPECT_TRUE(has_root);
  EXPECT_EQ(info.memory.total, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  utsname u{};
  ::uname(&u);
  // The snapshot's kernel text is a whole version line, so the release from uname only has to
  // occur in it.
  EXPECT_NE(info.kernel.find(u.release), std::string::npos) << info.kernel;
  EXPECT_GE(info.cpu_load, 0.0);
  EXPECT_LE(info.cpu_load, 100.0);
  EXPECT_EQ(info.load.size(), 3u);
}

}  // namespace
}  // namespace quarloshared
