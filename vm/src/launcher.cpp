// Starting a virtual machine: the QEMU and virtiofsd argument lists, the tap
// devices on br0, and the QMP connection registered once QEMU is up.

#include "vm/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vavizeduzi/text_lines.hpp"
#include "vm/qmp.hpp"

namespace vm {

namespace fs = std::filesystem;
using quarloshared::Child;
using quarloshared::Command;
using quarloshared::Stdio;
using vavizeduzi::Error;

namespace {

// Builds the command lines for QEMU and virtiofsd and carries a launch through to a registered
// machine. Vm::start checks the disk paths, spawns one virtiofsd per share, then QEMU, puts the
// taps on their bridges, connects to the QMP socket and enters the connection in VmTable. Socket
// paths, tap names and device ids are all derived from the machine name and a list index, so the
// separate steps agree without passing them around. A failure after spawning has begun kills and
// reaps the children before the error leaves.
std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can give for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

VirtiofsdProgram VirtiofsdProgram::at(std::string path) {
  // rfind with position 0 is a prefix test: "/usr/lib/qemu/virtiofsd" gives Options,
  // "/usr/libexec/virtiofsd" gives SharedDir. The form is worked out before `path` is moved from.
  Form form = path.rfind("/usr/lib/qemu/", 0) == 0 ? Form::Options : Form::SharedDir;
  return {std::move(path), form};
}

VirtiofsdProgram VirtiofsdProgram::detect() {
  // With an error code exists() does not throw; a failed lookup counts as absent and the second
  // path is used.
  std::error_code ec;
  if (fs::exists("/usr/libexec/virtiofsd", ec)) return at("/usr/libexec/virtiofsd");
  return at("/usr/lib/qemu/virtiofsd");
}

bool vm_kvm_available() {
  // The device node can exist and still be closed to this process, so read and write permission is
  // tested rather than presence.
  return ::access("/dev/kvm", R_OK | W_OK) == 0;
}

VmLaunch VmLaunch::make(uint8_t vcpus, uint64_t memory_gb) {
  VmLaunch l;
  l.vcpus = vcpus;
  l.memory_gb = memory_gb;
  l.enable_kvm = vm_kvm_available();
  l.virtiofsd = VirtiofsdProgram::detect();
  return l;
}

VmLaunch& VmLaunch::with_run_dir(std::string dir) {
  run_dir = std::move(dir);
  return *this;
}

VmLaunch& VmLaunch::add_disk(std::string_view interface, std::string path) {
  std::string i = lower(interface);
  VmDiskInterface kind = i == "nvme"                    ? VmDiskInterface::Nvme
                         : (i == "cdrom" || i == "iso") ? VmDiskInterface::Cdrom
                                                        : VmDiskInterface::Virtio;
  disks.push_back({std::move(path), kind});
  return *this;
}

VmLaunch& VmLaunch::with_incoming(std::string uri) {
  incoming = std::move(uri);
  return *this;
}

std::string InvalidPathError::text() const {
  return fmt::format("invalid drive path '{}': {}", path, reason);
}

std::optional<InvalidPathError> vm_disk_path_check(std::string_view path) {
  // These characters matter because the path is pasted into QEMU's comma-separated option text and
  // passed as a C string, which ends at the first null. vm_qemu_args does not repeat the check, so
  // it has to come first.
  if (path.empty()) return InvalidPathError{std::string(path), "path is empty"};
  if (path.find(',') != std::string_view::npos)
    return InvalidPathError{std::string(path), "path contains ',' which could inject QEMU options"};
  if (path.find('\0') != std::string_view::npos)
    return InvalidPathError{std::string(path), "path contains null byte"};
  return std::nullopt;
}

std::string_view vm_disk_format(std::string_view path) {
  // The directory part is cut off first so that its dots do not count: "/vm.d/disk" gives "raw". A
  // leading dot is no extension either, so ".qcow2" is "raw". The comparison is case-sensitive.
  std::string_view file =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "raw";
  std::string_view ext = file.substr(dot + 1);
  if (ext == "qcow2" || ext == "img") return "qcow2";
  if (ext == "vmdk") return "vmdk";
  if (ext == "vdi") return "vdi";
  return "raw";
}

std::string vm_qmp_socket_path(std::string_view name) {
  return fmt::format("/tmp/qemu-{}.sock", name);
}
// `k` is the index in the launch's network list. vm_qemu_args and vm_attach_taps both count that
// way, so the order of the list must not change between them. Name "7" with index 1 gives "vm7n1".
std::string vm_tap_name(std::string_view name, std::size_t k) {
  return fmt::format("vm{}n{}", name, k);
}

namespace {

std::string output_path(const VmLaunch& l, std::string_view name, const char* suffix) {
  // With a log file set, `suffix` plays no part and the "stdout" and "log" paths are the same
  // file. An absolute log_file replaces run_dir, as the path operator does.
  if (l.log_file) return (fs::path(l.run_dir) / *l.log_file).string();
  return (fs::path(l.run_dir) / fmt::format("qemu-{}.{}", name, suffix)).string();
}

}  // namespace

std::vector<std::string> vm_qemu_args(const VmLaunch& l, std::string_view name,
                                      const std::vector<std::string>& virtiofsd_sockets) {
  std::vector<std::string> a;
  if (l.enable_kvm) a.push_back("-enable-kvm");
  auto add = [&a](std::initializer_list<std::string> xs) { a.insert(a.end(), xs); };
  // "server,nowait" has QEMU create the QMP socket itself and go on without a client; connect_qmp
  // joins later.
  add({"-cpu",     l.cpu,
       "-smp",     std::to_string(l.vcpus),
       "-m",       fmt::format("{}G", l.memory_gb),
       "-vga",     "virtio",
       "-display", "none",
       "-rtc",     "clock=host",
       "-global",  "kvm-pit.lost_tick_policy=delay",
       "-D",       output_path(l, name, "log"),
       "-d",       "guest_errors",
       "-qmp",     fmt::format("unix:{},server,nowait", vm_qmp_socket_path(name))});
  // `k` also counts CD-ROMs, so ids may have gaps but stay unique: virtio, cdrom, nvme gives
  // drive0 and drive2. Other disks are built in layers, a file node, a format node on top of it
  // and a device that refers to the latter by name.
  for (std::size_t k = 0; k < l.disks.size(); ++k) {
    const VmDisk& d = l.disks[k];
    if (d.interface == VmDiskInterface::Cdrom) {
      add({"-cdrom", d.path, "-boot", "d"});
      continue;
    }
    add({"-blockdev", fmt::format("driver=file,filename={},node-name=file{}", d.path, k),
         "-blockdev",
         fmt::format("driver={},file=file{},node-name=drive{}", vm_disk_format(d.path), k, k),
         "-device",
         d.interface == VmDiskInterface::Nvme
             ? fmt::format("nvme,drive=drive{},serial=nvme{}", k, k)
             : fmt::format("virtio-blk-pci,drive=drive{}", k)});
  }
  // vhost-user devices work directly on guest memory, so it must come from a shareable backend,
  // and its size has to equal the "-m" value above.
  if (!l.shares.empty()) {
    add({"-object", fmt::format("memory-backend-memfd,id=mem,size={}G,share=on", l.memory_gb),
         "-numa", "node,memdev=mem"});
    // Shares and sockets are paired by index, and a share without a socket is left out.
    for (std::size_t k = 0; k < l.shares.size() && k < virtiofsd_sockets.size(); ++k)
      add({"-chardev", fmt::format("socket,id=vfsd{},path={}", k, virtiofsd_sockets[k]), "-device",
           fmt::format("vhost-user-fs-pci,chardev=vfsd{},tag={}", k, l.shares[k].tag)});
  }
  // "script=no" keeps QEMU from configuring the tap itself; joining it to a bridge is left to
  // vm_attach_taps.
  for (std::size_t k = 0; k < l.networks.size(); ++k) {
    add({"-netdev",
         fmt::format("tap,id=net{},ifname={},script=no,downscript=no,vhost=on", k,
                     vm_tap_name(name, k)),
         "-device", fmt::format("virtio-net-pci,netdev=net{},mac={}", k, l.networks[k].mac)});
  }
  // Without a network of its own QEMU would give the guest a user-mode NIC,
  // whose host side connects from QEMU, a root process on this host: the
  // guest would reach the node's local ports as root.
  if (l.networks.empty()) add({"-nic", "none"});
  if (l.vsock_cid) add({"-device", fmt::format("vhost-vsock-pci,guest-cid={}", *l.vsock_cid)});
  // incoming_file wins when both are set, since only one source can feed the guest's state.
  if (l.incoming_file)
    add({"-incoming", fmt::format("file:{}", *l.incoming_file)});
  else if (l.incoming)
    add({"-incoming", *l.incoming});
  return a;
}

std::vector<std::string> vm_virtiofsd_args(const VirtiofsdProgram& prog,
                                           const std::string& socket_path,
                                           const std::string& host_dir) {
  // Here each value is an argument of its own, so a comma in the directory is harmless. Only the
  // other form can throw, and Vm::start calls this inside its try block, so shares already running
  // are still stopped.
  if (prog.form == VirtiofsdProgram::Form::SharedDir)
    return {"--socket-path", socket_path, "--shared-dir", host_dir, "--sandbox", "none"};
  // Inside "-o" a comma starts another option.
  if (host_dir.find(',') != std::string::npos || socket_path.find(',') != std::string::npos)
    throw Error(fmt::format(
        "shared directory '{}' contains ',' which virtiofsd would read as an option", host_dir));
  return {"--socket-path=" + socket_path, "-o", "source=" + host_dir};
}

namespace {

// Kills and reaps everything a failed start spawned.
asio::awaitable<void> kill_all(std::vector<VirtiofsdProcess>& vfs) {
  for (auto& v : vfs) {
    // The kill has to precede the wait, which would otherwise last as long as the daemon runs. The
    // wait collects the exit status so that no zombie is left.
    v.process.kill();
    co_await v.process.wait();
  }
  vfs.clear();
}

asio::awaitable<std::string> read_to_end(std::optional<asio::posix::stream_descriptor>& pipe) {
  std::string out;
  if (!pipe) co_return out;
  boost::system::error_code ec;
  // End of stream arrives as an error code, so it is redirected instead of thrown, and whatever
  // was read up to then is returned.
  co_await asio::async_read(*pipe, asio::dynamic_buffer(out),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return out;
}

// Runs one tap command; only a failure to start it is an error.
asio::awaitable<quarloshared::Output> tap_cmd(std::vector<std::string> argv) {
  // argv must hold at least the program name. The exit status is handed back, not judged, so a tap
  // command that runs and fails goes unnoticed unless the caller looks.
  Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  co_return co_await quarloshared::run_output(std::move(cmd));
}

asio::awaitable<std::optional<quarloshared::Output>> try_cmd(std::vector<std::string> argv) {
  // Used for the two "show" queries, where a program that cannot be started counts as "not found".
  // The changing command that follows goes through tap_cmd and reports the problem.
  try {
    co_return co_await tap_cmd(std::move(argv));
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> vm_attach_taps(std::vector<VmNetwork> nets, std::string name) {
  for (std::size_t k = 0; k < nets.size(); ++k) {
    const VmNetwork& n = nets[k];
    std::string tap = vm_tap_name(name, k);
    // In this case host_interface names the switch's bridge, and the br0 handling below is
    // skipped.
    if (n.use_ovs) {
      {
        std::vector<std::string> argv = {"ovs-vsctl", "add-port", n.host_interface, tap};
        co_await tap_cmd(std::move(argv));
      }
      {
        std::vector<std::string> argv = {"ip", "link", "set", tap, "up"};
        co_await tap_cmd(std::move(argv));
      }
      continue;
    }
    std::vector<std::string> show_br = {"ip", "link", "show", "br0"};
    auto br = co_await try_cmd(std::move(show_br));
    if (!br || !br->status.success()) {
      {
        std::vector<std::string> argv = {"ip", "link", "add", "br0", "type", "bridge"};
        co_await tap_cmd(std::move(argv));
      }
      {
        std::vector<std::string> argv = {"ip", "link", "set", "br0", "up"};
        co_await tap_cmd(std::move(argv));
      }
    }
    std::vector<std::string> show_ports = {"ip", "link", "show", "master", "br0"};
    auto ports = co_await try_cmd(std::move(show_ports));
    if (!ports || ports->out.find(n.host_interface) == std::string::npos) {
      {
        std::vector<std::string> argv = {"ip", "link", "set", n.host_interface, "master", "br0"};
        co_await tap_cmd(std::move(argv));
      }
      {
        std::vector<std::string> argv = {"ip", "link", "set", n.host_interface, "up"};
        co_await tap_cmd(std::move(argv));
      }
    }
    {
      std::vector<std::string> argv = {"ip", "link", "set", tap, "master", "br0"};
      co_await tap_cmd(std::move(argv));
    }
    {
      std::vector<std::string> argv = {"ip", "link", "set", tap, "up"};
      co_await tap_cmd(std::move(argv));
    }
  }
}

namespace {

asio::awaitable<Qmp> connect_qmp(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The first try is immediate and 50 more follow at 100 ms, about five seconds in all, to give
  // QEMU time to create the socket. Only connecting is retried; an error from greet() ends the
  // start.
  for (int attempt = 0; attempt <= 50; ++attempt) {
    if (attempt > 0) co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
    // Each attempt gets a fresh socket, so none is reused after a failed connect.
    asio::local::stream_protocol::socket s(ex);
    ec = {};
    co_await s.async_connect(path, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      Qmp q(std::move(s));
      co_await q.greet();
      co_return q;
    }
  }
  throw Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing log gives empty text, and the failure message then leaves the log section out.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

asio::awaitable<Vm> Vm::start(VmLaunch launch, std::string name) {
  // Comes before any file is touched or process spawned, so a refusal needs no clean-up.
  for (const auto& d : launch.disks)
    if (auto bad = vm_disk_path_check(d.path)) throw Error(bad->text());
  const std::string qmp_path = vm_qmp_socket_path(name);
  std::error_code ec;
  // A socket file left by an earlier run would make the path look ready before QEMU has bound it.
  // The result is ignored, and create_directories sets `ec` anew.
  fs::remove(qmp_path, ec);
  fs::create_directories(launch.run_dir, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", launch.run_dir, ec.message()));

  const std::string out_path = output_path(launch, name, "stdout");
  // O_APPEND keeps the output of earlier runs, and O_CLOEXEC keeps this descriptor from being
  // inherited across exec by unrelated children.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out_fd < 0) throw Error::os(errno, fmt::format("cannot open {}", out_path));
  // Closes the daemon's own descriptor on every way out, including the throws below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } out_closer{out_fd};

  auto ex = co_await asio::this_coro::executor;
  std::vector<VirtiofsdProcess> vfs;
  std::vector<std::string> vfs_sockets;
  std::optional<Child> qemu;
  // Errors are carried out of the handlers in this variable because co_await is not allowed inside
  // a catch block, and the clean-up has to wait for children.
  std::optional<Error> failure;
  try {
    for (std::size_t k = 0; k < launch.shares.size(); ++k) {
      std::string sock = fmt::format("/tmp/virtiofsd-{}-{}.sock", name, k);
      fs::remove(sock, ec);
      Command cmd(launch.virtiofsd.path,
                  vm_virtiofsd_args(launch.virtiofsd, sock, launch.shares[k].host_dir));
      // Stored before the wait for its socket, so kill_all finds the process whatever happens
      // next.
      vfs.push_back({Child::spawn(ex, cmd), sock});
      // Waits up to 50 times 100 ms, five seconds per share. Running out of time is not an error
      // at this point.
      for (int i = 0; i < 50 && !fs::exists(sock, ec); ++i)
        co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
      vfs_sockets.push_back(sock);
    }
    Command cmd("qemu-system-x86_64", vm_qemu_args(launch, name, vfs_sockets));
    cmd.out = Stdio::from_fd(out_fd);
    cmd.err = Stdio::piped();
    cmd.record = launch.record;
    qemu.emplace(Child::spawn(ex, cmd));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    // Spawning QEMU is the last step of the try block, so a failure here leaves only virtiofsd
    // processes to stop.
    co_await kill_all(vfs);
    throw *failure;
  }
  // Taken out of the Child so that it can still be read once the process has been reaped.
  auto err_pipe = std::move(qemu->stderr_pipe());
  qemu->stderr_pipe().reset();

  std::optional<Qmp> qmp;
  bool taps_failed = false;
  try {
    co_await vm_attach_taps(launch.networks, name);
  } catch (const Error& e) {
    failure = e;
    taps_failed = true;
  }
  if (!failure) {
    try {
      qmp.emplace(co_await connect_qmp(qmp_path));
    } catch (const Error& e) {
      failure = e;
    }
  }
  if (failure) {
    std::string msg = failure->text();
    // A refused connection says little when QEMU has already quit, so its exit status is added.
    // This must come before the kill, which would otherwise be the status reported.
    if (!taps_failed) {
      if (auto st = qemu->try_wait())
        msg = fmt::format("{} (QEMU exited with {})", msg, st->text());
    }
    // Stopping QEMU before reading closes its end of the stderr pipe; read_to_end would otherwise
    // wait for an end of stream that does not come.
    qemu->kill();
    co_await qemu->wait();
    co_await kill_all(vfs);
    const std::string err_out = co_await read_to_end(err_pipe);
    const std::string_view err = vavizeduzi::trim_ascii_ws(err_out);
    if (!err.empty()) msg = fmt::format("{}\nQEMU stderr:\n{}", msg, err);
    const std::string log_path = output_path(launch, name, "log");
    const std::string log_text = read_text(log_path);
    const std::string_view log = vavizeduzi::trim_ascii_ws(log_text);
    if (!log.empty()) msg = fmt::format("{}\nQEMU log ({}):\n{}", msg, log_path, log);
    throw Error(msg);
  }
  // Registration follows every step that can set `failure`, so the failure path has no table entry
  // to undo.
  co_await VmTable::instance().insert(name, *qmp);
  // The pipe serves only the failure report. Left open and unread it could fill up and block QEMU
  // on a write.
  err_pipe.reset();
  co_return Vm{std::move(*qemu), std::move(name), std::move(vfs), std::move(launch.networks)};
}

// The rvalue qualifier makes callers write std::move(vm).into_process(). Only `process` is moved
// out; the other members stay in the Vm.
Child Vm::into_process() && {
  return std::move(process);
}

}  // namespace vm
