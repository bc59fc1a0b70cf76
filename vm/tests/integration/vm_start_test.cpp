// Starting VMs for real: QEMU's exact arguments, failed starts that leave nothing
// running, the appended output file and virtiofsd shares.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "guest.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/launcher.hpp"
#include "vm/qmp.hpp"
#include "vm/teardown.hpp"

using namespace vm;
using namespace vm::testing;
using quarloshared::Runtime;
namespace fs = std::filesystem;

namespace {

// The kernel ends every argument in /proc/PID/cmdline with a NUL byte, so splitting on NUL gives
// one element per argument and keeps an empty one as an empty string. The last NUL leaves nothing
// behind it, so no extra element appears. For a process that is gone the file does not open and
// the result is empty.
std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> out;
  std::string part;
  while (std::getline(in, part, '\0')) out.push_back(part);
  return out;
}

// Returns the text of the error that a start throws. If the start succeeds after all, the process
// is taken out of the Vm, killed and waited for, so that QEMU does not outlive the test, and
// "<started>" comes back to fail the caller's comparison.
std::string start_error(Runtime& rt, VmLaunch l, const std::string& name) {
  try {
    auto v = rt.block_on(Vm::start(std::move(l), name));
    auto p = std::move(v).into_process();
    p.kill();
    rt.block_on(p.wait());
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<started>";
}

// Turns the lookup's exception into a bool: an Error of this type counts as "not registered".
bool registered(Runtime& rt, const std::string& name) {
  try {
    rt.block_on(vm_qmp_lookup(name));
    return true;
  } catch (const vavizeduzi::Error&) {
    return false;
  }
}

// The unnamed ofstream is destroyed at the end of its statement, which closes the script before it
// is run; Linux refuses to execute a file that is still open for writing. The permissions add the
// execute bit that a new file lacks.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

// Every disk kind, an incoming migration and a log file in one real start.
TEST(VmStartTest, RealQemuGetsExactArgumentsAndRegistersQmp) {
  Runtime rt(2);
  TempDir dir;
  auto boot = write_boot_disk(dir.path() / "boot.raw");
  write_boot_disk(dir.path() / "second.raw");
  write_boot_disk(dir.path() / "cd.iso");
  // The first disk has to be real qcow2, because QEMU is told the format by name and would reject
  // raw data under that driver.
  auto conv = rt.block_on(quarloshared::run_output(
      quarloshared::Command("qemu-img", {"convert", "-f", "raw", "-O", "qcow2", boot.string(),
                                         (dir.path() / "guest.qcow2").string()})));
  ASSERT_TRUE(conv.status.success()) << conv.err;

  std::string name = short_name();
  // Puts an ordinary file where the QMP socket belongs. The start has to get past it, and the
  // lookup and query below show that a live socket took its place.
  std::ofstream(vm_qmp_socket_path(name)) << "stale";
  uint16_t port;
  {
    // Port 0 makes the kernel pick a free port. The acceptor closes at the end of this block, so
    // the number is free again when QEMU listens on it.
    asio::ip::tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  VmLaunch l = VmLaunch::make(1, 1);
  // The test does not create run/sub, so the check for vm.out below also covers the making of the
  // directory.
  l.with_run_dir((dir.path() / "run" / "sub").string());
  l.log_file = "vm.out";
  l.add_disk("virtio", (dir.path() / "guest.qcow2").string())
      .add_disk("nvme", (dir.path() / "second.raw").string())
      .add_disk("cdrom", (dir.path() / "cd.iso").string())
      .with_incoming(fmt::format("tcp:127.0.0.1:{}", port));
  // Element 0 is the program name, as in argv, and the launcher's arguments follow. The comparison
  // therefore proves that they reach QEMU unchanged and in order.
  std::vector<std::string> want = {"qemu-system-x86_64"};
  for (auto& a : vm_qemu_args(l, name, {})) want.push_back(a);

  Vm v = rt.block_on(Vm::start(l, name));
  quarloshared::Child qemu = std::move(v).into_process();
  EXPECT_EQ(cmdline_of(qemu.pid()), want);
  // KVM where the host has it, TCG where not: the same on both ends of a migration.
  EXPECT_EQ(want[1] == "-enable-kvm", have_kvm());
  EXPECT_TRUE(fs::exists(dir.path() / "run" / "sub" / "vm.out"));

  // Finding the name shows that the start registered the connection, and the query then makes a
  // round trip to the running QEMU over it.
  Qmp q = rt.block_on(vm_qmp_lookup(name));
  EXPECT_NE(rt.block_on(q.query_migrate()).state, MigrationStatus::State::Failed);

  // Teardown must take the name out of the table. The test still owns the child, so it kills it
  // and then waits to reap it.
  rt.block_on(vm_teardown(name, {}));
  EXPECT_FALSE(registered(rt, name));
  qemu.kill();
  rt.block_on(qemu.wait());
  fs::remove(vm_qmp_socket_path(name));
}

TEST(VmStartTest, QemuExitingAtOnceReportsStatusAndStderr) {
  Runtime rt(2);
  TempDir dir;
  std::string name = short_name();
  VmLaunch l = VmLaunch::make(1, 1);
  l.with_run_dir(dir.path().string());
  // The file does not exist, so real QEMU starts, complains on stderr and exits with status 1;
  // both must show up in the error.
  l.add_disk("virtio", (dir.path() / "missing.qcow2").string());
  std::string msg = start_error(rt, l, name);
  EXPECT_NE(msg.find("(QEMU exited with exit status: 1)\nQEMU stderr:\n"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("missing.qcow2"), std::string::npos) << msg;
  EXPECT_FALSE(registered(rt, name));

  VmLaunch bad = VmLaunch::make(1, 1);
  // The comma fails the path check. The whole message is compared, so there is no QEMU status or
  // stderr after it.
  bad.add_disk("virtio", "/img/a,format=raw");
  EXPECT_EQ(
      start_error(rt, bad, name),
      "invalid drive path '/img/a,format=raw': path contains ',' which could inject QEMU options");
}

// A QEMU that runs but never answers must not outlive the failed start.
TEST(VmStartTest, FailedStartKillsAndReapsWhatItSpawned) {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The shell writes its own pid, and exec then turns that same process into sleep, so the
  // recorded pid is the one the launcher spawned.
  write_script(bin / "qemu-system-x86_64",
               fmt::format("echo $$ > {}\necho booting >&2\nexec sleep 600\n",
                           (dir.path() / "pid").string()));
  // Putting the directory first in PATH makes the script win over an installed QEMU of the same
  // name.
  std::string path = bin.string() + ":" + ::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  Runtime rt(2);
  std::string name = short_name();
  VmLaunch l = VmLaunch::make(1, 1);
  l.with_run_dir(dir.path().string());
  std::string msg = start_error(rt, l, name);
  // The script was still running when the start gave up, so there is no exit status to report, but
  // its stderr is quoted all the same.
  EXPECT_EQ(msg.find("QEMU exited"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nQEMU stderr:\nbooting"), std::string::npos) << msg;
  std::string pid;
  std::ifstream(dir.path() / "pid") >> pid;
  ASSERT_FALSE(pid.empty());
  // A killed process that nobody waited for keeps its /proc entry as a zombie, so a missing entry
  // proves both the kill and the wait.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "QEMU left running or unreaped";
  EXPECT_FALSE(registered(rt, name));
}

// A start adds to the VM's output file, so a restart keeps what the last run
// wrote. (QEMU itself truncates its "-D" log when it opens it: a stand-in that
// only writes its standard output shows the launcher's part.)
TEST(VmStartTest, OutputFileIsAppendedByEveryStart) {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  write_script(bin / "qemu-system-x86_64", "echo started\nexit 3\n");
  std::string path = bin.string() + ":" + ::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  Runtime rt(2);
  std::ofstream(dir.path() / "vm.out") << "last run\n";
  VmLaunch l = VmLaunch::make(1, 1);
  l.with_run_dir(dir.path().string());
  l.log_file = "vm.out";
  // Status 3 in the message shows that the script itself ran and had ended before the output file
  // is read.
  EXPECT_NE(start_error(rt, l, short_name()).find("(QEMU exited with exit status: 3)"),
            std::string::npos);
  std::ifstream in(dir.path() / "vm.out");
  std::stringstream text;
  text << in.rdbuf();
  // A start that truncated the file would leave just "started".
  EXPECT_EQ(text.str(), "last run\nstarted\n");
}

// A share runs the host's virtiofsd in its own argument form, and QEMU gets its socket.
TEST(VmStartTest, ShareStartsVirtiofsd) {
  Runtime rt(2);
  TempDir dir;
  auto boot = write_boot_disk(dir.path() / "boot.raw");
  fs::create_directories(dir.path() / "shared");
  std::string name = short_name();
  VmLaunch l = VmLaunch::make(1, 1);
  l.with_run_dir(dir.path().string());
  l.add_disk("virtio", boot.string());
  l.shares = {{(dir.path() / "shared").string(), "tag0"}};
  ASSERT_TRUE(fs::exists(l.virtiofsd.path)) << l.virtiofsd.path << " missing: run scripts/deps.sh";
  // The number in the socket name is the share's index, 0 for the first.
  std::string sock = fmt::format("/tmp/virtiofsd-{}-0.sock", name);
  std::vector<std::string> want = {"qemu-system-x86_64"};
  for (auto& a : vm_qemu_args(l, name, {sock})) want.push_back(a);
  std::vector<std::string> want_vfs = {l.virtiofsd.path};
  for (auto& a : vm_virtiofsd_args(l.virtiofsd, sock, l.shares[0].host_dir)) want_vfs.push_back(a);

  Vm v = rt.block_on(Vm::start(l, name));
  ASSERT_EQ(v.virtiofsd_processes.size(), 1u);
  EXPECT_EQ(v.virtiofsd_processes[0].socket_path, sock);
  EXPECT_EQ(cmdline_of(v.virtiofsd_processes[0].process.pid()), want_vfs);
  EXPECT_EQ(cmdline_of(v.process.pid()), want);

  // QEMU is stopped before the virtiofsd processes that serve it. The sockets are removed by hand
  // because they lie outside the temporary directory.
  rt.block_on(vm_teardown(name, {}));
  v.process.kill();
  rt.block_on(v.process.wait());
  for (auto& p : v.virtiofsd_processes) {
    p.process.kill();
    rt.block_on(p.process.wait());
  }
  fs::remove(vm_qmp_socket_path(name));
  fs::remove(sock);
}
