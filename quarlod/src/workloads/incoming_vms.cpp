// The records of the waiting migrations' QEMUs, and the start's end of those
// the previous run left.

#include "quarlod/workloads/incoming_vms.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarlod/workloads/proc_mon_task_vm.hpp"
#include "quarlod/workloads/workload_table.hpp"
#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/launcher.hpp"
#include "vm/qmp.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using quarloshared::MigrationStatus;
using vavizeduzi::Error;

namespace {

// Incoming migrations are remembered on disk, one JSON record per unit instance, so that a
// restarted daemon can settle the QEMUs left by the run before. end_left_waiting_vms drives this:
// it reads each record, finds the process with incoming_qemu_pids and asks for its migration state
// over the control socket. A QEMU whose migration has completed can go through take_over into the
// workload and VM tables and the left_vms map, from which take_left_vm fetches it once; the others
// are ended. The listener rules are dropped after that, and the record goes last unless its QEMU
// was kept.
std::string record_path(const IncomingRecord& r) {
  return incoming_record_dir(r.guard.instance) + "/" + r.guard.owner;
}

std::string read_all(const fs::path& p) {
  // A file that cannot be opened gives an empty text, which the /proc readers below take for a
  // process that is gone.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The NUL-separated arguments of a process; empty when it is gone.
std::vector<std::string> args_of(const fs::path& proc) {
  std::vector<std::string> out;
  std::string text = read_all(proc / "cmdline");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    // 'a', NUL, NUL, 'b' gives 'a', an empty argument and 'b'. Empty arguments are kept, so
    // options stay next to their values.
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Gone, or a zombie that waits for whoever inherited it.
bool process_ended(int pid) {
  std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  // The last ')' ends the process name, which may itself hold brackets and spaces. In '7 (qemu) Z
  // 1' it is at index 7 and the state letter at index 9.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Field `n` (from 1) of /proc/PID/stat; empty when the process is gone.
std::string stat_field(int pid, int n) {
  const std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // What follows the name starts at field 3, so field 22 is the 20th word read here.
  std::istringstream rest(stat.substr(close + 1));
  std::string word;
  // The name, whatever it holds, is field 2.
  for (int k = 3; k <= n; ++k) {
    if (!(rest >> word)) return {};
  }
  return word;
}

// A QEMU from an earlier run is no child of this process, so its end is polled in /proc rather
// than waited for. The first look costs no sleep; 50 tenths allow about 5 seconds.
asio::awaitable<bool> ended_within(int pid, int tenths) {
  bool ended = process_ended(pid);
  for (int k = 0; k < tenths && !ended; ++k) {
    co_await quarloshared::sleep_for(std::chrono::milliseconds(100));
    ended = process_ended(pid);
  }
  co_return ended;
}

asio::awaitable<void> end_process(int pid) {
  ::kill(pid, SIGTERM);
  const bool ended = co_await ended_within(pid, 50);
  if (ended) co_return;
  ::kill(pid, SIGKILL);
  // Allows about 10 more seconds. The result is dropped, so the caller goes on even if the process
  // is stuck.
  co_await ended_within(pid, 100);
}

}  // namespace

std::string IncomingRecord::to_text() const {
  json sources = json::array();
  for (const auto& s : guard.sources) sources.push_back(s.to_string());
  json v{{"uri", uri},
         {"instance", guard.instance},
         {"owner", guard.owner},
         {"v6", guard.v6},
         {"port", guard.port},
         {"sources", sources},
         {"log", log},
         {"pid", pid},
         {"start_time", start_time}};
  // Left out when unset, so that from_text leaves the field unset too; end_left_waiting_vms takes
  // a QEMU over only with both unit and order.
  if (unit) v["unit"] = unit->to_json();
  if (order) v["order"] = order->to_json();
  return v.dump();
}

IncomingRecord IncomingRecord::from_text(std::string_view text) {
  try {
    json v = json::parse(text);
    IncomingRecord r;
    r.uri = v.at("uri").get<std::string>();
    r.guard.instance = v.at("instance").get<std::string>();
    r.guard.owner = v.at("owner").get<std::string>();
    r.guard.v6 = v.at("v6").get<bool>();
    r.guard.port = v.at("port").get<uint16_t>();
    for (const auto& s : v.at("sources")) {
      r.guard.sources.push_back(asio::ip::make_address(s.get<std::string>()));
    }
    // A record of an earlier version has none of these.
    r.log = v.value("log", std::string());
    // A pid of 0 sends incoming_qemu_pids to its search by command line.
    r.pid = v.value("pid", 0);
    r.start_time = v.value("start_time", uint64_t{0});
    if (v.contains("unit")) r.unit = quarloshared::RuntimeUnit::from_json(v["unit"]);
    if (v.contains("order")) r.order = quarloshared::MigrateVirtualMachine::from_json(v["order"]);
    return r;
  } catch (const std::exception& e) {
    throw Error(fmt::format("not a waiting migration's record: {}", e.what()));
  }
}

std::string incoming_record_dir(std::string_view instance) {
  return quarloshared::state_dir(instance) + "/incoming";
}

// Writes beside the target and then renames, so a reader finds the old record or the whole new
// one. On a failed write or rename the temporary file is removed and an error thrown.
void write_incoming_record(const IncomingRecord& r) {
  const std::string path = record_path(r);
  const std::string tmp = path + ".new";
  std::error_code ec;
  fs::create_directories(incoming_record_dir(r.guard.instance), ec);
  if (ec)
    throw Error(
        fmt::format("cannot create {}: {}", incoming_record_dir(r.guard.instance), ec.message()));
  const std::string text = r.to_text();
  // O_TRUNC reuses a .new file from a run that died, O_NOFOLLOW refuses a symbolic link in its
  // place, and 0600 limits a newly made file to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::os(errno, fmt::format("cannot write {}", tmp));
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept now, because close may change errno before it is used.
  const int e = errno;
  ::close(fd);
  if (!whole || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = whole ? errno : e;
    ::unlink(tmp.c_str());
    throw Error::os(err, fmt::format("cannot write {}", path));
  }
}

void remove_incoming_record(const IncomingRecord& r) {
  const std::string path = record_path(r);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    QLOG("Could not remove the record {}: {}", path, Error::os(errno).text());
  }
}

uint64_t process_start_time(int pid) {
  // Field 22 is the start time in clock ticks since boot, which together with the pid identifies
  // one process. The result is 0 when it cannot be read.
  const std::string t = stat_field(pid, 22);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(t);
}

// A record with a pid gives at most one process; one without is matched by command line over all
// of /proc and may give several.
std::vector<int> incoming_qemu_pids(const IncomingRecord& r) {
  if (r.pid > 0) {
    // A pid handed to another process since has another start time.
    if (!process_ended(r.pid) && process_start_time(r.pid) == r.start_time) return {r.pid};
    return {};
  }
  // The comma closes the path, so a socket path that merely starts with this one does not match.
  const std::string qmp = "unix:" + vm::vm_qmp_socket_path(r.guard.owner) + ",";
  std::error_code ec;
  const fs::path own_net = fs::read_symlink("/proc/thread-self/ns/net", ec);
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> args = args_of(e.path());
    bool waits = false, controlled = false, logged = r.log.empty();
    for (size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k] == "-incoming" && args[k + 1] == r.uri) waits = true;
      if (args[k] == "-qmp" && args[k + 1].rfind(qmp, 0) == 0) controlled = true;
      if (args[k] == "-D" && args[k + 1] == r.log) logged = true;
    }
    if (!waits || !controlled || !logged) continue;
    // Another node of the same host (as in development) may wait at the same text.
    std::error_code nec;
    // A failed read gives an empty path, which would equal own_net if that read had failed too;
    // checking nec rules this out.
    if (fs::read_symlink(e.path() / "ns/net", nec) != own_net || nec) continue;
    const int id = std::stoi(pid);
    if (!process_ended(id)) out.push_back(id);
  }
  return out;
}

namespace {

// Guards the map; both functions that use left_vms() lock it first.
std::mutex left_mu;
std::map<std::string, LeftVm>& left_vms() {
  static std::map<std::string, LeftVm> m;
  return m;
}

// What a left QEMU says of itself, through its control socket.
struct LeftState {
  // Stays empty until the peer's pid has been checked, so no command goes to another process.
  std::optional<vm::Qmp> qmp;
  MigrationStatus migration;
  std::string run_state;
};

// Asks the QEMU `pid` at the unit's control socket; the socket's peer must be
// that QEMU, not another of the same name. Throws when it cannot be asked.
asio::awaitable<LeftState> ask_left_qemu(std::string name, int pid) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  co_await sock.async_connect(vm::vm_qmp_socket_path(name), asio::use_awaitable);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    throw Error::os(errno, "cannot tell who answers at the control socket");
  if (peer.pid != pid)
    throw Error(fmt::format("process {} answers at its control socket", peer.pid));
  LeftState st;
  st.qmp.emplace(std::move(sock));
  // QMP accepts no queries until its opening handshake is done.
  co_await st.qmp->greet();
  st.migration = co_await st.qmp->query_migrate();
  st.run_state = co_await st.qmp->query_status();
  co_return st;
}

// The caller must have checked r.unit, r.order and st.qmp, as all three are dereferenced. False
// means adding to the workload table failed; the control connection is then still in st, and the
// caller ends the QEMU.
asio::awaitable<bool> take_over(const CfgRef& cfg, const IncomingRecord& r, int pid,
                                LeftState& st) {
  const std::string& name = r.guard.owner;
  const uint64_t started = process_start_time(pid);
  std::string failure;
  try {
    co_await WorkloadTable::instance().add(*r.unit, *r.order);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    QLOG("Could not take over virtual machine unit {} (QEMU pid {}): {}", name, pid, failure);
    co_return false;
  }
  // Moves the control connection out of st. This and the hand-over come before start_vm, so both
  // are in place when it runs.
  co_await vm::VmTable::instance().insert(name, std::move(*st.qmp));
  hand_over_left_vm(name, LeftVm{pid, started, r});
  QLOG(
      "Taking over virtual machine unit {} (QEMU pid {}): its incoming migration at {} has "
      "completed, the guest is {} here",
      name, pid, r.uri, st.run_state);
  // Watched from now on, so that a removal ends it whenever it comes. A unit
  // whose details cannot be read waits for the process monitor, which says why.
  std::optional<quarloshared::HubUnitVirualMachine> details;
  try {
    details = quarloshared::HubUnitVirualMachine::from_json(r.unit->unit.details);
  } catch (const std::exception&) {
  }
  if (details) {
    const std::vector<uint16_t> ports = co_await WorkloadTable::instance().get_ports(name);
    co_await start_vm(*r.unit, std::move(*details), r.order, name, ports, cfg);
  }
  co_return true;
}

}  // namespace

void hand_over_left_vm(const std::string& name, LeftVm vm) {
  std::lock_guard lk(left_mu);
  left_vms()[name] = vm;
}

std::optional<LeftVm> take_left_vm(const std::string& name) {
  std::lock_guard lk(left_mu);
  auto it = left_vms().find(name);
  if (it == left_vms().end()) return std::nullopt;
  // Copied out and erased under one lock, so two callers cannot both get the same QEMU.
  LeftVm vm = it->second;
  left_vms().erase(it);
  return vm;
}

// Returns the pids of the QEMUs it took over and left running. Records are handled one after
// another, and ending a stubborn process can take about 15 seconds.
asio::awaitable<std::set<pid_t>> end_left_waiting_vms(CfgRef cfg) {
  const std::string instance = cfg->instance;
  std::set<pid_t> kept;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(incoming_record_dir(instance), ec)) {
    // The paths are gathered first, as records are deleted from the folder while they are handled
    // below.
    if (e.path().extension() != ".new") files.push_back(e.path());
  }
  // Half-written records of a run that died while writing one: its rules
  // were not put in yet, nor its QEMU started.
  for (const auto& e : fs::directory_iterator(incoming_record_dir(instance), ec)) {
    std::error_code rec;
    if (e.path().extension() == ".new") fs::remove(e.path(), rec);
  }
  for (const auto& file : files) {
    IncomingRecord r;
    // Carried out of the handler because co_await is not allowed inside a catch block.
    std::string unreadable;
    try {
      r = IncomingRecord::from_text(read_all(file));
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
    if (!unreadable.empty()) {
      // Named after its unit instance: the rules of that name go with it.
      QLOG("Removing {} with the listener rules of its name: {}", file.string(), unreadable);
      co_await drop_listener_rules(instance, file.filename().string());
      std::error_code rec;
      fs::remove(file, rec);
      continue;
    }
    const std::string& name = r.guard.owner;
    const std::vector<int> pids = incoming_qemu_pids(r);
    for (int pid : pids) {
      std::optional<LeftState> st;
      std::string failure;
      try {
        st = co_await ask_left_qemu(name, pid);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Completed means the guest has arrived here, so it is worth keeping. In another state, when
      // it gives no answer or when take_over fails, the QEMU is ended below.
      if (st && st->migration.state == MigrationStatus::State::Completed) {
        if (r.unit && r.order && co_await take_over(cfg, r, pid, *st)) {
          kept.insert(pid);
          continue;
        }
        if (!r.unit || !r.order) {
          QLOG(
              "Virtual machine unit {} (QEMU pid {}) has arrived, but its record does not say "
              "which unit it runs",
              name, pid);
        }
      }
      if (!st) QLOG("Could not ask virtual machine unit {} (QEMU pid {}): {}", name, pid, failure);
      QLOG(
          "Ending virtual machine unit {} (QEMU pid {}): the previous run left it waiting for an "
          "incoming migration at {}",
          name, pid, r.uri);
      st.reset();
      co_await end_process(pid);
    }
    if (pids.empty()) {
      QLOG("Virtual machine unit {} waited for an incoming migration at {} in the previous run",
           name, r.uri);
    }
    // Every rule it has, whatever the cluster file says of its source now.
    co_await drop_listener_rules(instance, name);
    // One kept QEMU is enough to keep the record, which still describes a running process that a
    // later start may have to find.
    const bool taken =
        std::any_of(pids.begin(), pids.end(), [&](int p) { return kept.contains(p); });
    if (!taken) remove_incoming_record(r);
  }
  co_return kept;
}

}  // namespace quarlod
