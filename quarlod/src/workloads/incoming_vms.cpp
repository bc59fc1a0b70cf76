// The records of the waiting migrations' QEMUs, and the start's end of those
// the previous run left.

#include "quarlod/workloads/incoming_vms.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarloshared/logger.hpp"
#include "quarloshared/paths.hpp"
#include "quarloshared/runtime.hpp"
#include "vavizeduzi/error.hpp"
#include "vm/launcher.hpp"

namespace quarlod {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vavizeduzi::Error;

namespace {

std::string record_path(const IncomingRecord& r) {
  return incoming_record_dir(r.guard.instance) + "/" + r.guard.owner;
}

std::string read_all(const fs::path& p) {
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
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Gone, or a zombie that waits for whoever inherited it.
bool process_ended(int pid) {
  std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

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
  co_await ended_within(pid, 100);
}

}  // namespace

std::string IncomingRecord::to_text() const {
  json sources = json::array();
  for (const auto& s : guard.sources) sources.push_back(s.to_string());
  return json{{"uri", uri},     {"instance", guard.instance}, {"owner", guard.owner},
              {"v6", guard.v6}, {"port", guard.port},         {"sources", sources}}
      .dump();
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
    return r;
  } catch (const std::exception& e) {
    throw Error(fmt::format("not a waiting migration's record: {}", e.what()));
  }
}

std::string incoming_record_dir(std::string_view instance) {
  return quarloshared::state_dir(instance) + "/incoming";
}

void write_incoming_record(const IncomingRecord& r) {
  const std::string path = record_path(r);
  const std::string tmp = path + ".new";
  std::error_code ec;
  fs::create_directories(incoming_record_dir(r.guard.instance), ec);
  if (ec)
    throw Error(
        fmt::format("cannot create {}: {}", incoming_record_dir(r.guard.instance), ec.message()));
  const std::string text = r.to_text();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::os(errno, fmt::format("cannot write {}", tmp));
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

std::vector<int> incoming_qemu_pids(const IncomingRecord& r) {
  const std::string qmp = "unix:" + vm::vm_qmp_socket_path(r.guard.owner) + ",";
  std::error_code ec;
  const fs::path own_net = fs::read_symlink("/proc/thread-self/ns/net", ec);
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> args = args_of(e.path());
    bool waits = false, controlled = false;
    for (size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "-incoming" && k + 1 < args.size() && args[k + 1] == r.uri) waits = true;
      if (args[k] == "-qmp" && k + 1 < args.size() && args[k + 1].rfind(qmp, 0) == 0)
        controlled = true;
    }
    if (!waits || !controlled) continue;
    // Another node of the same host (as in development) may wait at the same text.
    std::error_code nec;
    if (fs::read_symlink(e.path() / "ns/net", nec) != own_net || nec) continue;
    const int id = std::stoi(pid);
    if (!process_ended(id)) out.push_back(id);
  }
  return out;
}

asio::awaitable<void> end_left_waiting_vms(std::string instance) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(incoming_record_dir(instance), ec)) {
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
    try {
      r = IncomingRecord::from_text(read_all(file));
    } catch (const std::exception& e) {
      QLOG("Ignoring {}: {}", file.string(), e.what());
      continue;
    }
    const std::string& name = r.guard.owner;
    const std::vector<int> pids = incoming_qemu_pids(r);
    for (int pid : pids) {
      QLOG(
          "Ending virtual machine unit {} (QEMU pid {}): the previous run left it waiting for an "
          "incoming migration at {}",
          name, pid, r.uri);
      co_await end_process(pid);
    }
    if (pids.empty()) {
      QLOG("Virtual machine unit {} waited for an incoming migration at {} in the previous run",
           name, r.uri);
    }
    // Every rule it has, whatever the cluster file says of its source now.
    co_await drop_listener_rules(instance, name);
    remove_incoming_record(r);
  }
}

}  // namespace quarlod
