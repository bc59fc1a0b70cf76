// The launch records' QEMU and virtiofsd argument lists and the disk format and
// path checks, without starting anything.

#include "vm/launcher.hpp"

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

using namespace vm;
using Args = std::vector<std::string>;

namespace {

// The fixed arguments of a VM named "n1" with 2 CPUs and 3 GiB, output under /run/d.
Args fixed(bool kvm, const std::string& log = "/run/d/qemu-n1.log") {
  // The order matters, since whole lists are compared. "-enable-kvm" comes first when present. The
  // log path follows the run directory, while the QMP socket stays in /tmp whatever that directory
  // is.
  Args a;
  if (kvm) a.push_back("-enable-kvm");
  Args rest = {"-cpu",     "kvm64",
               "-smp",     "2",
               "-m",       "3G",
               "-vga",     "virtio",
               "-display", "none",
               "-rtc",     "clock=host",
               "-global",  "kvm-pit.lost_tick_policy=delay",
               "-D",       log,
               "-d",       "guest_errors",
               "-qmp",     "unix:/tmp/qemu-n1.sock,server,nowait"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Takes the first list by value, so the result is a new list with b's arguments after a's.
Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets enable_kvm by hand because make() takes it from the host, and the expected lists would
// otherwise differ between machines.
VmLaunch base(bool kvm) {
  VmLaunch l = VmLaunch::make(2, 3);
  l.with_run_dir("/run/d");
  l.enable_kvm = kvm;
  return l;
}

}  // namespace

TEST(VmLaunchTest, ArgumentListsPerLaunch) {
  struct Case {
    std::string what;
    VmLaunch launch;
    Args want;
  };
  std::vector<Case> cases;
  // With no networks the list must still say "-nic none", since QEMU adds a default network card
  // when told nothing.
  cases.push_back({"no kvm starts with -cpu, no network at all", base(false),
                   cat(fixed(false), {"-nic", "none"})});
  cases.push_back({"kvm first", base(true), cat(fixed(true), {"-nic", "none"})});
  {
    VmLaunch l = base(false);
    // The interface name matches in mixed case. A disk becomes two stacked nodes: file0 opens the
    // path, drive0 reads qcow2 through file0, and the device is attached to drive0.
    l.add_disk("VirtIO", "/img/a.qcow2");
    cases.push_back(
        {"virtio qcow2", l,
         cat(fixed(false), {"-blockdev", "driver=file,filename=/img/a.qcow2,node-name=file0",
                            "-blockdev", "driver=qcow2,file=file0,node-name=drive0", "-device",
                            "virtio-blk-pci,drive=drive0", "-nic", "none"})});
  }
  {
    VmLaunch l = base(false);
    // Numbers follow the position in the disk list, and the CD takes 0 although it has no node of
    // its own. The virtio disk thus gets file1 and drive1, and the nvme disk gets drive2 and the
    // serial nvme2.
    l.add_disk("ISO", "/img/boot.iso")
        .add_disk("virtio", "/img/b.raw")
        .add_disk("nvme", "/img/c.vmdk");
    cases.push_back(
        {"cdrom then virtio then nvme", l,
         cat(fixed(false),
             {"-cdrom", "/img/boot.iso", "-boot", "d", "-blockdev",
              "driver=file,filename=/img/b.raw,node-name=file1", "-blockdev",
              "driver=raw,file=file1,node-name=drive1", "-device", "virtio-blk-pci,drive=drive1",
              "-blockdev", "driver=file,filename=/img/c.vmdk,node-name=file2", "-blockdev",
              "driver=vmdk,file=file2,node-name=drive2", "-device",
              "nvme,drive=drive2,serial=nvme2", "-nic", "none"})});
  }
  {
    VmLaunch l = base(true);
    // A relative log file is joined to the run directory: "vm.out" becomes /run/d/vm.out.
    l.log_file = "vm.out";
    l.with_incoming("tcp:0:4444");
    cases.push_back(
        {"incoming, log file", l,
         cat(fixed(true, "/run/d/vm.out"), {"-nic", "none", "-incoming", "tcp:0:4444"})});
  }
  {
    VmLaunch l = base(false);
    // An absolute log path is used as it stands. With both incoming fields set, a single
    // "-incoming" appears and the file form takes it.
    l.log_file = "/var/log/abs.out";
    l.incoming = "tcp:0:1";
    l.incoming_file = "/m/state";
    cases.push_back(
        {"absolute log, file wins", l,
         cat(fixed(false, "/var/log/abs.out"), {"-nic", "none", "-incoming", "file:/m/state"})});
  }
  {
    VmLaunch l = base(false);
    // A vhost-user device works on guest memory from another process, so shares bring in a shared
    // memory backend whose 3G equals the VM's own size. Share 0 pairs with socket 0 and share 1
    // with socket 1.
    l.shares = {{"/srv/a", "ta"}, {"/srv/b", "tb"}};
    // The names eth9 and sw0 and the flag leave no trace in the arguments. The tap name is built
    // from the VM name and the index, vmn1n0 and vmn1n1, and these entries replace "-nic none".
    l.networks = {{"eth9", "52:54:00:00:00:01", false}, {"sw0", "52:54:00:00:00:02", true}};
    l.vsock_cid = 7;
    cases.push_back({"shares, networks, vsock", l,
                     cat(fixed(false),
                         {"-object",  "memory-backend-memfd,id=mem,size=3G,share=on",
                          "-numa",    "node,memdev=mem",
                          "-chardev", "socket,id=vfsd0,path=/tmp/virtiofsd-n1-0.sock",
                          "-device",  "vhost-user-fs-pci,chardev=vfsd0,tag=ta",
                          "-chardev", "socket,id=vfsd1,path=/tmp/virtiofsd-n1-1.sock",
                          "-device",  "vhost-user-fs-pci,chardev=vfsd1,tag=tb",
                          "-netdev",  "tap,id=net0,ifname=vmn1n0,script=no,downscript=no,vhost=on",
                          "-device",  "virtio-net-pci,netdev=net0,mac=52:54:00:00:00:01",
                          "-netdev",  "tap,id=net1,ifname=vmn1n1,script=no,downscript=no,vhost=on",
                          "-device",  "virtio-net-pci,netdev=net1,mac=52:54:00:00:00:02",
                          "-device",  "vhost-vsock-pci,guest-cid=7"})});
  }
  for (const auto& c : cases) {
    // Both sockets are passed for launches without shares too, and must then add nothing.
    std::vector<std::string> socks = {"/tmp/virtiofsd-n1-0.sock", "/tmp/virtiofsd-n1-1.sock"};
    EXPECT_EQ(vm_qemu_args(c.launch, "n1", socks), c.want) << c.what;
  }
}

TEST(VmLaunchTest, DefaultsAndDiskInterfaces) {
  VmLaunch l = VmLaunch::make(4, 1);
  EXPECT_EQ(l.cpu, "kvm64");
  EXPECT_EQ(l.run_dir, "/tmp");
  // Compared with the host's own answer, so the test holds with or without KVM.
  EXPECT_EQ(l.enable_kvm, vm_kvm_available());
  // Case does not matter, "iso" means the same as "cdrom", and an unknown name such as "scsi"
  // falls back to Virtio instead of failing.
  l.add_disk("NVMe", "a").add_disk("cdrom", "b").add_disk("iso", "c").add_disk("scsi", "d");
  std::vector<VmDiskInterface> got;
  for (const auto& d : l.disks) got.push_back(d.interface);
  EXPECT_EQ(got, (std::vector{VmDiskInterface::Nvme, VmDiskInterface::Cdrom, VmDiskInterface::Cdrom,
                              VmDiskInterface::Virtio}));
}

TEST(VmDiskTest, FormatsAndPathChecks) {
  // The format comes from the last extension of the file name alone, and anything unrecognised is
  // raw. "x.tar.qcow2" is qcow2, but "/a.qcow2/disk" has its dot in the directory and "/a/.qcow2"
  // is a hidden file with no extension. The match is case-sensitive, so "x.QCOW2" is raw.
  const std::pair<const char*, const char*> formats[] = {
      {"/a/disk.qcow2", "qcow2"}, {"/a/disk.img", "qcow2"}, {"x.vmdk", "vmdk"},
      {"x.vdi", "vdi"},           {"x.raw", "raw"},         {"x.QCOW2", "raw"},
      {"/a/disk", "raw"},         {"/a/.qcow2", "raw"},     {"/a.qcow2/disk", "raw"},
      {"x.tar.qcow2", "qcow2"},
  };
  for (auto [path, fmt] : formats) EXPECT_EQ(vm_disk_format(path), fmt) << path;

  EXPECT_FALSE(vm_disk_path_check("/img/ok.qcow2"));
  struct Bad {
    std::string path, reason;
  };
  // The explicit lengths keep the bytes after the NUL: "/a\0,b" is 5 bytes, where a plain literal
  // would stop at "/a". With both a NUL and a comma in the path, the comma is the reason given.
  const Bad bad[] = {
      {"", "path is empty"},
      {"/a,b", "path contains ',' which could inject QEMU options"},
      {std::string("/a\0,b", 5), "path contains ',' which could inject QEMU options"},
      {std::string("/a\0b", 4), "path contains null byte"},
  };
  for (const auto& b : bad) {
    auto e = vm_disk_path_check(b.path);
    ASSERT_TRUE(e) << b.path;
    EXPECT_EQ(e->reason, b.reason);
    // The error carries the path whole, including what follows a NUL.
    EXPECT_EQ(e->path, b.path);
  }
  EXPECT_EQ(vm_disk_path_check("/a,b")->text(),
            "invalid drive path '/a,b': path contains ',' which could inject QEMU options");
}

TEST(VirtiofsdTest, ArgumentFormsFollowTheProgram) {
  // The form is decided by the program's path: these two differ in their directory, not in their
  // file name.
  auto rust = VirtiofsdProgram::at("/usr/libexec/virtiofsd");
  auto deb = VirtiofsdProgram::at("/usr/lib/qemu/virtiofsd");
  EXPECT_EQ(rust.form, VirtiofsdProgram::Form::SharedDir);
  EXPECT_EQ(deb.form, VirtiofsdProgram::Form::Options);
  // Here the directory is an argument of its own, so a comma in it does no harm.
  EXPECT_EQ(
      vm_virtiofsd_args(rust, "/tmp/s.sock", "/srv/a,b"),
      (Args{"--socket-path", "/tmp/s.sock", "--shared-dir", "/srv/a,b", "--sandbox", "none"}));
  EXPECT_EQ(vm_virtiofsd_args(deb, "/tmp/s.sock", "/srv/a"),
            (Args{"--socket-path=/tmp/s.sock", "-o", "source=/srv/a"}));
  // After "-o" a comma separates options, so "writeback" would be read as an option and not as
  // part of the directory. This form refuses such a path by throwing.
  EXPECT_THROW(vm_virtiofsd_args(deb, "/tmp/s.sock", "/srv/a,writeback"), vavizeduzi::Error);
}
