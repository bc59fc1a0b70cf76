#pragma once
// Starts one QEMU virtual machine from a launch record, with its virtiofsd
// shares and tap devices, and registers its QMP connection in the VmTable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarloshared/child.hpp"

namespace vm {

namespace asio = boost::asio;

enum class VmDiskInterface { Virtio, Nvme, Cdrom };

struct VmDisk {
  std::string path;
  VmDiskInterface interface = VmDiskInterface::Virtio;
};

struct VmNetwork {
  // Open vSwitch: the switch's bridge the tap joins. Linux bridge: a host
  // interface enslaved to br0 when it is not already.
  std::string host_interface;
  std::string mac;
  bool use_ovs = false;
};

struct VmShare {
  std::string host_dir;
  std::string tag;
};

// Which virtiofsd runs the shares, and the argument form it takes.
struct VirtiofsdProgram {
  enum class Form {
    SharedDir,  // --socket-path P --shared-dir D --sandbox none
    Options,    // --socket-path=P -o source=D
  };
  std::string path;
  Form form = Form::SharedDir;

  // /usr/libexec/virtiofsd when it exists, else /usr/lib/qemu/virtiofsd.
  static VirtiofsdProgram detect();
  // The form follows the program: the one under /usr/lib/qemu takes options.
  static VirtiofsdProgram at(std::string path);
};

// Whether this host can run guests with KVM. Both ends of a live migration
// must agree: QEMU cannot move a guest between KVM and TCG.
bool vm_kvm_available();

struct VmLaunch {
  std::string cpu = "kvm64";
  std::vector<VmDisk> disks;
  std::vector<VmNetwork> networks;
  std::vector<VmShare> shares;
  std::string run_dir = "/tmp";
  std::optional<std::string> log_file;
  std::optional<std::string> incoming_file;
  std::optional<std::string> incoming;
  std::optional<uint32_t> vsock_cid;
  uint64_t memory_gb = 0;
  bool enable_kvm = true;  // `make` sets it to vm_kvm_available()
  uint8_t vcpus = 1;
  VirtiofsdProgram virtiofsd;
  // Where QEMU's record is kept while it runs (see quarloshared::Command).
  std::optional<quarloshared::ChildRecordSpec> record;

  static VmLaunch make(uint8_t vcpus, uint64_t memory_gb);
  VmLaunch& with_run_dir(std::string dir);
  // "nvme" is Nvme, "cdrom" and "iso" are Cdrom (any case), everything else Virtio.
  VmLaunch& add_disk(std::string_view interface, std::string path);
  VmLaunch& with_incoming(std::string uri);
};

struct InvalidPathError {
  std::string path;
  std::string reason;
  // "invalid drive path '{}': {}"
  std::string text() const;
};

std::optional<InvalidPathError> vm_disk_path_check(std::string_view path);
// "raw", "vmdk", "qcow2" or "vdi", by the file name's extension.
std::string_view vm_disk_format(std::string_view path);

// QEMU's arguments for the launch; `virtiofsd_sockets` holds one socket path per share.
std::vector<std::string> vm_qemu_args(const VmLaunch& launch, std::string_view name,
                                      const std::vector<std::string>& virtiofsd_sockets);
// virtiofsd's arguments for one share. Throws for a directory the option form cannot carry.
std::vector<std::string> vm_virtiofsd_args(const VirtiofsdProgram& prog,
                                           const std::string& socket_path,
                                           const std::string& host_dir);

std::string vm_qmp_socket_path(std::string_view name);          // "/tmp/qemu-{}.sock"
std::string vm_tap_name(std::string_view name, std::size_t k);  // "vm{}n{}"

// Puts the tap devices QEMU made on their bridges (step of Vm::start). Only a
// command that cannot be started at all is an error.
asio::awaitable<void> vm_attach_taps(std::vector<VmNetwork> networks, std::string name);

struct VirtiofsdProcess {
  quarloshared::Child process;
  std::string socket_path;
};

struct Vm {
  quarloshared::Child process;
  std::string name;
  std::vector<VirtiofsdProcess> virtiofsd_processes;
  std::vector<VmNetwork> networks;

  // Starts the machine and registers its QMP connection under `name`. On
  // failure nothing is registered and whatever the start spawned is killed
  // and reaped, so a retry never finds an unwatched QEMU still running.
  static asio::awaitable<Vm> start(VmLaunch launch, std::string name);
  // The QEMU process; the virtiofsd processes keep running.
  quarloshared::Child into_process() &&;
};

}  // namespace vm
