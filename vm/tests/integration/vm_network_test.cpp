// A VM's tap devices join br0 on start and leave it on teardown, with the real ip
// and bridge tools in a private network namespace.

#include <sched.h>

#include <gtest/gtest.h>

#include "guest.hpp"
#include "quarloshared/child.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"
#include "vm/launcher.hpp"
#include "vm/teardown.hpp"

using namespace vm;
using namespace vm::testing;
using quarloshared::Runtime;
namespace fs = std::filesystem;

namespace {

quarloshared::Output run(Runtime& rt, std::vector<std::string> argv) {
  quarloshared::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  return rt.block_on(quarloshared::run_output(std::move(cmd)));
}

}  // namespace

// Real ip and bridge in a private network namespace; Open vSwitch is a recording stand-in.
TEST(VmNetworkTest, TapsJoinBr0AndLeaveIt) {
  // Before any thread exists, so every worker and child shares the namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::path ovs_log = dir.path() / "ovs.log";
  std::ofstream(bin / "ovs-vsctl") << "#!/bin/sh\necho \"$@\" >> " << ovs_log.string() << "\n";
  fs::permissions(bin / "ovs-vsctl", fs::perms::owner_all);
  std::string path = bin.string() + ":" + ::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  Runtime rt(2);

  const std::string a = "na", b = "nb";
  ASSERT_TRUE(run(rt, {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"})
                  .status.success());
  for (auto tap : {vm_tap_name(a, 0), vm_tap_name(a, 1), vm_tap_name(b, 0)})
    ASSERT_TRUE(run(rt, {"ip", "tuntap", "add", tap, "mode", "tap"}).status.success());

  std::vector<VmNetwork> nets_a = {{"up0", "52:54:00:00:00:01", false},
                                   {"sw0", "52:54:00:00:00:02", true}};
  std::vector<VmNetwork> nets_b = {{"up0", "52:54:00:00:00:03", false}};
  rt.block_on(vm_attach_taps(nets_a, a));
  rt.block_on(vm_attach_taps(nets_b, b));
  std::string ports = run(rt, {"bridge", "link", "show", "master", "br0"}).out;
  for (const char* dev : {"up0", "vmnan0", "vmnbn0"})
    EXPECT_NE(ports.find(dev), std::string::npos) << ports;
  EXPECT_EQ(ports.find("vmnan1"), std::string::npos);
  EXPECT_NE(run(rt, {"ip", "-o", "link", "show", "vmnan1"}).out.find(",UP"), std::string::npos);
  EXPECT_EQ(testkit::slurp(ovs_log), "add-port sw0 vmnan1\n");

  // Another VM's tap is still on br0: the bridge and its ports stay.
  rt.block_on(vm_teardown(a, nets_a));
  EXPECT_FALSE(run(rt, {"ip", "link", "show", "vmnan0"}).status.success());
  EXPECT_EQ(testkit::slurp(ovs_log), "add-port sw0 vmnan1\ndel-port sw0 vmnan1\n");
  ports = run(rt, {"bridge", "link", "show", "master", "br0"}).out;
  EXPECT_NE(ports.find("up0"), std::string::npos) << ports;

  // The last VM tap leaves: the other ports are released and br0 goes.
  rt.block_on(vm_teardown(b, nets_b));
  EXPECT_FALSE(run(rt, {"ip", "link", "show", "br0"}).status.success());
  auto uplink = run(rt, {"ip", "-o", "link", "show", "up0"});
  EXPECT_TRUE(uplink.status.success());
  EXPECT_EQ(uplink.out.find("master"), std::string::npos) << uplink.out;

  // Tearing down again finds nothing and does not fail.
  rt.block_on(vm_teardown(b, nets_b));
}
